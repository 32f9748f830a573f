fn get_channel_{{property}}(channel_index: u32, label_index: u32) -> vec3<f32> {
    switch channel_index {
        {{cases}}
        default: { return vec3<f32>(0.0, 0.0, 0.0); }
    }
}
