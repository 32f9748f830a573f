@group(0) @binding({{labels_bidx}}) var channel_{{c_idx}}_{{stroke_or_fill_property}}_labels: texture_2d<{{labels_dtype}}>;
@group(0) @binding({{palette_bidx}}) var channel_{{c_idx}}_{{stroke_or_fill_property}}_palette: texture_2d<f32>;

fn get_channel_{{stroke_or_fill_property}}_{{c_idx}}(label_index: u32) -> vec3<f32> {
    let code = i32(textureLoad(channel_{{c_idx}}_{{stroke_or_fill_property}}_labels, flat_texel_coord(label_index, textureDimensions(channel_{{c_idx}}_{{stroke_or_fill_property}}_labels).x), 0).x);
    let n = i32(textureDimensions(channel_{{c_idx}}_{{stroke_or_fill_property}}_palette).x);
    // Codes wrap around the palette; negative codes count from its end.
    let idx = ((code % n) + n) % n;
    return textureLoad(channel_{{c_idx}}_{{stroke_or_fill_property}}_palette, vec2<i32>(idx, 0), 0).rgb;
}
