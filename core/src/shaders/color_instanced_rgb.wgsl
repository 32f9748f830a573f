@group(0) @binding({{{{color}}_r_bidx}}) var {{color}}_r: texture_2d<{{{{color}}_r_dtype}}>;
@group(0) @binding({{{{color}}_g_bidx}}) var {{color}}_g: texture_2d<{{{{color}}_g_dtype}}>;
@group(0) @binding({{{{color}}_b_bidx}}) var {{color}}_b: texture_2d<{{{{color}}_b_dtype}}>;

fn get_{{color}}(instance_index: u32) -> vec3<f32> {
    let r = f32(textureLoad({{color}}_r, flat_texel_coord(instance_index, textureDimensions({{color}}_r).x), 0).x);
    let g = f32(textureLoad({{color}}_g, flat_texel_coord(instance_index, textureDimensions({{color}}_g).x), 0).x);
    let b = f32(textureLoad({{color}}_b, flat_texel_coord(instance_index, textureDimensions({{color}}_b).x), 0).x);
    return vec3<f32>(r, g, b) / 255.0;
}
