// Columns are stored row-major in 2D data textures of width `width`:
// element `idx` sits at texel (idx % width, idx / width).
fn flat_texel_coord(idx: u32, width: u32) -> vec2<u32> {
    return vec2<u32>(idx % width, idx / width);
}
