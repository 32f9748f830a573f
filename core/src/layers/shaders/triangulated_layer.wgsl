// TriangulatedLayer shader.
// A flat triangle list read from a data texture, two values a vertex; every vertex carries the
// element index that colours, filters and selects its triangle.

struct TriangulatedLayerUniforms {
    layer_size: vec2<f32>,
    // Data space to normalised plot space (model, camera, aspect ratio), composed on the CPU.
    data_to_norm: mat4x4<f32>,
    data_unit_mode_x: u32,
    data_unit_mode_y: u32,
    aspect_ratio_mode: u32,
    aspect_ratio_alignment_mode: u32,
    model_matrix: mat4x4<f32>,
    fill_color_mode: u32,
    fill_color: vec4<f32>,
    fill_color_reverse: u32,
    fill_color_domain: vec2<f32>,
    fill_opacity: f32,
    background_fill_color: vec4<f32>,
    background_fill_opacity: f32,
    enable_background_fill_color: u32,
    enable_background_fill_opacity: u32,
}

@group(0) @binding(0) var<storage, read> u: TriangulatedLayerUniforms;

{{flat_texel_coord}}

@group(0) @binding(1) var vertices: texture_2d<{{vertices_dtype}}>;
@group(0) @binding(2) var vertex_color_index: texture_2d<{{vertex_color_index_dtype}}>;

{{fill_color_module}}

{{fill_opacity_module}}

{{filtering_module}}

{{selection_module}}

const UNIT_DATA: u32 = 1u;
const UNIT_NORMALIZED: u32 = 2u;


fn load_value(i: u32) -> f32 {
    return f32(textureLoad(vertices, flat_texel_coord(i, textureDimensions(vertices).x), 0).x);
}

fn load_color_index(i: u32) -> u32 {
    let dims = textureDimensions(vertex_color_index);
    return u32(textureLoad(vertex_color_index, flat_texel_coord(i, dims.x), 0).x);
}

// Data point to clip space: pixel and normalized axes through the model matrix and the layer
// size, data axes through `data_to_norm`.
fn project_point(p: vec2<f32>) -> vec2<f32> {
    let q = u.model_matrix * vec4<f32>(p, 0.0, 1.0);
    var x_n = q.x / u.layer_size.x;
    if (u.data_unit_mode_x == UNIT_NORMALIZED) {
        x_n = q.x;
    }
    var y_n = q.y / u.layer_size.y;
    if (u.data_unit_mode_y == UNIT_NORMALIZED) {
        y_n = q.y;
    }
    let ndc_px = vec2<f32>(2.0 * x_n - 1.0, 2.0 * y_n - 1.0);
    if (u.data_unit_mode_x != UNIT_DATA && u.data_unit_mode_y != UNIT_DATA) {
        return ndc_px;
    }
    let r = u.data_to_norm * vec4<f32>(p, 0.0, 1.0);
    var ndc = vec2<f32>(2.0 * r.x - 1.0, 2.0 * r.y - 1.0);
    if (u.data_unit_mode_x != UNIT_DATA) {
        ndc.x = ndc_px.x;
    }
    if (u.data_unit_mode_y != UNIT_DATA) {
        ndc.y = ndc_px.y;
    }
    return ndc;
}

struct VertexOutput {
    @builtin(position) position: vec4<f32>,
    @location(0) @interpolate(flat) color_index: u32,
}

@vertex
fn vs_main(@builtin(vertex_index) v: u32) -> VertexOutput {
    let p = vec2<f32>(load_value(2u * v), load_value(2u * v + 1u));
    var out: VertexOutput;
    out.position = vec4<f32>(project_point(p), 0.0, 1.0);
    out.color_index = load_color_index(v);
    return out;
}

@fragment
fn fs_main(in: VertexOutput) -> @location(0) vec4<f32> {
    let i = in.color_index;
    if (!is_filtered_in(i)) {
        discard;
    }
    let background = !is_selected_in(i);
    var colour = get_fill_color(i);
    if (background && u.enable_background_fill_color == 1u) {
        colour = u.background_fill_color.rgb;
    }
    var alpha = get_fill_opacity(i);
    if (background && u.enable_background_fill_opacity == 1u) {
        alpha = u.background_fill_opacity;
    }
    return vec4<f32>(colour, alpha);
}
