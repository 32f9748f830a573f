"""Histograms of 10 M float32 values in 100 bins against numpy and matplotlib.

(a) `Vector` with both back ends "Cpu" (range and counts on the CPU, the bars written as SVG)
    against `numpy.histogram`.
(b) An 800x600 raster (GPU counts and drawing) against matplotlib Agg `hist` drawn to an RGBA
    buffer.
Cold calls recompute (caching off); warm calls repeat the same request, whose range and counts
come from the memo. Peak memory is the growth of the process's peak resident size during the
cold call, beside the data's own 40 MB.
Goals, reported and not asserted: (a) as fast as numpy; (b) 3x faster than matplotlib; warm
under a tenth of cold.
"""
from __future__ import annotations

import asyncio
import time

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

from orvel_deded import _internal  # noqa: E402

N = 10_000_000
BINS = 100
REPEATS = 3


def request(data: np.ndarray, fmt: str, cache: bool, **extra) -> dict:
    params = {"layer_id": "bench_hist", "orientation": "Vertical", "data": data,
              "num_bins": BINS}
    return dict(width=800, height=600, format=fmt, cache_enabled=cache, margin_left=50,
                margin_bottom=40, margin_top=10, margin_right=10, plot_type="LayeredPlot",
                plot_params={"layers": [{"layer_type": "HistogramLayer",
                                         "layer_params": params}]}, **extra)


def peak_rss_reset() -> None:
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


def peak_rss_mb() -> float:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def rss_mb() -> float:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return float("nan")


async def timed(kwargs: dict) -> float:
    start = time.perf_counter()
    out = await _internal.render_py(**kwargs)
    assert out[-1] == 0
    return time.perf_counter() - start


async def best_of(kwargs: dict, repeats: int = REPEATS) -> float:
    return min([await timed(kwargs) for _ in range(repeats)])


def best_of_sync(fn, repeats: int = REPEATS) -> float:
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


async def cold_with_memory(kwargs: dict) -> tuple[float, float]:
    before = rss_mb()
    peak_rss_reset()
    seconds = await timed(kwargs)
    return seconds, peak_rss_mb() - before


def mpl_hist(data: np.ndarray) -> None:
    fig = plt.figure(figsize=(8, 6), dpi=100)
    ax = fig.add_axes((0.0625, 0.067, 0.925, 0.916))
    ax.hist(data, bins=BINS, color="#4c78a8")
    fig.canvas.draw()
    assert len(bytes(fig.canvas.buffer_rgba())) == 800 * 600 * 4
    plt.close(fig)


async def main() -> None:
    data = np.random.default_rng(0).normal(0.0, 1.0, N).astype(np.float32)
    await _internal.render_py(**request(data[:1000], "Raster", False))  # first device, fonts

    cpu = dict(render_backend="Cpu", compute_backend="Cpu")
    cold, grown = await cold_with_memory(request(data, "Vector", False, **cpu))
    cold = min(cold, await best_of(request(data, "Vector", False, **cpu)))
    warm_request = request(data, "Vector", True, **cpu)
    await timed(warm_request)
    warm = await best_of(warm_request, 10)
    ref = best_of_sync(lambda: np.histogram(data, bins=BINS))
    print(f"(a) 10M float32, 100 bins, SVG on the CPU: engine cold {cold * 1e3:.0f} ms, warm "
          f"{warm * 1e3:.1f} ms, numpy.histogram {ref * 1e3:.0f} ms; ratio numpy/engine cold "
          f"{ref / cold:.2f} (goal 1), warm/cold {warm / cold:.3f} (goal < 0.1); peak memory "
          f"+{grown:.0f} MB beside the data's {data.nbytes / 1e6:.0f} MB", flush=True)

    cold, grown = await cold_with_memory(request(data, "Raster", False))
    cold = min(cold, await best_of(request(data, "Raster", False)))
    warm_request = request(data, "Raster", True)
    await timed(warm_request)
    warm = await best_of(warm_request, 10)
    mpl_hist(data[:1000])
    ref = best_of_sync(lambda: mpl_hist(data), 1)
    print(f"(b) 10M float32, 100 bins, 800x600 raster: engine cold {cold * 1e3:.0f} ms, warm "
          f"{warm * 1e3:.1f} ms, matplotlib Agg hist {ref * 1e3:.0f} ms; ratio "
          f"matplotlib/engine cold {ref / cold:.1f}x (goal 3x), warm/cold {warm / cold:.3f} "
          f"(goal < 0.1); peak memory +{grown:.0f} MB beside the data's "
          f"{data.nbytes / 1e6:.0f} MB", flush=True)


if __name__ == "__main__":
    asyncio.run(main())
