@group(0) @binding({{values_bidx}}) var channel_{{c_idx}}_{{stroke_or_fill_property}}_values: texture_2d<{{values_dtype}}>;

fn get_channel_{{stroke_or_fill_property}}_{{c_idx}}(label_index: u32) -> f32 {
    return f32(textureLoad(channel_{{c_idx}}_{{stroke_or_fill_property}}_values, flat_texel_coord(label_index, textureDimensions(channel_{{c_idx}}_{{stroke_or_fill_property}}_values).x), 0).x);
}
