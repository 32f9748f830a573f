// The label of texel `px` in channel `c`. Labels below 0 are no object, like 0.
fn bitmask_sample(c: u32, px: vec2<u32>) -> i32 {
    let index = px.y * u.y_stride + px.x * u.x_stride + c * u.c_stride;
    let raw = textureLoad(mask_data, flat_texel_coord(index, textureDimensions(mask_data).x), 0).x;
    return max({{mask_label}}, 0);
}
