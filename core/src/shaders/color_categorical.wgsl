@group(0) @binding({{{{color}}_labels_bidx}}) var {{color}}_labels: texture_2d<{{{{color}}_labels_dtype}}>;
@group(0) @binding({{{{color}}_palette_bidx}}) var {{color}}_palette: texture_2d<f32>;

fn get_{{color}}(instance_index: u32) -> vec3<f32> {
    let raw = i32(textureLoad({{color}}_labels, flat_texel_coord(instance_index, textureDimensions({{color}}_labels).x), 0).x);
    let n = i32(textureDimensions({{color}}_palette).x);
    // Labels wrap around the palette; negative labels count from its end.
    let idx = ((raw % n) + n) % n;
    return textureLoad({{color}}_palette, vec2<i32>(idx, 0), 0).rgb;
}
