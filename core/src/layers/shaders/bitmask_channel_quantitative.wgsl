@group(0) @binding({{values_bidx}}) var channel_{{c_idx}}_{{stroke_or_fill_property}}_values: texture_2d<{{values_dtype}}>;

fn get_channel_{{stroke_or_fill_property}}_{{c_idx}}(label_index: u32) -> vec3<f32> {
    var x = f32(textureLoad(channel_{{c_idx}}_{{stroke_or_fill_property}}_values, flat_texel_coord(label_index, textureDimensions(channel_{{c_idx}}_{{stroke_or_fill_property}}_values).x), 0).x);
    let lo = u.channels[{{c_idx}}u].{{stroke_or_fill_property}}_domain.x;
    let hi = u.channels[{{c_idx}}u].{{stroke_or_fill_property}}_domain.y;
    x = clamp((x - lo) / max(hi - lo, 1e-20), 0.0, 1.0);
    if (u.channels[{{c_idx}}u].{{stroke_or_fill_property}}_reverse == 1u) {
        x = 1.0 - x;
    }
    return {{colormap_fn_name}}(x).rgb;
}
