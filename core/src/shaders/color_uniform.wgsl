fn get_{{color}}(instance_index: u32) -> vec3<f32> {
    return u.{{color}}.rgb;
}
