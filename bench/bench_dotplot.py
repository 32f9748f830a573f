"""Dot plot of 50 genes over 100k cells (CSR float32, 10 % non-zeros, 10 groups, written by
anndata as Zarr v3), rendered to an 800x600 raster by "AdataZarrDotPlotLayer", against scanpy
(anndata.read_zarr, sc.pl.DotPlot, then matplotlib Agg drawing at the same size, timed apart).
First and second call are reported apart. Each side runs in a child process, which reports its
peak resident memory above its post-import baseline beside the raw bytes of the arrays read
and the bytes the store served."""
from __future__ import annotations

import asyncio
import json
import subprocess
import sys
import tempfile
import time
import warnings
from pathlib import Path

N_CELLS = 100_000
N_GENES = 50
N_GROUPS = 10
DENSITY = 0.1
WIDTH, HEIGHT = 800, 600
GENES = [f"gene{i}" for i in range(N_GENES)]


def write_store(path: Path) -> int:
    """Writes the AnnData store; returns the raw bytes of the arrays a dot plot reads."""
    import anndata as ad
    import numpy as np
    import pandas as pd
    import scipy.sparse as sp

    rng = np.random.default_rng(0)
    x = sp.random(N_CELLS, N_GENES, density=DENSITY, format="csr", dtype=np.float32,
                  random_state=rng, data_rvs=lambda n: rng.gamma(2.0, 1.0, n).astype(np.float32))
    groups = pd.Categorical(rng.integers(0, N_GROUPS, N_CELLS).astype(str))
    adata = ad.AnnData(x, obs=pd.DataFrame({"bulk_labels": groups},
                                           index=[f"c{i}" for i in range(N_CELLS)]),
                       var=pd.DataFrame(index=GENES))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with ad.settings.override(zarr_write_format=3):
            adata.write_zarr(path)
    raw = x.data.nbytes + x.indices.nbytes + x.indptr.nbytes + groups.codes.nbytes
    return int(raw + sum(len(g) for g in GENES) + sum(len(c) for c in groups.categories))


def rss_kib(field: str) -> int:
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    return 0


def engine_child(path: Path) -> dict:
    import orvel_deded.zarr as host
    from orvel_deded import _internal

    served = [0]
    for name in ["zarr_get", "zarr_get_range_from_offset", "zarr_get_range_from_end"]:
        original = getattr(host, name)

        def counting(*args, _original=original):
            async def read():
                value = await _original(*args)
                served[0] += len(value) if value is not None else 0
                return value

            return read()

        setattr(host, name, counting)
    host.register_store("bench", path)
    baseline = rss_kib("VmRSS")
    kwargs = {
        "width": WIDTH, "height": HEIGHT,
        "stores": {"bench": {"store_type": "LocalStore", "store_params": {"path": str(path)}}},
        "plot_type": "LayeredPlot",
        "plot_params": {"layers": [{"layer_type": "AdataZarrDotPlotLayer", "layer_params": {
            "var_names": GENES, "groupby": "bulk_labels"}}]},
    }

    async def calls() -> list[float]:
        times = []
        for _ in range(2):
            start = time.perf_counter()
            out = await _internal.render_py(**kwargs)
            times.append(time.perf_counter() - start)
            assert len(out) == WIDTH * HEIGHT * 4 + 1 and out[-1] == 0
        return times

    times = asyncio.run(calls())
    return {"first": times[0], "second": times[1], "served": served[0],
            "peak_kib": rss_kib("VmHWM") - baseline}


def scanpy_child(path: Path) -> dict:
    import anndata as ad
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import scanpy as sc
    import zarr
    from zarr.storage import LocalStore, WrapperStore

    served = [0]

    class Counting(WrapperStore):
        async def get(self, key, prototype, byte_range=None):
            value = await self._store.get(key, prototype, byte_range)
            served[0] += len(value) if value is not None else 0
            return value

    baseline = rss_kib("VmRSS")
    calls = []
    for _ in range(2):
        start = time.perf_counter()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            adata = ad.read_zarr(Counting(LocalStore(str(path), read_only=True)))
        read = time.perf_counter()
        plot = sc.pl.DotPlot(adata, GENES, groupby="bulk_labels", figsize=(WIDTH / 100, HEIGHT / 100))
        plot.make_figure()
        summarised = time.perf_counter()
        figure = plt.gcf()
        figure.set_dpi(100)
        figure.canvas.draw()
        pixels = figure.canvas.buffer_rgba()
        assert len(bytes(pixels)) > 0
        drawn = time.perf_counter()
        plt.close("all")
        calls.append({"read": read - start, "dotplot": summarised - read, "draw": drawn - summarised,
                      "total": drawn - start})
        del adata, plot
    _ = zarr  # the reader used by anndata
    return {"first": calls[0], "second": calls[1], "served": served[0],
            "peak_kib": rss_kib("VmHWM") - baseline}


def child(kind: str, path: Path) -> dict:
    out = subprocess.run([sys.executable, __file__, kind, str(path)], capture_output=True,
                         text=True, timeout=1800)
    if out.returncode != 0:
        raise RuntimeError(out.stderr[-2000:])
    return json.loads(out.stdout.strip().splitlines()[-1])


def main() -> None:
    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp) / "bench.zarr"
        raw = write_store(path)
        engine = child("engine", path)
        peer = child("scanpy", path)
    mib = 1024
    print(f"dot plot: {N_CELLS} cells x {N_GENES} genes, CSR float32 {DENSITY:.0%} non-zeros, "
          f"{N_GROUPS} groups, {WIDTH}x{HEIGHT} raster; raw bytes of the arrays read "
          f"{raw / 2**20:.1f} MiB")
    print(f"  engine  first {engine['first']:.3f} s  second {engine['second']:.3f} s  "
          f"served {engine['served'] / 2**20:.1f} MiB  peak above baseline "
          f"{engine['peak_kib'] / mib:.1f} MiB")
    for call in ("first", "second"):
        c = peer[call]
        print(f"  scanpy  {call:6} {c['total']:.3f} s  (read {c['read']:.3f}, DotPlot "
              f"{c['dotplot']:.3f}, draw {c['draw']:.3f})")
    print(f"  scanpy  served {peer['served'] / 2**20:.1f} MiB  peak above baseline "
          f"{peer['peak_kib'] / mib:.1f} MiB")
    print(f"  speed-up first call {peer['first']['total'] / engine['first']:.1f}x, second call "
          f"{peer['second']['total'] / engine['second']:.1f}x (goal: at least 5x); memory "
          f"{peer['peak_kib'] / max(engine['peak_kib'], 1):.1f}x less (goal: less)")


if __name__ == "__main__":
    if len(sys.argv) == 3:
        run = engine_child if sys.argv[1] == "engine" else scanpy_child
        print(json.dumps(run(Path(sys.argv[2]))))
    else:
        main()
