// Bitmask layer: one quad over the mask; every fragment composites the label channels of its
// texel, each channel as object fill or as an outline band along object boundaries.

struct Channel {
    fill_color_mode: u32,
    fill_color_static: vec4<f32>,
    fill_color_reverse: u32,
    fill_color_domain: vec2<f32>,
    stroke_color_mode: u32,
    stroke_color_static: vec4<f32>,
    stroke_color_reverse: u32,
    stroke_color_domain: vec2<f32>,
    fill_opacity: f32,
    stroke_opacity: f32,
    stroke_width: f32,
    filled: u32,
    stroked: u32,
    background_fill_color: vec4<f32>,
    background_stroke_color: vec4<f32>,
    background_fill_opacity: f32,
    background_stroke_opacity: f32,
    background_stroke_width: f32,
    enable_background_fill_color: u32,
    enable_background_stroke_color: u32,
    enable_background_fill_opacity: u32,
    enable_background_stroke_opacity: u32,
    enable_background_stroke_width: u32,
}

struct Uniforms {
    layer_size: vec2<f32>,
    // Texel space to normalised plot space (model, camera, aspect ratio), composed on the CPU.
    data_to_norm: mat4x4<f32>,
    data_unit_mode_x: u32,
    data_unit_mode_y: u32,
    aspect_ratio_mode: u32,
    aspect_ratio_alignment_mode: u32,
    img_size: vec2<f32>,
    pixel_offset: vec2<f32>,
    model_matrix: mat4x4<f32>,
    opacity: f32,
    stroke_width_unit_mode: u32,
    x_stride: u32,
    y_stride: u32,
    c_stride: u32,
    num_channels: u32,
    channels: array<Channel>,
}

@group(0) @binding(0) var<storage, read> u: Uniforms;
@group(0) @binding(1) var mask_data: texture_2d<{{mask_data_dtype}}>;

{{flat_texel_coord}}

{{bitmask_sample}}
{{bitmask_is_edge}}
{{bitmask_stroke_width_texels}}

{{colormap_functions}}

{{channel_functions}}

{{channel_dispatchers}}

struct VertexOutput {
    @builtin(position) position: vec4<f32>,
    @location(0) tex_coord: vec2<f32>,
}

@vertex
fn vs_main(@builtin(vertex_index) v: u32) -> VertexOutput {
    let corner = vec2<f32>(f32(v & 1u), f32((v >> 1u) & 1u));
    let texel = corner * u.img_size + u.pixel_offset;
    let p = u.model_matrix * vec4<f32>(texel, 0.0, 1.0);

    var q = vec2<f32>(p.x / u.layer_size.x, p.y / u.layer_size.y);
    if (u.data_unit_mode_x == 2u) { q.x = p.x; }
    if (u.data_unit_mode_y == 2u) { q.y = p.y; }
    if (u.data_unit_mode_x == 1u || u.data_unit_mode_y == 1u) {
        let d = u.data_to_norm * vec4<f32>(texel, 0.0, 1.0);
        if (u.data_unit_mode_x == 1u) { q.x = d.x; }
        if (u.data_unit_mode_y == 1u) { q.y = d.y; }
    }

    var out: VertexOutput;
    out.position = vec4<f32>(q * 2.0 - vec2<f32>(1.0, 1.0), 0.0, 1.0);
    // Mask row 0 lies along the quad's upper edge.
    out.tex_coord = vec2<f32>(corner.x, 1.0 - corner.y);
    return out;
}

@fragment
fn fs_main(input: VertexOutput) -> @location(0) vec4<f32> {
    let w = u32(u.img_size.x);
    let h = u32(u.img_size.y);
    let px_f = input.tex_coord * u.img_size;
    let px = vec2<u32>(clamp(floor(px_f), vec2<f32>(0.0, 0.0), u.img_size - vec2<f32>(1.0, 1.0)));

    var color = vec3<f32>(0.0, 0.0, 0.0);
    var alpha = 0.0;
    var drawn = false;
    for (var c = 0u; c < u.num_channels; c = c + 1u) {
        let filled = u.channels[c].filled == 1u;
        let stroked = u.channels[c].stroked == 1u;
        if (!filled && !stroked) { continue; }
        let raw_label = bitmask_sample(c, px);
        if (raw_label == 0) { continue; }
        let label_index = u32(raw_label - 1);
        if (!get_channel_is_filtered_in(c, label_index)) { continue; }
        let background = !get_channel_is_selected_in(c, label_index);

        var outline = false;
        if (stroked) {
            var width = get_channel_stroke_width(c, label_index);
            if (background && u.channels[c].enable_background_stroke_width == 1u) {
                width = u.channels[c].background_stroke_width;
            }
            outline = bitmask_is_edge(c, px_f, raw_label, w, h, bitmask_stroke_width_texels(width));
        }
        var channel_color: vec3<f32>;
        var channel_alpha: f32;
        if (outline) {
            channel_color = get_channel_stroke_color(c, label_index);
            if (background && u.channels[c].enable_background_stroke_color == 1u) {
                channel_color = u.channels[c].background_stroke_color.rgb;
            }
            channel_alpha = get_channel_stroke_opacity(c, label_index);
            if (background && u.channels[c].enable_background_stroke_opacity == 1u) {
                channel_alpha = u.channels[c].background_stroke_opacity;
            }
        } else if (filled) {
            channel_color = get_channel_fill_color(c, label_index);
            if (background && u.channels[c].enable_background_fill_color == 1u) {
                channel_color = u.channels[c].background_fill_color.rgb;
            }
            channel_alpha = get_channel_fill_opacity(c, label_index);
            if (background && u.channels[c].enable_background_fill_opacity == 1u) {
                channel_alpha = u.channels[c].background_fill_opacity;
            }
        } else {
            continue;
        }
        color = mix(color, channel_color, channel_alpha);
        alpha = max(alpha, channel_alpha);
        drawn = true;
    }
    if (!drawn) { discard; }
    return vec4<f32>(color, alpha * u.opacity);
}
