"""10 M points read from a local Zarr directory and rendered to a 1000x1000 raster by
"ZarrPointLayer", against datashader on the same arrays read by zarr-python and matplotlib Agg
on 1 M of them. First call and second call (memo caches warm) are reported apart.

Peak memory is measured in child processes that import the same modules: one runs the engine's
two calls, the other one empty 1000x1000 request (the fixed cost); the goal is a peak within
2.5 times the raw column bytes above that fixed cost."""
from __future__ import annotations

import asyncio
import json
import resource
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import zarr
from zarr.codecs import ZstdCodec

from orvel_deded import _internal
from orvel_deded import zarr as stores

N = 10_000_000
CHUNK = 1_000_000
SIZE = 1000


def write_arrays(root: Path) -> None:
    rng = np.random.default_rng(0)
    group = zarr.open_group(str(root), mode="w", zarr_format=3)
    columns = {
        "x": rng.normal(size=N).astype(np.float32),
        "y": rng.normal(size=N).astype(np.float32),
        "codes": rng.integers(0, 16, size=N, dtype=np.int64),
    }
    for name, data in columns.items():
        arr = group.create_array(name, shape=data.shape, dtype=data.dtype, chunks=(CHUNK,),
                                 compressors=[ZstdCodec(level=1)])
        arr[:] = data


def peak_mib() -> float:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


async def engine(root: Path) -> tuple[float, float]:
    stores.register_store("bench", root)
    kwargs = {
        "width": SIZE, "height": SIZE, "stores": {"bench": {"store_type": "LocalStore",
                                                             "store_params": {"path": str(root)}}},
        "plot_type": "LayeredPlot",
        "plot_params": {"layers": [{"layer_type": "ZarrPointLayer", "layer_params": {
            "x_key": "x", "y_key": "y", "color_key": "codes", "point_radius": 1.0,
            "point_opacity": 0.5}}]},
    }
    times = []
    for _ in range(2):
        start = time.perf_counter()
        out = await _internal.render_py(**kwargs)
        times.append(time.perf_counter() - start)
        assert len(out) == SIZE * SIZE * 4 + 1
    return times[0], times[1]


def datashader_seconds(root: Path) -> tuple[float, float]:
    import datashader as ds
    import datashader.transfer_functions as tf
    import pandas as pd

    times = []
    for _ in range(2):
        start = time.perf_counter()
        group = zarr.open_group(str(root), mode="r")
        frame = pd.DataFrame({"x": group["x"][:], "y": group["y"][:],
                              "codes": pd.Categorical(group["codes"][:])})
        canvas = ds.Canvas(plot_width=SIZE, plot_height=SIZE)
        agg = canvas.points(frame, "x", "y", agg=ds.count_cat("codes"))
        tf.shade(agg).to_numpy()
        times.append(time.perf_counter() - start)
    return times[0], times[1]


def matplotlib_seconds(root: Path, n: int = 1_000_000) -> float:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    group = zarr.open_group(str(root), mode="r")
    x, y, codes = group["x"][:n], group["y"][:n], group["codes"][:n]
    start = time.perf_counter()
    fig = plt.figure(figsize=(SIZE / 100, SIZE / 100), dpi=100)
    fig.gca().scatter(x, y, c=codes, s=1, cmap="tab20")
    fig.canvas.draw()
    bytes(fig.canvas.buffer_rgba())
    plt.close(fig)
    return time.perf_counter() - start


async def empty_request() -> None:
    out = await _internal.render_py(width=SIZE, height=SIZE, plot_type="LayeredPlot",
                                    plot_params={"layers": []})
    assert len(out) == SIZE * SIZE * 4 + 1


def child(mode: str, root: str) -> dict:
    out = subprocess.run([sys.executable, __file__, mode, root], check=True,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def child_main(mode: str, root: Path) -> None:
    if mode == "--engine":
        first, second = asyncio.run(engine(root))
        print(json.dumps({"first": first, "second": second, "peak": peak_mib()}))
    else:
        asyncio.run(empty_request())
        print(json.dumps({"peak": peak_mib()}))


def main() -> None:
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp) / "points.zarr"
        write_arrays(root)
        raw_mib = N * (4 + 4 + 8) / 2**20
        run = child("--engine", str(root))
        first, second, engine_peak = run["first"], run["second"], run["peak"]
        fixed = child("--empty", str(root))["peak"]
        ds_first, ds_second = datashader_seconds(root)
        mpl = matplotlib_seconds(root)
    print(f"10M zarr points 1000x1000: engine first {first:.2f} s, second {second:.2f} s; "
          f"datashader first {ds_first:.2f} s, second {ds_second:.2f} s; "
          f"ratio engine/datashader first {first / ds_first:.2f}, second {second / ds_second:.2f}")
    print(f"matplotlib Agg on 1M of them: {mpl:.2f} s (engine on 10M, second call: "
          f"{second / mpl:.2f} of matplotlib's time on 1M)")
    print(f"goal first call <= 0.7x datashader: ratio {first / ds_first:.2f}")
    print(f"peak memory of the engine's process: {engine_peak:.0f} MiB; raw column bytes "
          f"{raw_mib:.0f} MiB; fixed cost (empty {SIZE}x{SIZE} request) {fixed:.0f} MiB; "
          f"(peak - fixed) / raw {(engine_peak - fixed) / raw_mib:.2f} (goal <= 2.5)")


if __name__ == "__main__":
    if len(sys.argv) == 3:
        child_main(sys.argv[1], Path(sys.argv[2]))
    else:
        main()
