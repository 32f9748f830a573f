// StrokedPolygonLayer shader.
// One instance per ring edge: a four-vertex strip whose ends are cut along the miter lines the
// edge shares with its neighbours, so that consecutive edges meet without gaps or overlaps.
// Rings close implicitly; every point is read from the points texture by index.

{{scale}}
{{translate}}

{{stroke_style}}

struct SegmentEntry {
    ring_start: u32,
    ring_end: u32,
    local_idx: u32,
    poly_index: u32,
}

@group(0) @binding(0) var<storage, read> u: StrokeUniforms;

{{flat_texel_coord}}

@group(0) @binding(1) var points: texture_2d<{{points_dtype}}>;
@group(0) @binding(2) var<storage, read> segments: array<SegmentEntry>;

{{stroke_color_module}}

{{stroke_width_module}}

{{stroke_opacity_module}}

{{filtering_module}}

{{selection_module}}

const MITER_LIMIT: f32 = 4.0;

struct VertexOutput {
    @builtin(position) position: vec4<f32>,
    @location(0) @interpolate(flat) poly_index: u32,
}

fn load_point(idx: u32) -> vec2<f32> {
    let width = textureDimensions(points).x;
    let x = f32(textureLoad(points, flat_texel_coord(2u * idx, width), 0).x);
    let y = f32(textureLoad(points, flat_texel_coord(2u * idx + 1u, width), 0).x);
    return vec2<f32>(x, y);
}

// Data point to layer pixels from the bottom left; `xf` is `data_transform()`, read once per
// vertex by the caller.
fn project_to_px(p: vec2<f32>, xf: mat4x4<f32>) -> vec2<f32> {
    let orig = u.model_matrix * vec4<f32>(p, 0.0, 1.0);
    var x_n = orig.x / u.layer_size.x;
    if (u.data_unit_mode_x == UNIT_NORMALIZED) {
        x_n = orig.x;
    }
    var y_n = orig.y / u.layer_size.y;
    if (u.data_unit_mode_y == UNIT_NORMALIZED) {
        y_n = orig.y;
    }
    let ndc_px = (norm_to_ndc_mat() * vec4<f32>(x_n, y_n, 0.0, 1.0)).xy;
    var ndc = ndc_px;
    if (u.data_unit_mode_x == UNIT_DATA || u.data_unit_mode_y == UNIT_DATA) {
        let t = xf * vec4<f32>(p, 0.0, 1.0);
        ndc = (norm_to_ndc_mat() * vec4<f32>(t.xy, 0.0, 1.0)).xy;
        if (u.data_unit_mode_x != UNIT_DATA) {
            ndc.x = ndc_px.x;
        }
        if (u.data_unit_mode_y != UNIT_DATA) {
            ndc.y = ndc_px.y;
        }
    }
    return (ndc + 1.0) * 0.5 * u.layer_size;
}

fn perp(d: vec2<f32>) -> vec2<f32> {
    return vec2<f32>(-d.y, d.x);
}

// The band corner at `curr` on `side` where the edges prev-curr and curr-next meet, on their
// shared miter line; shortened to MITER_LIMIT half-widths, never bevelled.
fn miter_corner_px(prev: vec2<f32>, curr: vec2<f32>, next: vec2<f32>, side: f32,
                   half_width: f32) -> vec2<f32> {
    let a = curr - prev;
    let b = next - curr;
    let la = length(a);
    let lb = length(b);
    if (la < 0.5 && lb < 0.5) {
        return curr;
    }
    if (la < 0.5) {
        return curr + side * perp(b / lb) * half_width;
    }
    if (lb < 0.5) {
        return curr + side * perp(a / la) * half_width;
    }
    let m = perp(a / la) + perp(b / lb);
    let lm = length(m);
    if (lm < 1e-6) {
        return curr + side * perp(b / lb) * half_width;
    }
    let mh = m / lm;
    let s = dot(mh, perp(b / lb));
    let k = min(1.0 / max(s, 1.0 / MITER_LIMIT), MITER_LIMIT);
    return curr + side * mh * half_width * k;
}

@vertex
fn vs_main(@builtin(instance_index) instance: u32,
           @builtin(vertex_index) vertex_index: u32) -> VertexOutput {
    let seg = segments[instance];
    let ring_size = seg.ring_end - seg.ring_start + 1u;
    let li = seg.local_idx;
    let xf = data_transform();
    let prev = project_to_px(load_point(seg.ring_start + (li + ring_size - 1u) % ring_size), xf);
    let src = project_to_px(load_point(seg.ring_start + li), xf);
    let dst = project_to_px(load_point(seg.ring_start + (li + 1u) % ring_size), xf);
    let next = project_to_px(load_point(seg.ring_start + (li + 2u) % ring_size), xf);

    let i = seg.poly_index;
    let half_width = stroke_width_px(i, xf) * 0.5;

    var quad = array<vec2<f32>, 4>(vec2<f32>(-1.0, -1.0), vec2<f32>(1.0, -1.0),
                                   vec2<f32>(-1.0, 1.0), vec2<f32>(1.0, 1.0));
    let corner = quad[vertex_index & 3u];
    var p = miter_corner_px(src, dst, next, corner.y, half_width);
    if (corner.x < 0.0) {
        p = miter_corner_px(prev, src, dst, corner.y, half_width);
    }

    var out: VertexOutput;
    out.position = vec4<f32>(p / u.layer_size * 2.0 - 1.0, 0.0, 1.0);
    out.poly_index = i;
    return out;
}

@fragment
fn fs_main(in: VertexOutput) -> @location(0) vec4<f32> {
    let i = in.poly_index;
    if (!is_filtered_in(i)) {
        discard;
    }
    return stroke_rgba(i);
}
