"""Requests shaped as a hostile caller would shape them: each ends as a result or a Python
exception with a message, never as a crash of the interpreter."""

import collections.abc
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from orvel_deded import _internal
from conftest import CHILD_GUARD, EMPTY_PLOT, layered


class LyingMapping(collections.abc.Mapping):
    """A mapping whose len() says 1 but which yields no item."""

    def __getitem__(self, key):
        raise KeyError(key)

    def __iter__(self):
        return iter(())

    def __len__(self):
        return 1


async def test_a_choice_from_a_mapping_that_lies_about_its_length_is_refused():
    with pytest.raises(_internal.EngineFault, match="exactly 1 key"):
        await _internal.render_py(format=LyingMapping(), **EMPTY_PLOT)
    with pytest.raises(ValueError, match="exactly 1 key"):
        _internal.render_to_script_py(code_format=LyingMapping(), **EMPTY_PLOT)


class OneKey(collections.abc.Mapping):
    def __init__(self, key):
        self.key = key

    def __getitem__(self, key):
        return None

    def __iter__(self):
        return iter((self.key,))

    def __len__(self):
        return 1


def test_code_format_accepts_any_mapping_with_one_key():
    text = _internal.render_to_script_py(code_format=OneKey("Json"), **EMPTY_PLOT)
    assert text == _internal.render_to_script_py(code_format="Json", **EMPTY_PLOT)
    with pytest.raises(TypeError, match="cannot be converted to 'PyString'"):
        _internal.render_to_script_py(code_format=OneKey(3), **EMPTY_PLOT)


def f32(values):
    return {"dtype": "Float32", "values": list(values)}


def rgb(r, g, b):
    return {"color_mode": "UniformRgb", "color_params": [r, g, b]}


PIXELS = {"data_unit_mode_x": "Pixels", "data_unit_mode_y": "Pixels", "fill_color": rgb(255, 0, 0)}
MARKS = {
    "PointLayer": {"position_x": f32([50]), "position_y": f32([50]),
                   "point_radius": {"size_mode": "UniformSize", "size_params": 10.0}},
    "RectLayer": {"position_x0": f32([40]), "position_y0": f32([40]),
                  "position_x1": f32([60]), "position_y1": f32([60])},
    "LineLayer": {"source_position_x": f32([20]), "source_position_y": f32([50]),
                  "target_position_x": f32([80]), "target_position_y": f32([50]),
                  "stroke_width": {"size_mode": "UniformSize", "size_params": 6.0}},
}
# A criterion that no element meets and that needs no texture of its own.
NOTHING = {"criteria_mode": "Categorical",
           "criteria_params": {"codes": {"dtype": "Int32", "values": [0]}, "included_codes": []}}


@pytest.mark.parametrize("layer_type", sorted(MARKS))
async def test_fifteen_thousand_criteria_render(layer_type):
    params = {**PIXELS, **MARKS[layer_type]}
    one = layered((layer_type, {**params, "selection_criteria": [NOTHING]}),
                  aspect_ratio_mode="Ignore")
    many = layered((layer_type, {**params, "selection_criteria": [NOTHING] * 15_000}),
                   aspect_ratio_mode="Ignore")
    expected = await _internal.render_py(**one)
    assert np.frombuffer(expected[:-1], np.uint8)[3::4].any()
    assert await _internal.render_py(**many) == expected


@pytest.mark.parametrize(
    "kwargs, field",
    [
        ({"margin_left": float("inf")}, "margin_left"),
        ({"margin_bottom": float("nan")}, "margin_bottom"),
        ({"margin_top": 1e39}, "margin_top"),
        ({"camera_view": [1.0] * 15 + [float("nan")]}, "camera_view"),
    ],
)
@pytest.mark.parametrize("fmt", ["Raster", "Vector"])
async def test_non_finite_view_geometry_ends_the_request_naming_the_field(kwargs, field, fmt):
    with pytest.raises(_internal.EngineFault, match=f"expected a finite f32 \\(field `{field}`\\)"):
        await _internal.render_py(format=fmt, **kwargs, **EMPTY_PLOT)


@pytest.mark.parametrize(
    "extra, field",
    [
        ({"bounds": {"margin_right": 1e39}}, "margin_right"),
        ({"bounds": [0.0, -1e300]}, "margin_right"),
        ({"model_matrix": [1.0] * 15 + [1e39]}, "model_matrix"),
    ],
)
@pytest.mark.parametrize("fmt", ["Raster", "Vector"])
async def test_non_finite_layer_geometry_ends_the_request_naming_the_field(extra, field, fmt):
    params = {**PIXELS, **MARKS["RectLayer"], **extra}
    with pytest.raises(_internal.RequestFault, match=f"expected a finite f32 \\(field `{field}`\\)"):
        await _internal.render_py(format=fmt, **layered(("RectLayer", params)))


# ----- Whole processes: memory, exit and stderr -----

def run_child(code: str, env_drop=()) -> subprocess.CompletedProcess:
    env = {k: v for k, v in os.environ.items() if k not in env_drop}
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env,
                          capture_output=True, text=True, timeout=CHILD_GUARD)


def test_running_out_of_memory_ends_the_call_not_the_process():
    if "asan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("the address sanitizer's operator new reports and aborts instead of throwing")
    # A column that numpy holds in one element but the engine must copy whole, read under an
    # address-space limit that leaves no room for the copy.
    result = run_child("""
        import asyncio, resource
        import numpy as np
        from orvel_deded import _internal

        column = {"dtype": "Float32", "values": np.broadcast_to(np.float32(1), (400_000_000,))}
        params = {"position_x": column, "position_y": column}
        plot = {"plot_type": "LayeredPlot",
                "plot_params": {"layers": [{"layer_type": "PointLayer", "layer_params": params}]}}

        async def main():
            await _internal.render_py(format="Vector", plot_type="LayeredPlot",
                                      plot_params={"layers": []})
            with open("/proc/self/statm") as f:
                used = int(f.read().split()[0]) * resource.getpagesize()
            resource.setrlimit(resource.RLIMIT_AS, (used + (512 << 20), resource.RLIM_INFINITY))
            try:
                await _internal.render_py(format="Vector", **plot)
            except (_internal.EngineFault, _internal.RequestFault, MemoryError) as e:
                print(type(e).__name__, e)

        asyncio.run(main())
    """)
    assert result.returncode == 0, result.stderr
    assert "memory" in result.stdout.lower()


def test_many_layers_under_an_address_space_limit_end_the_call_not_the_process():
    if "asan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("the address sanitizer reserves more address space than the limit leaves")
    # Each drawn layer costs the GPU driver memory until the frame ends; the driver crashes when
    # an allocation fails, so the engine must stop before the limit is reached.
    result = run_child("""
        import asyncio, resource
        from orvel_deded import _internal

        def f32(v):
            return {"dtype": "Float32", "values": v}

        layer = {"layer_type": "PointLayer",
                 "layer_params": {"position_x": f32([0.5]), "position_y": f32([0.5])}}
        plot = {"plot_type": "LayeredPlot", "plot_params": {"layers": [layer] * 100_001}}
        empty = {"plot_type": "LayeredPlot", "plot_params": {"layers": [layer]}}

        async def main():
            await _internal.render_py(width=50, height=50, **empty)
            with open("/proc/self/statm") as f:
                used = int(f.read().split()[0]) * resource.getpagesize()
            resource.setrlimit(resource.RLIMIT_AS, (used + (1 << 30), resource.RLIM_INFINITY))
            for fmt in ("Raster", "Vector"):
                try:
                    out = await _internal.render_py(format=fmt, width=50, height=50, **plot)
                    print(fmt, "status", out[-1])
                except _internal.RequestFault as e:
                    print(fmt, e)
            resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY,) * 2)
            out = await _internal.render_py(width=50, height=50, **empty)
            print("after", out[-1])

        asyncio.run(main())
    """)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert len(lines) == 3, result.stdout
    for line in lines[:2]:
        assert line.endswith("status 0") or line.endswith(
            "request failed: memory allocation failed: not enough memory for the request"), line
    assert lines[2] == "after 0"


def test_exit_while_a_cancelled_render_still_runs_is_clean():
    result = run_child("""
        import asyncio
        from orvel_deded import _internal

        def f32(v):
            return {"dtype": "Float32", "values": v}

        layer = {"layer_type": "PointLayer",
                 "layer_params": {"position_x": f32([0.5]), "position_y": f32([0.5])}}
        plot = {"plot_type": "LayeredPlot", "plot_params": {"layers": [layer] * 300}}

        async def main():
            task = asyncio.ensure_future(_internal.render_py(width=64, height=64, **plot))
            await asyncio.sleep(0.2)
            task.cancel()

        asyncio.run(main())
    """)
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""


def test_an_ordinary_request_on_a_headless_machine_writes_nothing_to_stderr():
    result = run_child("""
        import asyncio
        from orvel_deded import _internal

        async def main():
            for fmt in ("Raster", "Vector"):
                await _internal.render_py(format=fmt, plot_type="LayeredPlot",
                                          plot_params={"layers": []})

        asyncio.run(main())
    """, env_drop=("XDG_RUNTIME_DIR", "DISPLAY", "WAYLAND_DISPLAY", "NODEVICE_SELECT"))
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
