"""A 1000x1000 raster of an off-centre 1000x1000 window of a 16384x16384, 3-channel uint16
OME-Zarr pyramid drawn by "OmeZarrBitmapMultiscaleLayer", against zarr-python reading that
region of level 0, numpy compositing and matplotlib Agg `imshow`. First and second (memo-warm)
calls, peak memory, chunks fetched per level, and the bytes fetched from the selected level
against the stored bytes of its chunks meeting the view and the region's raw size.

The pyramid (halving to 512, 512x512 zstd chunks) is written once into build/bench_cache."""
from __future__ import annotations

import asyncio
import resource
import time
from collections import Counter
from pathlib import Path

import numpy as np
import zarr
from zarr.codecs import ZstdCodec

from orvel_deded import _internal
from orvel_deded import zarr as stores

ROOT = Path(__file__).resolve().parent.parent
CACHE = ROOT / "build" / "bench_cache" / "pyramid_16384_c3_u16.zarr"
SIZE = 16384
CHUNK = 512
CHANNELS = 3
VIEW = 1000
ROW0, COL0 = 9000, 5000  # the window's top-left pixel of level 0
UM = 1e-6
SETTINGS = [{"c_index": 0, "window": [0, 40000], "color": [1, 0, 0]},
            {"c_index": 1, "window": [5000, 45000], "color": [0, 1, 0]},
            {"c_index": 2, "window": [10000, 50000], "color": [0, 0, 1]}]


def level_band(level: int, rows: slice, width: int) -> np.ndarray:
    """Rows of level `level`: a smooth pattern in level-0 coordinates with a little noise."""
    f = 2**level
    y = (np.arange(rows.start, rows.stop, dtype=np.float32) * f)[:, None]
    x = (np.arange(width, dtype=np.float32) * f)[None, :]
    rng = np.random.default_rng(rows.start + 7 * level)
    out = np.empty((CHANNELS, y.shape[0], width), np.uint16)
    for c in range(CHANNELS):
        v = 20000 + 9000 * np.sin(x / (700 + 200 * c)) + 9000 * np.cos(y / (900 + 150 * c))
        out[c] = (v + rng.integers(0, 64, size=v.shape)).astype(np.uint16)
    return out


def write_pyramid() -> None:
    if (CACHE / ".complete").exists():
        return
    group = zarr.open_group(str(CACHE), mode="w", zarr_format=3)
    sizes = []
    n = SIZE
    while n >= CHUNK:
        sizes.append(n)
        n //= 2
    for level, n in enumerate(sizes):
        arr = group.create_array(str(level), shape=(CHANNELS, n, n), dtype=np.uint16,
                                 chunks=(1, CHUNK, CHUNK), compressors=[ZstdCodec(level=3)])
        for r in range(0, n, CHUNK):
            arr[:, r:r + CHUNK, :] = level_band(level, slice(r, min(n, r + CHUNK)), n)
    axes = [{"name": "c", "type": "channel"},
            {"name": "y", "type": "space", "unit": "micrometer"},
            {"name": "x", "type": "space", "unit": "micrometer"}]
    datasets = [{"path": str(i), "coordinateTransformations": [
        {"type": "scale", "scale": [1.0, 2.0**i, 2.0**i]}]} for i in range(len(sizes))]
    group.attrs["ome"] = {"version": "0.5", "multiscales": [{"axes": axes, "datasets": datasets}]}
    (CACHE / ".complete").write_text("ok")


def camera(x0: float, x1: float, y0: float, y1: float) -> list[float]:
    sx, sy = 1 / (x1 - x0), 1 / (y1 - y0)
    return [sx, 0, 0, 0, 0, sy, 0, 0, 0, 0, 1, 0, -(2 * x0 - 1) * sx - 1, -(2 * y0 - 1) * sy - 1,
            0, 1]


def count_fetches(fetched: Counter[str]) -> None:
    """Counts the bytes the engine fetches per key."""
    for name in ("zarr_get", "zarr_get_range_from_offset", "zarr_get_range_from_end"):
        original = getattr(stores, name)

        def wrapped(*args, _original=original):
            async def counted():
                value = await _original(*args)
                fetched[args[1]] += 0 if value is None else len(value)
                return value
            return counted()
        setattr(stores, name, wrapped)


async def engine(fetched: Counter[str]) -> tuple[float, float]:
    stores.register_store("bench", CACHE)
    y_up = SIZE - ROW0 - VIEW
    kwargs = {
        "width": VIEW, "height": VIEW,
        "stores": {"bench": {"store_type": "LocalStore", "store_params": {"path": str(CACHE)}}},
        "camera_view": camera(COL0 * UM, (COL0 + VIEW) * UM, y_up * UM, (y_up + VIEW) * UM),
        "plot_type": "LayeredPlot",
        "plot_params": {"layers": [{"layer_type": "OmeZarrBitmapMultiscaleLayer",
                                    "layer_params": {"channel_settings": SETTINGS}}]},
    }
    times = []
    for _ in range(2):
        start = time.perf_counter()
        out = await _internal.render_py(**kwargs)
        times.append(time.perf_counter() - start)
        assert len(out) == VIEW * VIEW * 4 + 1 and out[-1] == 0
        if not times[1:]:
            first_fetch = Counter(fetched)
    fetched.clear()
    fetched.update(first_fetch)
    return times[0], times[1]


def peer_seconds() -> tuple[float, float]:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    times = []
    for _ in range(2):
        start = time.perf_counter()
        arr = zarr.open_group(str(CACHE), mode="r")["0"]
        region = arr[:, ROW0:ROW0 + VIEW, COL0:COL0 + VIEW].astype(np.float32)
        rgb = np.zeros((VIEW, VIEW, 3), np.float32)
        for plane, s in zip(region, SETTINGS):
            lo, hi = s["window"]
            rgb += np.clip((plane - lo) / (hi - lo), 0, 1)[..., None] * np.asarray(s["color"])
        rgb = np.clip(rgb, 0, 1)
        fig = plt.figure(figsize=(VIEW / 100, VIEW / 100), dpi=100)
        fig.add_axes([0, 0, 1, 1]).imshow(rgb, interpolation="nearest")
        fig.canvas.draw()
        bytes(fig.canvas.buffer_rgba())
        plt.close(fig)
        times.append(time.perf_counter() - start)
    return times[0], times[1]


def main() -> None:
    start = time.perf_counter()
    write_pyramid()
    written = time.perf_counter() - start
    fetched: Counter[str] = Counter()
    count_fetches(fetched)
    first, second = asyncio.run(engine(fetched))
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    peer_first, peer_second = peer_seconds()

    chunks = Counter(k.split("/")[0] for k in fetched if "/c/" in k)
    selected = min(int(level) for level in chunks)
    rows = range(ROW0 // CHUNK, (ROW0 + VIEW - 1) // CHUNK + 1)
    cols = range(COL0 // CHUNK, (COL0 + VIEW - 1) // CHUNK + 1)
    bound = sum((CACHE / str(selected) / "c" / str(c) / str(r) / str(col)).stat().st_size
                for c in range(CHANNELS) for r in rows for col in cols)
    level_bytes = sum(v for k, v in fetched.items() if k.startswith(f"{selected}/c/"))
    raw = CHANNELS * VIEW * VIEW * 2
    print(f"pyramid {SIZE}x{SIZE}x{CHANNELS} uint16 ({'written in ' + format(written, '.0f') + ' s' if written > 1 else 'cached'})")
    print(f"1000x1000 window of level 0: engine first {first:.3f} s, second {second:.3f} s; "
          f"zarr-python + numpy + matplotlib first {peer_first:.3f} s, second {peer_second:.3f} s; "
          f"ratio engine/peer first {first / peer_first:.2f}, second {second / peer_second:.2f}")
    print(f"chunks fetched per level: {dict(sorted(chunks.items(), key=lambda kv: int(kv[0])))}; "
          f"peak memory after the engine runs: {peak:.0f} MiB")
    print(f"level {selected} bytes fetched {level_bytes} vs stored bytes of its chunks meeting "
          f"the view {bound} (ratio {level_bytes / bound:.3f}); region raw size {raw} "
          f"(fetched/raw {level_bytes / raw:.3f})")


if __name__ == "__main__":
    main()
