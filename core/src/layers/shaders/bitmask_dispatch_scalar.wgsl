fn get_channel_{{property}}(channel_index: u32, label_index: u32) -> f32 {
    switch channel_index {
        {{cases}}
        default: { return 0.0; }
    }
}
