"""AnnData stores written at test time by anndata, with the values they hold."""
from __future__ import annotations

import warnings
from pathlib import Path

import anndata as ad
import numpy as np
import pandas as pd
import scipy.sparse as sp

GENES = ["g0", "g1", "g2", "g3"]
GROUPS = ["a", "b", "c"]


def expression(seed: int, n_cells: int = 12) -> np.ndarray:
    """Non-negative float32 values with zeros and values exactly at 0.5."""
    rng = np.random.default_rng(seed)
    x = rng.gamma(1.0, 1.0, size=(n_cells, len(GENES))).astype(np.float32)
    x[rng.random(x.shape) < 0.4] = 0.0
    x[1, 0] = 0.5
    return x


def as_layout(x: np.ndarray, layout: str):
    return {"dense": x, "csr": sp.csr_matrix(x), "csc": sp.csc_matrix(x)}[layout]


def make_adata(layout: str = "csr", n_cells: int = 12) -> ad.AnnData:
    """X and the layer "counts" in `layout`; obs "bulk_labels" with every group non-empty."""
    labels = [GROUPS[i % len(GROUPS)] for i in range(n_cells)]
    obs = pd.DataFrame(
        {"bulk_labels": pd.Categorical(labels, categories=GROUPS)},
        index=[f"c{i}" for i in range(n_cells)],
    )
    var = pd.DataFrame(
        {
            "symbol": [f"S{g}" for g in GENES],
            "kind": pd.Categorical(["p", "q", "p", "q"]),
            "index": GENES[::-1],  # a column named like the index marker, naming genes apart
        },
        index=pd.Index(GENES, name="gene_ids"),
    )
    return ad.AnnData(
        as_layout(expression(1, n_cells), layout),
        obs=obs,
        var=var,
        layers={"counts": as_layout(expression(2, n_cells) * 3, layout)},
    )


def write_adata(path: Path, adata: ad.AnnData, zarr_format: int = 3,
                sharded: bool = False) -> Path:
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the format-2 and consolidated-metadata notices
        with ad.settings.override(zarr_write_format=zarr_format, auto_shard_zarr_v3=sharded):
            adata.write_zarr(path)
    return path


def dense(adata: ad.AnnData, layer: str) -> np.ndarray:
    m = adata.X if layer == "X" else adata.layers[layer]
    return np.asarray(m.todense() if sp.issparse(m) else m, dtype=np.float32)


def expected_summary(adata: ad.AnnData, layer: str, gene: str, group: str, cutoff: float):
    """Mean (f32 running sum over the cells, then one division) and fraction expressing."""
    values = dense(adata, layer)[:, GENES.index(gene)]
    cells = np.flatnonzero(adata.obs["bulk_labels"].to_numpy() == group)
    n = np.float32(len(cells))
    if len(cells) == 0:
        return np.float32(0), np.float32(0)
    total = np.cumsum(values[cells], dtype=np.float32)[-1]
    expressing = np.float32(np.count_nonzero(values[cells] > np.float32(cutoff)))
    return np.float32(total / n), np.float32(expressing / n)
