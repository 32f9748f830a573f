// Text layer: one instanced quad per glyph, coverage sampled from the glyph atlas.

struct Uniforms {
    layer_size: vec2<f32>,
    // Data space to normalised plot space (model, camera, aspect ratio), composed on the CPU.
    data_to_norm: mat4x4<f32>,
    data_unit_mode_x: u32,
    data_unit_mode_y: u32,
    text_size: f32,
    text_size_unit_mode: u32,
    aspect_ratio_mode: u32,
    aspect_ratio_alignment_mode: u32,
    model_matrix: mat4x4<f32>,
    text_rotation: f32,
    fill_color_mode: u32,
    fill_color: vec4<f32>,
    fill_color_reverse: u32,
    fill_color_domain: vec2<f32>,
    background_fill_color: vec4<f32>,
    enable_background_fill_color: u32,
}

@group(0) @binding(0) var<storage, read> u: Uniforms;
@group(0) @binding(1) var atlas: texture_2d<f32>;
@group(0) @binding(2) var atlas_sampler: sampler;

{{rotate_z}}
{{flat_texel_coord}}
{{color_module}}
{{filtering_module}}
{{selection_module}}

struct VertexInput {
    @builtin(vertex_index) vertex_index: u32,
    @location(0) elem_pos: vec2<f32>,
    @location(1) glyph_px: vec4<f32>,
    @location(2) uv_rect: vec4<f32>,
    @location(3) elem_index: f32,
}

struct VertexOutput {
    @builtin(position) position: vec4<f32>,
    @location(0) uv: vec2<f32>,
    @location(1) @interpolate(flat) elem_index: u32,
}

@vertex
fn vs_main(input: VertexInput) -> VertexOutput {
    let w = u.layer_size.x;
    let h = u.layer_size.y;
    let p = u.model_matrix * vec4<f32>(input.elem_pos, 0.0, 1.0);
    let r = rotate_z(u.text_rotation);

    var corners = array<vec2<f32>, 4>(
        vec2<f32>(-1.0, -1.0), vec2<f32>(1.0, -1.0), vec2<f32>(-1.0, 1.0), vec2<f32>(1.0, 1.0));
    let v = input.vertex_index;
    let corner = corners[v % 4u];
    let cx = f32(v & 1u);
    let cy = f32((v >> 1u) & 1u);
    let uv0 = input.uv_rect.xy;
    let uv1 = input.uv_rect.zw;
    let uv = vec2<f32>(uv0.x + cx * (uv1.x - uv0.x), uv1.y + cy * (uv0.y - uv1.y));

    // The anchor in normalised plot space (0..1 from the bottom-left corner).
    var anchor = vec2<f32>(p.x / w, p.y / h);
    if (u.data_unit_mode_x == 2u) { anchor.x = p.x; }
    if (u.data_unit_mode_y == 2u) { anchor.y = p.y; }
    if (u.data_unit_mode_x == 1u || u.data_unit_mode_y == 1u) {
        let q = u.data_to_norm * vec4<f32>(input.elem_pos, 0.0, 1.0);
        if (u.data_unit_mode_x == 1u) { anchor.x = q.x; }
        if (u.data_unit_mode_y == 1u) { anchor.y = q.y; }
    }

    // Glyph sizes are pixels whatever the units of the anchor.
    let glyph_offset = input.glyph_px.xy;
    let glyph_size = input.glyph_px.zw;
    let o = r * vec4<f32>(glyph_offset + glyph_size * 0.5, 0.0, 0.0);
    let centre = (anchor + vec2<f32>(o.x / w, o.y / h)) * 2.0 - vec2<f32>(1.0, 1.0);
    let c = r * vec4<f32>(corner * glyph_size * 0.5, 0.0, 0.0);
    let position = centre + vec2<f32>(c.x * 2.0 / w, c.y * 2.0 / h);

    var out: VertexOutput;
    out.position = vec4<f32>(position, 0.0, 1.0);
    out.uv = uv;
    out.elem_index = u32(input.elem_index);
    return out;
}

@fragment
fn fs_main(input: VertexOutput) -> @location(0) vec4<f32> {
    let coverage = textureSample(atlas, atlas_sampler, input.uv).r;
    if (!is_filtered_in(input.elem_index)) {
        discard;
    }
    var color = get_fill_color(input.elem_index);
    if (u.enable_background_fill_color == 1u && !is_selected_in(input.elem_index)) {
        color = u.background_fill_color.rgb;
    }
    return vec4<f32>(color, coverage);
}
