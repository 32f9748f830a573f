""""ZarrHistogramLayer" over 10 M float32 values in 1 M-element zstd chunks, rendered to a
1000x1000 raster, against the same histogram made by zarr-python (read), numpy.histogram
(counts) and a matplotlib Agg bar chart (drawing). The first call starts with empty memo
maps; the memo-warm call is the best of a few repeats (the memo maps belong to the worker
thread a request runs on). The store fetches of each call are counted: a first call fetches
each chunk once, as one column read serves both histograms. Goal (not asserted): beat the peer
on the first call.
"""
from __future__ import annotations

import asyncio
import tempfile
import time
from collections import Counter
from pathlib import Path

import numpy as np
import zarr
from zarr.codecs import ZstdCodec

from orvel_deded import _internal
from orvel_deded import zarr as stores

N = 10_000_000
CHUNK = 1_000_000
SIZE = 1000
BINS = 50
WARM_REPEATS = 4


def write_values(root: Path) -> None:
    rng = np.random.default_rng(0)
    group = zarr.open_group(str(root), mode="w", zarr_format=3)
    data = rng.normal(size=N).astype(np.float32)
    arr = group.create_array("values", shape=data.shape, dtype=data.dtype, chunks=(CHUNK,),
                             compressors=[ZstdCodec(level=1)])
    arr[:] = data


async def engine(root: Path) -> tuple[float, float, int, int]:
    stores.register_store("bench", root)
    fetches: Counter[str] = Counter()
    original = stores.zarr_get

    def counting(*args):
        fetches[args[1]] += 1
        return original(*args)

    stores.zarr_get = counting
    kwargs = {
        "width": SIZE, "height": SIZE,
        "stores": {"bench": {"store_type": "LocalStore", "store_params": {"path": str(root)}}},
        "plot_type": "LayeredPlot",
        "plot_params": {"layers": [{"layer_type": "ZarrHistogramLayer", "layer_params": {
            "data_key": "values", "num_bins": BINS}}]},
    }
    times = []
    chunk_fetches = []
    for _ in range(1 + WARM_REPEATS):
        fetches.clear()
        start = time.perf_counter()
        out = await _internal.render_py(**kwargs)
        times.append(time.perf_counter() - start)
        assert len(out) == SIZE * SIZE * 4 + 1 and out[-1] == 0
        chunk_fetches.append(sum(n for key, n in fetches.items() if "/c/" in key))
    stores.zarr_get = original
    return times[0], min(times[1:]), chunk_fetches[0], min(chunk_fetches[1:])


def peer_seconds(root: Path) -> float:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    start = time.perf_counter()
    values = zarr.open_group(str(root), mode="r")["values"][:]
    counts, edges = np.histogram(values, bins=BINS)
    fig = plt.figure(figsize=(SIZE / 100, SIZE / 100), dpi=100)
    fig.gca().bar(edges[:-1], counts, width=np.diff(edges), align="edge")
    fig.canvas.draw()
    bytes(fig.canvas.buffer_rgba())
    plt.close(fig)
    return time.perf_counter() - start


def main() -> None:
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp) / "values.zarr"
        write_values(root)
        first, warm, first_fetches, warm_fetches = asyncio.run(engine(root))
        peer = peer_seconds(root)
    chunks = N // CHUNK
    print(f"10M float32 histogram ({BINS} bins), 1000x1000 raster: engine first {first:.2f} s, "
          f"memo-warm {warm:.2f} s; zarr-python + numpy.histogram + matplotlib Agg {peer:.2f} s; "
          f"ratio engine/peer first {first / peer:.2f} (goal < 1), warm {warm / peer:.2f}")
    print(f"chunk fetches: first call {first_fetches} for {chunks} chunks, memo-warm call "
          f"{warm_fetches}")


if __name__ == "__main__":
    main()
