// What the stroked shape parts share: their uniforms, the unit modes, the data transform, and
// the stroke of element `i` with its background overrides. Needs the view helpers, `u`, and the
// stroke colour, width and opacity, filtering and selection modules.

struct StrokeUniforms {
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
    stroke_color_mode: u32,
    stroke_color: vec4<f32>,
    stroke_color_reverse: u32,
    stroke_color_domain: vec2<f32>,
    stroke_opacity: f32,
    background_stroke_color: vec4<f32>,
    background_stroke_opacity: f32,
    background_stroke_width: f32,
    enable_background_stroke_color: u32,
    enable_background_stroke_opacity: u32,
    enable_background_stroke_width: u32,
}

const UNIT_DATA: u32 = 1u;
const UNIT_NORMALIZED: u32 = 2u;

fn norm_to_ndc_mat() -> mat4x4<f32> {
    return translate(-1.0, -1.0, 0.0) * scale(2.0, 2.0, 1.0);
}

// Data space (before the model matrix) to normalised plot space.
fn data_transform() -> mat4x4<f32> {
    return u.data_to_norm;
}

// The stroke width of element `i` in layer pixels; `xf` is the data transform.
fn stroke_width_px(i: u32, xf: mat4x4<f32>) -> f32 {
    var w = get_stroke_width(i);
    if (!is_selected_in(i) && u.enable_background_stroke_width == 1u) {
        w = u.background_stroke_width;
    }
    if (u.stroke_width_unit_mode == UNIT_DATA) {
        let d = xf * vec4<f32>(w, w, 0.0, 0.0);
        return abs(d.y) * u.layer_size.y;
    }
    if (u.stroke_width_unit_mode == UNIT_NORMALIZED) {
        return w * u.layer_size.y;
    }
    return w;
}

// The stroke colour and opacity of element `i`, a filtered-in one.
fn stroke_rgba(i: u32) -> vec4<f32> {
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
