// One marker per instance: a disc or a square of the element's radius, with an optional stroke
// drawn inward from its edge.

struct PointLayerUniforms {
    layer_size: vec2<f32>,
    // Data space to normalised plot space (model, camera, aspect ratio), composed on the CPU.
    data_to_norm: mat4x4<f32>,
    data_unit_mode_x: u32,
    data_unit_mode_y: u32,
    point_radius: f32,
    point_radius_unit_mode_x: u32,
    point_radius_unit_mode_y: u32,
    point_shape_mode: u32,
    fill_opacity: f32,
    aspect_ratio_mode: u32,
    aspect_ratio_alignment_mode: u32,
    model_matrix: mat4x4<f32>,
    fill_color_mode: u32,
    fill_color: vec4<f32>,
    fill_color_reverse: u32,
    fill_color_domain: vec2<f32>,
    stroke_width: f32,
    stroke_width_unit_mode: u32,
    stroke_color_mode: u32,
    stroke_color: vec4<f32>,
    stroke_color_reverse: u32,
    stroke_color_domain: vec2<f32>,
    stroke_opacity: f32,
    background_fill_color: vec4<f32>,
    background_stroke_color: vec4<f32>,
    background_fill_opacity: f32,
    background_stroke_opacity: f32,
    background_point_radius: f32,
    background_stroke_width: f32,
    enable_background_fill_color: u32,
    enable_background_stroke_color: u32,
    enable_background_fill_opacity: u32,
    enable_background_stroke_opacity: u32,
    enable_background_point_radius: u32,
    enable_background_stroke_width: u32,
}

@group(0) @binding(0) var<storage, read> u: PointLayerUniforms;
@group(0) @binding(1) var x_coords: texture_2d<{{x_coords_dtype}}>;
@group(0) @binding(2) var y_coords: texture_2d<{{y_coords_dtype}}>;

{{flat_texel_coord}}

{{fill_color_module}}

{{stroke_color_module}}

{{size_module}}

{{stroke_width_module}}

{{fill_opacity_module}}

{{stroke_opacity_module}}

{{filtering_module}}

{{selection_module}}

const UNIT_PIXELS: u32 = 0u;
const UNIT_DATA: u32 = 1u;
const UNIT_NORMALIZED: u32 = 2u;
const SHAPE_SQUARE: u32 = 0u;

// NORM_TO_NDC_MAT = translate(-1, -1, 0) * scale(2, 2, 1), applied to a vector without
// building a matrix: this runs four times per marker.
fn norm_to_ndc(v: vec4<f32>) -> vec4<f32> {
    return vec4<f32>(2.0 * v.x - v.w, 2.0 * v.y - v.w, v.z, v.w);
}

struct VertexOutput {
    @builtin(position) position: vec4<f32>,
    @location(0) corner: vec2<f32>,
    @location(1) @interpolate(flat) instance_index: u32,
    @location(2) @interpolate(flat) radius_px: f32,
    @location(3) @interpolate(flat) stroke_width_px: f32,
}

// A length in pixels by its unit; `d` is the length mapped through the view (data units).
fn length_px(unit: u32, value: f32, d: vec4<f32>, plot: vec2<f32>) -> f32 {
    if (unit == UNIT_DATA) {
        return (abs(d.x) * plot.x + abs(d.y) * plot.y) * 0.5;
    }
    if (unit == UNIT_NORMALIZED) {
        return value * plot.y;
    }
    return value;
}

// The clip-space half extent along one axis of a radius in `unit`.
fn half_extent(unit: u32, r: f32, d: f32, size: f32, plot_height: f32) -> f32 {
    if (unit == UNIT_DATA) {
        return 2.0 * abs(d);
    }
    if (unit == UNIT_NORMALIZED) {
        return 2.0 * r * plot_height / size;
    }
    return 2.0 * r / size;
}

@vertex
fn vs_main(@builtin(vertex_index) vertex_index: u32,
           @builtin(instance_index) i: u32) -> VertexOutput {
    var quad = array<vec2<f32>, 4>(vec2<f32>(-1.0, -1.0), vec2<f32>(1.0, -1.0),
                                   vec2<f32>(-1.0, 1.0), vec2<f32>(1.0, 1.0));
    let corner = quad[vertex_index & 3u];

    let x = f32(textureLoad(x_coords, flat_texel_coord(i, textureDimensions(x_coords).x), 0).x);
    let y = f32(textureLoad(y_coords, flat_texel_coord(i, textureDimensions(y_coords).x), 0).x);
    let p = u.model_matrix * vec4<f32>(x, y, 0.0, 1.0);

    let selected = is_selected_in(i);
    var r = get_point_radius(i);
    if (!selected && u.enable_background_point_radius == 1u) {
        r = u.background_point_radius;
    }

    let plot = u.layer_size;
    // Read once, outside the branches: the software driver's loads in branches are slow.
    let m = u.data_to_norm;

    var dr = vec4<f32>(0.0);
    if (u.point_radius_unit_mode_x == UNIT_DATA || u.point_radius_unit_mode_y == UNIT_DATA) {
        dr = m * vec4<f32>(r, r, 0.0, 0.0);
    }
    let hx = half_extent(u.point_radius_unit_mode_x, r, dr.x, plot.x, plot.y);
    let hy = half_extent(u.point_radius_unit_mode_y, r, dr.y, plot.y, plot.y);
    var radius_unit = u.point_radius_unit_mode_y;
    if (radius_unit == UNIT_PIXELS) {
        radius_unit = u.point_radius_unit_mode_x;
    }
    let radius_px = length_px(radius_unit, r, dr, plot);

    var s = get_stroke_width(i);
    if (!selected && u.enable_background_stroke_width == 1u) {
        s = u.background_stroke_width;
    }
    var ds = vec4<f32>(0.0);
    if (u.stroke_width_unit_mode == UNIT_DATA) {
        ds = m * vec4<f32>(s, s, 0.0, 0.0);
    }
    let stroke_px = length_px(u.stroke_width_unit_mode, s, ds, plot);

    var q = p.xy;
    if (u.data_unit_mode_x != UNIT_NORMALIZED) {
        q.x = p.x / plot.x;
    }
    if (u.data_unit_mode_y != UNIT_NORMALIZED) {
        q.y = p.y / plot.y;
    }
    let c1 = norm_to_ndc(vec4<f32>(q, 0.0, 1.0));
    var out_pos = vec2<f32>(c1.x + corner.x * hx, c1.y + corner.y * hy);
    if (u.data_unit_mode_x == UNIT_DATA || u.data_unit_mode_y == UNIT_DATA) {
        let c2 = norm_to_ndc(vec4<f32>((m * vec4<f32>(x, y, 0.0, 1.0)).xy, 0.0, 1.0));
        if (u.data_unit_mode_x == UNIT_DATA) {
            out_pos.x = c2.x + corner.x * hx;
        }
        if (u.data_unit_mode_y == UNIT_DATA) {
            out_pos.y = c2.y + corner.y * hy;
        }
    }

    var out: VertexOutput;
    out.position = vec4<f32>(out_pos, 0.0, 1.0);
    out.corner = corner;
    out.instance_index = i;
    out.radius_px = radius_px;
    out.stroke_width_px = stroke_px;
    return out;
}

@fragment
fn fs_main(in: VertexOutput) -> @location(0) vec4<f32> {
    let i = in.instance_index;
    if (!is_filtered_in(i)) {
        discard;
    }
    let background = !is_selected_in(i);
    var fill = get_fill_color(i);
    if (background && u.enable_background_fill_color == 1u) {
        fill = u.background_fill_color.rgb;
    }
    var fill_alpha = get_fill_opacity(i);
    if (background && u.enable_background_fill_opacity == 1u) {
        fill_alpha = u.background_fill_opacity;
    }
    var stroke = get_stroke_color(i);
    if (background && u.enable_background_stroke_color == 1u) {
        stroke = u.background_stroke_color.rgb;
    }
    var stroke_alpha = get_stroke_opacity(i);
    if (background && u.enable_background_stroke_opacity == 1u) {
        stroke_alpha = u.background_stroke_opacity;
    }

    let radius = in.radius_px;
    let width = in.stroke_width_px;
    let inner = radius - width;
    if (u.point_shape_mode == SHAPE_SQUARE) {
        let ax = abs(in.corner.x) * radius;
        let ay = abs(in.corner.y) * radius;
        if (width > 0.0 && (ax > inner || ay > inner)) {
            return vec4<f32>(stroke, stroke_alpha);
        }
        return vec4<f32>(fill, fill_alpha);
    }
    let dist = length(in.corner) * radius;
    let coverage = clamp(radius - dist + 0.475, 0.0, 1.0);
    if (coverage < 0.001) {
        discard;
    }
    if (width > 0.0 && dist > inner) {
        return vec4<f32>(stroke, coverage * stroke_alpha);
    }
    return vec4<f32>(fill, coverage * fill_alpha);
}
