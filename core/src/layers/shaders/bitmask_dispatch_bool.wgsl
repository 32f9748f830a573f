fn get_channel_{{property}}(channel_index: u32, label_index: u32) -> bool {
    switch channel_index {
        {{cases}}
        default: { return true; }
    }
}
