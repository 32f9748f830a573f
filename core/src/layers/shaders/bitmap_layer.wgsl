// Bitmap layer: one quad; every fragment adds up the windowed channels of its image pixel.

struct Channel {
    window: vec2<f32>,
    color: vec3<f32>,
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
    x_stride: u32,
    y_stride: u32,
    c_stride: u32,
    num_channels: u32,
    channels: array<Channel>,
}

@group(0) @binding(0) var<storage, read> u: Uniforms;
@group(0) @binding(1) var img_data: texture_2d<{{img_data_dtype}}>;

{{flat_texel_coord}}

struct VertexOutput {
    @builtin(position) position: vec4<f32>,
    @location(0) tex_coord: vec2<f32>,
}

@vertex
fn vs_main(@builtin(vertex_index) v: u32) -> VertexOutput {
    let corner = vec2<f32>(f32(v & 1u), f32((v >> 1u) & 1u));
    let pixel = corner * u.img_size + u.pixel_offset;
    let p = u.model_matrix * vec4<f32>(pixel, 0.0, 1.0);
    let w = u.layer_size.x;
    let h = u.layer_size.y;

    // Normalised plot space, 0..1 from the bottom-left corner.
    var q = vec2<f32>(p.x / w, p.y / h);
    if (u.data_unit_mode_x == 2u) { q.x = p.x; }
    if (u.data_unit_mode_y == 2u) { q.y = p.y; }
    if (u.data_unit_mode_x == 1u || u.data_unit_mode_y == 1u) {
        let d = u.data_to_norm * vec4<f32>(pixel, 0.0, 1.0);
        if (u.data_unit_mode_x == 1u) { q.x = d.x; }
        if (u.data_unit_mode_y == 1u) { q.y = d.y; }
    }

    var out: VertexOutput;
    out.position = vec4<f32>(q * 2.0 - vec2<f32>(1.0, 1.0), 0.0, 1.0);
    // Data row 0 is the top of the picture.
    out.tex_coord = vec2<f32>(corner.x, 1.0 - corner.y);
    return out;
}

@fragment
fn fs_main(input: VertexOutput) -> @location(0) vec4<f32> {
    let texel = min(floor(input.tex_coord * u.img_size), u.img_size - vec2<f32>(1.0, 1.0));
    let x = u32(texel.x);
    let y = u32(texel.y);
    let width = textureDimensions(img_data).x;
    var color = vec3<f32>(0.0, 0.0, 0.0);
    for (var c = 0u; c < u.num_channels; c = c + 1u) {
        let idx = y * u.y_stride + x * u.x_stride + c * u.c_stride;
        let value = f32(textureLoad(img_data, flat_texel_coord(idx, width), 0).x);
        let window = u.channels[c].window;
        let weight = clamp((value - window.x) / max(0.0005, window.y - window.x), 0.0, 1.0);
        color = color + u.channels[c].color * weight;
    }
    return vec4<f32>(color, u.opacity);
}
