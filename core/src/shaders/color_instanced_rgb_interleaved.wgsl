@group(0) @binding({{{{color}}_rgb_bidx}}) var {{color}}_rgb: texture_2d<{{{{color}}_rgb_dtype}}>;

fn {{color}}_rgb_entry(idx: u32) -> f32 {
    return f32(textureLoad({{color}}_rgb, flat_texel_coord(idx, textureDimensions({{color}}_rgb).x), 0).x);
}

fn get_{{color}}(instance_index: u32) -> vec3<f32> {
    let first = instance_index * 3u;
    let rgb = vec3<f32>({{color}}_rgb_entry(first), {{color}}_rgb_entry(first + 1u), {{color}}_rgb_entry(first + 2u));
    return rgb / 255.0;
}
