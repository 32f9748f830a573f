// An outline width in the layer's stroke_width_unit_mode as mask texels.
fn bitmask_stroke_width_texels(width: f32) -> f32 {
    // A size: the model matrix's translation drops out.
    let t = u.model_matrix * vec4<f32>(1.0, 1.0, 0.0, 0.0);
    let world_per_texel = abs(t.y);
    if (u.stroke_width_unit_mode == 1u) {
        // Data units do not depend on the camera: the mask scales with it.
        if (world_per_texel == 0.0) { return 0.0; }
        return width / world_per_texel;
    }
    var px_per_texel = world_per_texel;
    if (u.data_unit_mode_y == 1u) {
        px_per_texel = abs((u.data_to_norm * vec4<f32>(1.0, 1.0, 0.0, 0.0)).y) * u.layer_size.y;
    } else if (u.data_unit_mode_y == 2u) {
        px_per_texel = world_per_texel * u.layer_size.y;
    }
    var width_px = width;
    if (u.stroke_width_unit_mode == 2u) { width_px = width * u.layer_size.y; }
    if (px_per_texel == 0.0) { return 0.0; }
    return width_px / px_per_texel;
}
