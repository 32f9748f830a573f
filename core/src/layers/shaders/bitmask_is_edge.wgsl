// True when one of the eight neighbours at distance `width` (texels, a square around the
// continuous position `px_f`) holds another label. Neighbours are clamped into the mask, so an
// object gets no band along the mask's border.
fn bitmask_is_edge(c: u32, px_f: vec2<f32>, label: i32, w: u32, h: u32, width: f32) -> bool {
    let off = max(width, 0.0);
    if (!(off > 0.0)) { return false; }
    var offsets = array<vec2<f32>, 8>(
        vec2<f32>(off, 0.0), vec2<f32>(-off, 0.0), vec2<f32>(0.0, off), vec2<f32>(0.0, -off),
        vec2<f32>(off, off), vec2<f32>(-off, off), vec2<f32>(off, -off), vec2<f32>(-off, -off));
    let last = vec2<f32>(f32(w - 1u), f32(h - 1u));
    for (var k = 0u; k < 8u; k = k + 1u) {
        let n = clamp(floor(px_f + offsets[k]), vec2<f32>(0.0, 0.0), last);
        if (bitmask_sample(c, vec2<u32>(n)) != label) { return true; }
    }
    return false;
}
