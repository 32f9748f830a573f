// One axis-aligned rectangle per instance: a quad between two corners, grown by half the border
// width on every side, filled inside and bordered outside the border line.

{{scale}}
{{translate}}

struct RectLayerUniforms {
    layer_size: vec2<f32>,
    // Data space to normalised plot space (model, camera, aspect ratio), composed on the CPU.
    data_to_norm: mat4x4<f32>,
    data_unit_mode_x: u32,
    data_unit_mode_y: u32,
    stroke_width: f32,
    stroke_width_unit_mode: u32,
    aspect_ratio_mode: u32,
    aspect_ratio_alignment_mode: u32,
    model_matrix: mat4x4<f32>,
    fill_color_mode: u32,
    fill_color: vec4<f32>,
    fill_color_reverse: u32,
    fill_color_domain: vec2<f32>,
    fill_opacity: f32,
    stroke_color_mode: u32,
    stroke_color: vec4<f32>,
    stroke_color_reverse: u32,
    stroke_color_domain: vec2<f32>,
    stroke_opacity: f32,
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

@group(0) @binding(0) var<storage, read> u: RectLayerUniforms;
@group(0) @binding(1) var position_x0: texture_2d<{{position_x0_coords_dtype}}>;
@group(0) @binding(2) var position_y0: texture_2d<{{position_y0_coords_dtype}}>;
@group(0) @binding(3) var position_x1: texture_2d<{{position_x1_coords_dtype}}>;
@group(0) @binding(4) var position_y1: texture_2d<{{position_y1_coords_dtype}}>;

{{flat_texel_coord}}

{{fill_color_module}}

{{stroke_color_module}}

{{stroke_width_module}}

{{fill_opacity_module}}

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
    @location(0) quad_pos: vec2<f32>,
    @location(1) @interpolate(flat) instance_index: u32,
    @location(2) @interpolate(flat) rect_size: vec2<f32>,
    @location(3) @interpolate(flat) stroke_width_px: f32,
}

// A position along one axis in normalised plot coordinates, for an axis whose unit is not data.
fn non_data_axis(unit: u32, v: f32, size: f32) -> f32 {
    if (unit == UNIT_PIXELS) {
        return v / size;
    }
    return v;
}

@vertex
fn vs_main(@builtin(vertex_index) vertex_index: u32,
           @builtin(instance_index) i: u32) -> VertexOutput {
    var quad = array<vec2<f32>, 4>(vec2<f32>(-1.0, -1.0), vec2<f32>(1.0, -1.0),
                                   vec2<f32>(-1.0, 1.0), vec2<f32>(1.0, 1.0));
    let corner = quad[vertex_index & 3u];

    let x0 = f32(textureLoad(position_x0, flat_texel_coord(i, textureDimensions(position_x0).x), 0).x);
    let y0 = f32(textureLoad(position_y0, flat_texel_coord(i, textureDimensions(position_y0).x), 0).x);
    let x1 = f32(textureLoad(position_x1, flat_texel_coord(i, textureDimensions(position_x1).x), 0).x);
    let y1 = f32(textureLoad(position_y1, flat_texel_coord(i, textureDimensions(position_y1).x), 0).x);
    let s = u.model_matrix * vec4<f32>(x0, y0, 0.0, 1.0);
    let t = u.model_matrix * vec4<f32>(x1, y1, 0.0, 1.0);

    let plot = u.layer_size;
    let m = u.data_to_norm;

    var width = get_stroke_width(i);
    if (!is_selected_in(i) && u.enable_background_stroke_width == 1u) {
        width = u.background_stroke_width;
    }
    var width_px = width;
    if (u.stroke_width_unit_mode == UNIT_DATA) {
        let d = m * vec4<f32>(width, width, 0.0, 0.0);
        width_px = abs(d.y) * plot.y;
    } else if (u.stroke_width_unit_mode == UNIT_NORMALIZED) {
        width_px = width * plot.y;
    }

    // Both corners in normalised plot coordinates (0..1, origin bottom-left), axis by axis.
    let sm = m * vec4<f32>(x0, y0, 0.0, 1.0);
    let tm = m * vec4<f32>(x1, y1, 0.0, 1.0);
    var a = vec2<f32>(non_data_axis(u.data_unit_mode_x, s.x, plot.x),
                      non_data_axis(u.data_unit_mode_y, s.y, plot.y));
    var b = vec2<f32>(non_data_axis(u.data_unit_mode_x, t.x, plot.x),
                      non_data_axis(u.data_unit_mode_y, t.y, plot.y));
    if (u.data_unit_mode_x == UNIT_DATA) {
        a.x = sm.x;
        b.x = tm.x;
    }
    if (u.data_unit_mode_y == UNIT_DATA) {
        a.y = sm.y;
        b.y = tm.y;
    }

    let centre = (a + b) * 0.5;
    var half = (b - a) * 0.5;
    let size_px = abs(b - a) * plot;
    half = half + sign(half) * width_px / (2.0 * plot);
    let p = norm_to_ndc_mat() * vec4<f32>(centre + half * corner, 0.0, 1.0);

    var out: VertexOutput;
    out.position = vec4<f32>(p.x, p.y, 0.0, 1.0);
    out.quad_pos = (corner + 1.0) * 0.5;
    out.instance_index = i;
    out.rect_size = size_px;
    out.stroke_width_px = width_px;
    return out;
}

@fragment
fn fs_main(in: VertexOutput) -> @location(0) vec4<f32> {
    let i = in.instance_index;
    if (!is_filtered_in(i)) {
        discard;
    }
    let background = !is_selected_in(i);
    let b = in.stroke_width_px;
    let fx = b / (in.rect_size.x + b);
    let fy = b / (in.rect_size.y + b);
    let q = in.quad_pos;
    // Without a border every fragment is interior, also one whose centre lies exactly on an
    // edge (a rectangle starting at a half pixel).
    let interior = b <= 0.0 || (fx < q.x && q.x < 1.0 - fx && fy < q.y && q.y < 1.0 - fy);
    if (interior) {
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
