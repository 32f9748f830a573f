// StrokedCurveLayer shader.
// One instance per polyline segment B-C: a triangle strip of 38 vertices covering the segment
// and half of the round join (or the round cap) at each end. Vertices 0-18 build the B end,
// 19-37 the C end as its mirror image; in each half even fan indices lie on the outer arc, odd
// ones at the centre, and index 17 is the inner miter corner that fills the concave side.

{{scale}}
{{translate}}

{{stroke_style}}

struct SegmentEntry {
    poly_start: u32,
    poly_end: u32,
    local_b: u32,
}

@group(0) @binding(0) var<storage, read> u: StrokeUniforms;
@group(0) @binding(1) var<storage, read> points: array<vec2<f32>>;
@group(0) @binding(2) var<storage, read> segments: array<SegmentEntry>;

{{flat_texel_coord}}

{{stroke_color_module}}

{{stroke_width_module}}

{{stroke_opacity_module}}

{{filtering_module}}

{{selection_module}}

const JOIN_RESOLUTION: u32 = 8u;
const MAX_RES: u32 = 16u;  // arc steps per join or cap
const HALF_VERTICES: u32 = 19u;
const PI: f32 = 3.141592653589793;

// Data point to clip space: pixel and normalized axes through the model matrix and the layer
// size, data axes through `xf` (`data_transform()`, read once per vertex by the caller).
fn project_point(p: vec2<f32>, xf: mat4x4<f32>) -> vec2<f32> {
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
    let r = xf * vec4<f32>(p, 0.0, 1.0);
    var ndc = vec2<f32>(2.0 * r.x - 1.0, 2.0 * r.y - 1.0);
    if (u.data_unit_mode_x != UNIT_DATA) {
        ndc.x = ndc_px.x;
    }
    if (u.data_unit_mode_y != UNIT_DATA) {
        ndc.y = ndc_px.y;
    }
    return ndc;
}

// A point of the points buffer in layer pixels from the bottom left.
fn point_px(i: u32, xf: mat4x4<f32>) -> vec2<f32> {
    return (project_point(points[i], xf) + 1.0) * 0.5 * u.layer_size;
}

struct VertexOutput {
    @builtin(position) position: vec4<f32>,
}

@vertex
fn vs_main(@builtin(instance_index) instance: u32,
           @builtin(vertex_index) v: u32) -> VertexOutput {
    let seg = segments[instance];
    let b = seg.poly_start + seg.local_b;
    var a_invalid = seg.local_b == 0u;
    var d_invalid = b + 2u > seg.poly_end;
    let ia = select(b - 1u, seg.poly_start, a_invalid);
    let xf = data_transform();
    var pA = point_px(clamp(ia, seg.poly_start, seg.poly_end), xf);
    var pB = point_px(clamp(b, seg.poly_start, seg.poly_end), xf);
    var pC = point_px(clamp(b + 1u, seg.poly_start, seg.poly_end), xf);
    var pD = point_px(clamp(b + 2u, seg.poly_start, seg.poly_end), xf);

    let half = stroke_width_px(0u, xf) * 0.5;

    // The C end is built as the mirror image of the B end.
    let mirror = v >= HALF_VERTICES;
    var s = 1.0;
    if (mirror) {
        s = -1.0;
        let t_bc = pB;
        pB = pC;
        pC = t_bc;
        let t_ad = pA;
        pA = pD;
        pD = t_ad;
        let t_inv = a_invalid;
        a_invalid = d_invalid;
        d_invalid = t_inv;
    }

    // An open end turns back on itself: a 180-degree arc, the round cap.
    let cap = a_invalid;
    if (a_invalid) {
        pA = pC;
    }
    if (d_invalid) {
        pD = 2.0 * pC - pB;
    }

    var tBC = pC - pB;
    let lBC = length(tBC);
    if (lBC > 1e-6) {
        tBC = tBC / lBC;
    }
    let nBC = vec2<f32>(-tBC.y, tBC.x);
    var tAB = pB - pA;
    let lAB = length(tAB);
    if (lAB > 1e-6) {
        tAB = tAB / lAB;
    }
    let nAB = vec2<f32>(-tAB.y, tAB.x);
    let cosB = clamp(dot(tAB, tBC), -1.0, 1.0);

    var dirB = -dot(tBC, nAB);
    let collinear = abs(dirB) < 1e-4;
    let hairpin = collinear && cosB < 0.0;
    if (collinear) {
        dirB = -s;
    } else {
        dirB = sign(dirB);
    }
    var m = 0.5 * (nAB + nBC) * dirB;
    if (hairpin) {
        m = -tBC;
    }

    var k = i32(v);
    if (mirror) {
        k = 38 - i32(v);
    }
    if (dirB < 0.0) {
        k = k - 1;
    }
    if (mirror) {
        k = k - 1;
    }
    k = max(0, k);

    var X = tBC;
    var Y = nBC * dirB;
    var xy = vec2<f32>(0.0, 0.0);
    if (k == 17) {
        let c = tAB.x * tBC.y - tAB.y * tBC.x;
        var t = 0.0;
        if (cosB > -0.9999) {
            t = c / (1.0 + cosB);
        }
        var limit = 1e9;
        if (half >= 1e-6) {
            limit = min(lBC, lAB) / max(half, 1e-6);
        }
        xy = vec2<f32>(min(abs(t), limit), -1.0);
    } else {
        let lm = length(m);
        if (lm > 1e-6) {
            Y = m / lm;
            X = dirB * vec2<f32>(Y.y, -Y.x);
        }
        if (k % 2 == 0) {
            let f = clamp(f32(k), 0.0, f32(MAX_RES)) / f32(MAX_RES);
            var theta = -0.5 * (acos(cosB) * f - PI);
            if (cap) {
                theta = theta * 2.0;
            }
            xy = vec2<f32>(cos(theta), sin(theta));
        }
    }

    let pixel = pB + half * (X * xy.x + Y * xy.y);
    var out: VertexOutput;
    out.position = vec4<f32>(pixel / u.layer_size * 2.0 - 1.0, 0.0, 1.0);
    return out;
}

@fragment
fn fs_main(in: VertexOutput) -> @location(0) vec4<f32> {
    if (!is_filtered_in(0u)) {
        discard;
    }
    return stroke_rgba(0u);
}
