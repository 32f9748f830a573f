@group(0) @binding({{rgb_bidx}}) var channel_{{c_idx}}_{{stroke_or_fill_property}}_rgb: texture_2d<{{rgb_dtype}}>;

fn get_channel_{{stroke_or_fill_property}}_{{c_idx}}(label_index: u32) -> vec3<f32> {
    let width = textureDimensions(channel_{{c_idx}}_{{stroke_or_fill_property}}_rgb).x;
    let r = f32(textureLoad(channel_{{c_idx}}_{{stroke_or_fill_property}}_rgb, flat_texel_coord(3u * label_index, width), 0).x);
    let g = f32(textureLoad(channel_{{c_idx}}_{{stroke_or_fill_property}}_rgb, flat_texel_coord(3u * label_index + 1u, width), 0).x);
    let b = f32(textureLoad(channel_{{c_idx}}_{{stroke_or_fill_property}}_rgb, flat_texel_coord(3u * label_index + 2u, width), 0).x);
    return vec3<f32>(r, g, b) / 255.0;
}
