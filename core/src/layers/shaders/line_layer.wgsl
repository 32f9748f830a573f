// One straight segment per instance: a quad exactly as long as the segment and as wide as the
// line, measured in pixels perpendicular to the segment on screen. No caps, no joins.

{{scale}}
{{translate}}

struct LineLayerUniforms {
    layer_size: vec2<f32>,
    // Data space to normalised plot space (model, camera, aspect ratio), composed on the CPU.
    data_to_norm: mat4x4<f32>,
    data_unit_mode_x: u32,
    data_unit_mode_y: u32,
    stroke_width: f32,
    stroke_width_unit_mode: u32,
    stroke_opacity: f32,
    aspect_ratio_mode: u32,
    aspect_ratio_alignment_mode: u32,
    model_matrix: mat4x4<f32>,
    stroke_color_mode: u32,
    stroke_color: vec4<f32>,
    stroke_color_reverse: u32,
    stroke_color_domain: vec2<f32>,
    background_stroke_color: vec4<f32>,
    background_stroke_opacity: f32,
    background_stroke_width: f32,
    enable_background_stroke_color: u32,
    enable_background_stroke_opacity: u32,
    enable_background_stroke_width: u32,
}

@group(0) @binding(0) var<storage, read> u: LineLayerUniforms;
@group(0) @binding(1) var source_x: texture_2d<{{source_x_coords_dtype}}>;
@group(0) @binding(2) var source_y: texture_2d<{{source_y_coords_dtype}}>;
@group(0) @binding(3) var target_x: texture_2d<{{target_x_coords_dtype}}>;
@group(0) @binding(4) var target_y: texture_2d<{{target_y_coords_dtype}}>;

{{flat_texel_coord}}

{{stroke_color_module}}

{{stroke_width_module}}

{{stroke_opacity_module}}

{{filtering_module}}

{{selection_module}}

const UNIT_PIXELS: u32 = 0u;
const UNIT_DATA: u32 = 1u;
const UNIT_NORMALIZED: u32 = 2u;

fn norm_to_ndc_mat() -> mat4x4<f32> {
    return translate(-1.0, -1.0, 0.0) * scale(2.0, 2.0, 1.0);
}

struct VertexOutput {
    @builtin(position) position: vec4<f32>,
    @location(0) @interpolate(flat) instance_index: u32,
}

fn non_data_axis(unit: u32, v: f32, size: f32) -> f32 {
    if (unit == UNIT_PIXELS) {
        return v / size;
    }
    return v;
}

// corner.x picks the end, corner.y the side. `width` is in clip units relative to the height,
// `a` the plot area's aspect ratio.
fn extrude_line(p0: vec2<f32>, p1: vec2<f32>, corner: vec2<f32>, width: f32, a: f32) -> vec2<f32> {
    let base = p0 + (p1 - p0) * ((corner.x + 1.0) * 0.5);
    let screen = vec2<f32>(p1.x - p0.x, (p1.y - p0.y) / a);
    let len = length(screen);
    // A segment of no length on screen has no direction: its quad collapses and draws nothing.
    if (!(len > 0.0)) {
        return p0;
    }
    let d = screen / len;
    let n = vec2<f32>(-d.y, d.x);
    let offset = vec2<f32>(n.x / a, n.y) * width * 0.5;
    return base + corner.y * offset;
}

@vertex
fn vs_main(@builtin(vertex_index) vertex_index: u32,
           @builtin(instance_index) i: u32) -> VertexOutput {
    var quad = array<vec2<f32>, 4>(vec2<f32>(-1.0, -1.0), vec2<f32>(1.0, -1.0),
                                   vec2<f32>(-1.0, 1.0), vec2<f32>(1.0, 1.0));
    let corner = quad[vertex_index & 3u];

    let sx = f32(textureLoad(source_x, flat_texel_coord(i, textureDimensions(source_x).x), 0).x);
    let sy = f32(textureLoad(source_y, flat_texel_coord(i, textureDimensions(source_y).x), 0).x);
    let tx = f32(textureLoad(target_x, flat_texel_coord(i, textureDimensions(target_x).x), 0).x);
    let ty = f32(textureLoad(target_y, flat_texel_coord(i, textureDimensions(target_y).x), 0).x);
    let s = u.model_matrix * vec4<f32>(sx, sy, 0.0, 1.0);
    let t = u.model_matrix * vec4<f32>(tx, ty, 0.0, 1.0);

    let plot = u.layer_size;
    let a = plot.x / plot.y;
    let m = u.data_to_norm;
    let n2d = norm_to_ndc_mat();

    var width = get_stroke_width(i);
    if (!is_selected_in(i) && u.enable_background_stroke_width == 1u) {
        width = u.background_stroke_width;
    }
    var width_clip = width / plot.y * 2.0;
    if (u.stroke_width_unit_mode == UNIT_NORMALIZED) {
        width_clip = width * 2.0;
    } else if (u.stroke_width_unit_mode == UNIT_DATA) {
        let d = m * vec4<f32>(width, width, 0.0, 0.0);
        width_clip = abs(d.y) * 2.0;
    }

    // End points in clip space, axis by axis.
    let s_plain = n2d * vec4<f32>(non_data_axis(u.data_unit_mode_x, s.x, plot.x),
                                  non_data_axis(u.data_unit_mode_y, s.y, plot.y), 0.0, 1.0);
    let t_plain = n2d * vec4<f32>(non_data_axis(u.data_unit_mode_x, t.x, plot.x),
                                  non_data_axis(u.data_unit_mode_y, t.y, plot.y), 0.0, 1.0);
    var p0 = s_plain.xy;
    var p1 = t_plain.xy;
    if (u.data_unit_mode_x == UNIT_DATA || u.data_unit_mode_y == UNIT_DATA) {
        let s_data = n2d * vec4<f32>((m * vec4<f32>(sx, sy, 0.0, 1.0)).xy, 0.0, 1.0);
        let t_data = n2d * vec4<f32>((m * vec4<f32>(tx, ty, 0.0, 1.0)).xy, 0.0, 1.0);
        if (u.data_unit_mode_x == UNIT_DATA) {
            p0.x = s_data.x;
            p1.x = t_data.x;
        }
        if (u.data_unit_mode_y == UNIT_DATA) {
            p0.y = s_data.y;
            p1.y = t_data.y;
        }
    }

    var out: VertexOutput;
    out.position = vec4<f32>(extrude_line(p0, p1, corner, width_clip, a), 0.0, 1.0);
    out.instance_index = i;
    return out;
}

@fragment
fn fs_main(in: VertexOutput) -> @location(0) vec4<f32> {
    let i = in.instance_index;
    if (!is_filtered_in(i)) {
        discard;
    }
    let background = !is_selected_in(i);
    var colour = get_stroke_color(i);
    if (background && u.enable_background_stroke_color == 1u) {
        colour = u.background_stroke_color.rgb;
    }
    var alpha = get_stroke_opacity(i);
    if (background && u.enable_background_stroke_opacity == 1u) {
        alpha = u.background_stroke_opacity;
    }
    return vec4<f32>(colour, alpha);
}
