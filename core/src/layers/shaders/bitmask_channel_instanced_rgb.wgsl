@group(0) @binding({{r_bidx}}) var channel_{{c_idx}}_{{stroke_or_fill_property}}_r: texture_2d<{{r_dtype}}>;
@group(0) @binding({{g_bidx}}) var channel_{{c_idx}}_{{stroke_or_fill_property}}_g: texture_2d<{{g_dtype}}>;
@group(0) @binding({{b_bidx}}) var channel_{{c_idx}}_{{stroke_or_fill_property}}_b: texture_2d<{{b_dtype}}>;

fn get_channel_{{stroke_or_fill_property}}_{{c_idx}}(label_index: u32) -> vec3<f32> {
    let r = f32(textureLoad(channel_{{c_idx}}_{{stroke_or_fill_property}}_r, flat_texel_coord(label_index, textureDimensions(channel_{{c_idx}}_{{stroke_or_fill_property}}_r).x), 0).x);
    let g = f32(textureLoad(channel_{{c_idx}}_{{stroke_or_fill_property}}_g, flat_texel_coord(label_index, textureDimensions(channel_{{c_idx}}_{{stroke_or_fill_property}}_g).x), 0).x);
    let b = f32(textureLoad(channel_{{c_idx}}_{{stroke_or_fill_property}}_b, flat_texel_coord(label_index, textureDimensions(channel_{{c_idx}}_{{stroke_or_fill_property}}_b).x), 0).x);
    return vec3<f32>(r, g, b) / 255.0;
}
