// Paired reductions of one column over two populations in a single dispatch: the background
// (elements passing `is_filtered_in`) and the foreground (background elements also passing
// `is_selected_in`).
//
// Entry points:
//   main_scalar    modes MIN 0, MAX 1, SUM 2, EXTENT 3, COUNT 5, MEAN 6: one partial result per
//                  workgroup in `output` (EXTENT and MEAN: bg a, bg b, fg a, fg b; the others:
//                  bg, fg).
//   main_histogram mode HISTOGRAM 4: counts in `output_hist`, background bins then foreground
//                  bins. Up to MAX_HISTOGRAM_BINS bins accumulate in workgroup memory first
//                  (cleared by the shader itself); wider histograms count straight into the
//                  storage buffer.
// Element `idx` of the column sits at texel flat_texel_coord(idx, width of `input`).
// Bindings (group 0): 0 uniforms, 1 input, 2 output, 3 output_hist, 4.. filtering textures, then
// selection textures.

const WORKGROUP_SIZE: u32 = 64u;
const MAX_HISTOGRAM_BINS: u32 = 256u;
// Elements counted by one invocation of main_histogram (must match the dispatch).
const HISTOGRAM_RUN: u32 = 32u;

const MODE_MIN: u32 = 0u;
const MODE_MAX: u32 = 1u;
const MODE_SUM: u32 = 2u;
const MODE_EXTENT: u32 = 3u;
const MODE_HISTOGRAM: u32 = 4u;
const MODE_COUNT: u32 = 5u;
const MODE_MEAN: u32 = 6u;

struct ReduceUniforms {
    mode: u32,
    num_elements: u32,
    num_bins: u32,
    data_min: f32,
    data_max: f32,
    base_offset: u32,
}

@group(0) @binding(0) var<storage, read> uniforms: ReduceUniforms;
@group(0) @binding(1) var input: texture_2d<{{input_dtype}}>;
@group(0) @binding(2) var<storage, read_write> output: array<f32>;
@group(0) @binding(3) var<storage, read_write> output_hist: array<atomic<u32>>;

var<workgroup> shared_bg_a: array<f32, WORKGROUP_SIZE>;
var<workgroup> shared_bg_b: array<f32, WORKGROUP_SIZE>;
var<workgroup> shared_fg_a: array<f32, WORKGROUP_SIZE>;
var<workgroup> shared_fg_b: array<f32, WORKGROUP_SIZE>;
var<workgroup> local_hist_bg: array<atomic<u32>, MAX_HISTOGRAM_BINS>;
var<workgroup> local_hist_fg: array<atomic<u32>, MAX_HISTOGRAM_BINS>;

{{flat_texel_coord}}

{{filtering_wgsl}}

{{selection_wgsl}}

// True infinities are the identities of min and max, so an empty population reads as
// (+inf, -inf) and infinite values keep their place. They are built at run time: a constant
// expression may not evaluate to an infinity.
fn pos_inf() -> f32 {
    return bitcast<f32>(0x7f800000u | (uniforms.mode & 0u));
}

fn neg_inf() -> f32 {
    return bitcast<f32>(0xff800000u | (uniforms.mode & 0u));
}

// Decided on the bits, so that a compiler assuming finite math cannot fold it away.
fn is_nan(v: f32) -> bool {
    return (bitcast<u32>(v) & 0x7fffffffu) > 0x7f800000u;
}

fn load_input(flat_index: u32) -> f32 {
    return f32(textureLoad(input, flat_texel_coord(flat_index, textureDimensions(input).x), 0).x);
}

fn identity_a() -> f32 {
    switch uniforms.mode {
        case MODE_MIN, MODE_EXTENT: {
            return pos_inf();
        }
        case MODE_MAX: {
            return neg_inf();
        }
        default: {
            return 0.0;
        }
    }
}

fn identity_b() -> f32 {
    if (uniforms.mode == MODE_EXTENT) {
        return neg_inf();
    }
    return 0.0;
}

// NaN values take no part in minima and maxima.
fn load_a(v: f32) -> f32 {
    switch uniforms.mode {
        case MODE_MIN, MODE_MAX, MODE_EXTENT: {
            return select(v, identity_a(), is_nan(v));
        }
        case MODE_COUNT: {
            return 1.0;
        }
        default: {
            return v;
        }
    }
}

fn load_b(v: f32) -> f32 {
    switch uniforms.mode {
        case MODE_EXTENT: {
            return select(v, identity_b(), is_nan(v));
        }
        case MODE_MEAN: {
            return 1.0;
        }
        default: {
            return 0.0;
        }
    }
}

fn combine_a(x: f32, y: f32) -> f32 {
    switch uniforms.mode {
        case MODE_MIN, MODE_EXTENT: {
            return min(x, y);
        }
        case MODE_MAX: {
            return max(x, y);
        }
        default: {
            return x + y;
        }
    }
}

fn combine_b(x: f32, y: f32) -> f32 {
    if (uniforms.mode == MODE_EXTENT) {
        return max(x, y);
    }
    return x + y;
}

// Minima, maxima and counts do not depend on the order of their operands, so for them one
// invocation folds a whole group of WORKGROUP_SIZE elements (the group one workgroup covers in
// the tree form) and writes that group's result: the same values at the same places, without
// workgroup memory or barriers. Sums and means keep the tree, whose rounding is part of their
// result.
fn folds_groups_alone() -> bool {
    switch uniforms.mode {
        case MODE_MIN, MODE_MAX, MODE_EXTENT, MODE_COUNT: {
            return true;
        }
        default: {
            return false;
        }
    }
}

fn fold_group(group: u32) {
    var bg_a = identity_a();
    var bg_b = identity_b();
    var fg_a = identity_a();
    var fg_b = identity_b();
    let start = group * WORKGROUP_SIZE;
    let end = min(start + WORKGROUP_SIZE, uniforms.num_elements);
    for (var gid = start; gid < end; gid = gid + 1u) {
        let flat_index = uniforms.base_offset + gid;
        if (!is_filtered_in(flat_index)) {
            continue;
        }
        let v = load_input(flat_index);
        bg_a = combine_a(bg_a, load_a(v));
        bg_b = combine_b(bg_b, load_b(v));
        if (is_selected_in(flat_index)) {
            fg_a = combine_a(fg_a, load_a(v));
            fg_b = combine_b(fg_b, load_b(v));
        }
    }
    if (uniforms.mode == MODE_EXTENT) {
        output[4u * group] = bg_a;
        output[4u * group + 1u] = bg_b;
        output[4u * group + 2u] = fg_a;
        output[4u * group + 3u] = fg_b;
    } else {
        output[2u * group] = bg_a;
        output[2u * group + 1u] = fg_a;
    }
}

@compute @workgroup_size(64, 1, 1)
fn main_scalar(@builtin(local_invocation_index) lid: u32,
               @builtin(global_invocation_id) global_id: vec3<u32>,
               @builtin(workgroup_id) workgroup_id: vec3<u32>) {
    if (folds_groups_alone()) {
        if (global_id.x < (uniforms.num_elements + WORKGROUP_SIZE - 1u) / WORKGROUP_SIZE) {
            fold_group(global_id.x);
        }
        return;
    }
    let gid = global_id.x;
    let wid = workgroup_id.x;
    let flat_index = uniforms.base_offset + gid;

    var in_bg = false;
    var in_fg = false;
    var v = 0.0;
    if (gid < uniforms.num_elements) {
        in_bg = is_filtered_in(flat_index);
        if (in_bg) {
            v = load_input(flat_index);
            in_fg = is_selected_in(flat_index);
        }
    }
    shared_bg_a[lid] = select(identity_a(), load_a(v), in_bg);
    shared_bg_b[lid] = select(identity_b(), load_b(v), in_bg);
    shared_fg_a[lid] = select(identity_a(), load_a(v), in_fg);
    shared_fg_b[lid] = select(identity_b(), load_b(v), in_fg);
    workgroupBarrier();

    for (var stride = WORKGROUP_SIZE / 2u; stride > 0u; stride = stride / 2u) {
        if (lid < stride) {
            shared_bg_a[lid] = combine_a(shared_bg_a[lid], shared_bg_a[lid + stride]);
            shared_bg_b[lid] = combine_b(shared_bg_b[lid], shared_bg_b[lid + stride]);
            shared_fg_a[lid] = combine_a(shared_fg_a[lid], shared_fg_a[lid + stride]);
            shared_fg_b[lid] = combine_b(shared_fg_b[lid], shared_fg_b[lid + stride]);
        }
        workgroupBarrier();
    }

    if (lid == 0u) {
        if (uniforms.mode == MODE_EXTENT || uniforms.mode == MODE_MEAN) {
            output[4u * wid] = shared_bg_a[0];
            output[4u * wid + 1u] = shared_bg_b[0];
            output[4u * wid + 2u] = shared_fg_a[0];
            output[4u * wid + 3u] = shared_fg_b[0];
        } else {
            output[2u * wid] = shared_bg_a[0];
            output[2u * wid + 1u] = shared_fg_a[0];
        }
    }
}

// Below data_min to bin 0, at or above data_max to the last bin; an empty or NaN range and NaN
// values to bin 0. Evaluated in the same order as on the CPU.
fn bin_of(v: f32) -> u32 {
    let range = uniforms.data_max - uniforms.data_min;
    if (is_nan(range) || range <= 0.0) {
        return 0u;
    }
    let x = (v - uniforms.data_min) / range * f32(uniforms.num_bins);
    if (is_nan(x)) {
        return 0u;
    }
    let top = f32(uniforms.num_bins - 1u);
    return u32(min(max(x, 0.0), top));
}

@compute @workgroup_size(64, 1, 1)
fn main_histogram(@builtin(local_invocation_index) lid: u32,
                  @builtin(workgroup_id) workgroup_id: vec3<u32>) {
    let num_bins = uniforms.num_bins;
    let in_workgroup_memory = num_bins <= MAX_HISTOGRAM_BINS;

    // Cleared here rather than trusting the pipeline to zero workgroup memory: not every
    // implementation does.
    for (var b = lid; b < MAX_HISTOGRAM_BINS; b = b + WORKGROUP_SIZE) {
        atomicStore(&local_hist_bg[b], 0u);
        atomicStore(&local_hist_fg[b], 0u);
    }
    workgroupBarrier();

    // Each invocation counts a run of elements, neighbouring invocations reading neighbouring
    // elements, so that the counters are cleared and flushed once per run rather than per element.
    let first = workgroup_id.x * (WORKGROUP_SIZE * HISTOGRAM_RUN) + lid;
    for (var k = 0u; k < HISTOGRAM_RUN; k = k + 1u) {
        let gid = first + k * WORKGROUP_SIZE;
        if (gid >= uniforms.num_elements) {
            break;
        }
        let flat_index = uniforms.base_offset + gid;
        if (!is_filtered_in(flat_index)) {
            continue;
        }
        let bin = bin_of(load_input(flat_index));
        let selected = is_selected_in(flat_index);
        if (in_workgroup_memory) {
            atomicAdd(&local_hist_bg[bin], 1u);
            if (selected) {
                atomicAdd(&local_hist_fg[bin], 1u);
            }
        } else {
            atomicAdd(&output_hist[bin], 1u);
            if (selected) {
                atomicAdd(&output_hist[num_bins + bin], 1u);
            }
        }
    }
    workgroupBarrier();

    if (in_workgroup_memory) {
        for (var b = lid; b < num_bins; b = b + WORKGROUP_SIZE) {
            let bg = atomicLoad(&local_hist_bg[b]);
            if (bg != 0u) {
                atomicAdd(&output_hist[b], bg);
            }
            let fg = atomicLoad(&local_hist_fg[b]);
            if (fg != 0u) {
                atomicAdd(&output_hist[num_bins + b], fg);
            }
        }
    }
}
