{{colormap_fn_source}}
@group(0) @binding({{{{color}}_values_bidx}}) var {{color}}_values: texture_2d<{{{{color}}_values_dtype}}>;

fn get_{{color}}(instance_index: u32) -> vec3<f32> {
    var x = f32(textureLoad({{color}}_values, flat_texel_coord(instance_index, textureDimensions({{color}}_values).x), 0).x);
    let lo = u.{{color}}_domain.x;
    let hi = u.{{color}}_domain.y;
    x = clamp((x - lo) / max(hi - lo, 1e-20), 0.0, 1.0);
    if (u.{{color}}_reverse == 1u) {
        x = 1.0 - x;
    }
    return {{colormap_fn_name}}(x).rgb;
}
