"""Seeded generated requests, a few hundred per layer type, run in a child process per type: no
signal, no request past its bound, and every failure a Python exception with a message."""

import json
import os
import random
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import output_corpus
from conftest import CHILD_GUARD


def f32(*values):
    return {"dtype": "Float32", "values": list(values)}


# Layer types covered, each with parameters that render; the generator mutates them. Add a row
# when a layer type lands: None takes the parameters of the type's first request in the output
# corpus (output_corpus.py).
LAYER_TYPES = {
    "Point3dLayer": None,
    "BitmaskLayer": None,
    "CurveLayer": None,
    "PolygonLayer": None,
    "AxisLinearLayer": None,
    "AxisBandLayer": None,
    "BarPlotLayer": None,
    "PrecomputedHistogramLayer": None,
    "PointLayer": {"position_x": f32(0.2, 0.8), "position_y": f32(0.3, 0.6),
                   "point_radius": {"size_mode": "UniformSize", "size_params": 5.0},
                   "fill_color": {"color_mode": "UniformRgb", "color_params": [255, 0, 0]}},
    "LineLayer": {"source_position_x": f32(0.1), "source_position_y": f32(0.1),
                  "target_position_x": f32(0.9), "target_position_y": f32(0.9),
                  "stroke_width": {"size_mode": "UniformSize", "size_params": 2.0}},
    "RectLayer": {"position_x0": f32(0.1), "position_y0": f32(0.1), "position_x1": f32(0.5),
                  "position_y1": f32(0.5), "bounds": {"margin_left": 2.0}},
    "TextLayer": {"text_vec": ["ab", "é"], "position_x": f32(20.0, 40.0),
                  "position_y": f32(20.0, 30.0), "data_unit_mode_x": "Pixels",
                  "data_unit_mode_y": "Pixels"},
    "BitmapLayer": {"shape": [2, 1, 1], "data": {"dtype": "Uint8", "values": [0, 255]},
                    "channel_settings": [{"window": [0, 255], "color": [1, 0, 0]}]},
}
REQUESTS_PER_TYPE = 200
SEED = 20241212

HOSTILE = [None, True, -1, 0, 1, 2**31, 2**63, -(2**70), 1e39, -1e300, float("nan"), float("inf"),
           "", "x" * 300, "Pixels", [], [0], [[1, 2]], {}, {"dtype": "Int8", "values": [1]},
           {"dtype": "Float64", "values": []}, {"color_mode": "UniformRgb"}]


def plain(value):
    """JSON-ready: numpy arrays as lists."""
    if isinstance(value, dict):
        return {k: plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, np.ndarray):
        return value.tolist()
    if isinstance(value, np.generic):
        return value.item()
    return value


def seed_params(layer_type):
    if LAYER_TYPES[layer_type] is not None:
        return LAYER_TYPES[layer_type]
    for case in output_corpus.cases():
        for layer in output_corpus.kwargs_of(case).get("plot_params", {}).get("layers", []):
            if layer["layer_type"] == layer_type:
                return plain(layer["layer_params"])
    raise LookupError(f"no request of {layer_type} in the output corpus")


def mutate(value, rng, depth=0):
    """A copy of `value` with a few parts replaced, dropped or duplicated."""
    if isinstance(value, dict):
        out = {}
        for k, v in value.items():
            roll = rng.random()
            if roll < 0.08:
                continue  # dropped
            out[k] = rng.choice(HOSTILE) if roll < 0.2 else mutate(v, rng, depth + 1)
        if rng.random() < 0.1:
            out[rng.choice(["bounds", "model_matrix", "filtering_criteria", "selection_criteria",
                            "layer_id", "unknown_field"])] = rng.choice(HOSTILE)
        return out
    if isinstance(value, list):
        out = [mutate(v, rng, depth + 1) if rng.random() < 0.8 else rng.choice(HOSTILE)
               for v in value]
        if out and rng.random() < 0.1:
            out = out * rng.choice([2, 100])
        return out
    if isinstance(value, float) and rng.random() < 0.3:
        return rng.choice([0.0, -value, value * 1e30, float("nan"), 1e-45])
    return value


def generated_requests(layer_type, params, rng):
    for _ in range(REQUESTS_PER_TYPE):
        kwargs = {"format": rng.choice(["Vector", "Vector", "Raster"]),
                  "width": rng.choice([1, 16, 40]), "height": rng.choice([1, 16, 40]),
                  "timeout": 2000}
        if rng.random() < 0.2:
            kwargs[rng.choice(["margin_left", "margin_top", "device_pixel_ratio"])] = rng.choice(
                [0.0, -5.0, 3.0, 1e10])
        layers = [{"layer_type": layer_type, "layer_params": mutate(params, rng)}
                  for _ in range(rng.choice([1, 1, 2]))]
        kwargs["plot_type"] = "LayeredPlot"
        kwargs["plot_params"] = {"layers": layers}
        yield kwargs


CHILD = textwrap.dedent("""
    import asyncio, json, sys
    from orvel_deded import _internal

    async def main():
        for line in sys.stdin:
            index, kwargs = json.loads(line)
            print("start", index, flush=True)
            try:
                await asyncio.wait_for(_internal.render_py(**kwargs), 30)
            except asyncio.TimeoutError:
                print("hang", index, flush=True)
            except BaseException as e:
                if not isinstance(e, (Exception, _internal.EngineFault)) or not str(e):
                    print("bad", index, type(e).__name__, repr(str(e)), flush=True)
        print("done", flush=True)

    asyncio.run(main())
""")


@pytest.mark.parametrize("layer_type", sorted(LAYER_TYPES))
def test_generated_requests_end_as_results_or_exceptions(layer_type):
    rng = random.Random(f"{SEED}-{layer_type}")
    lines = [json.dumps([i, kw]) for i, kw in
             enumerate(generated_requests(layer_type, seed_params(layer_type), rng))]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    result = subprocess.run([sys.executable, "-c", CHILD], input="\n".join(lines) + "\n",
                            env=env, capture_output=True, text=True, timeout=CHILD_GUARD)
    started = [line for line in result.stdout.splitlines() if line.startswith("start")]
    last = json.loads(lines[int(started[-1].split()[1])]) if started else None
    assert result.returncode == 0, f"signal or exit {result.returncode} at {last}: {result.stderr[-2000:]}"
    assert "done" in result.stdout
    findings = [line for line in result.stdout.splitlines() if line.startswith(("hang", "bad"))]
    assert not findings, [(f, lines[int(f.split()[1])]) for f in findings][:3]
