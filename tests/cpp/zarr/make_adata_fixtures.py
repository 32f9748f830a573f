"""Writes the AnnData stores of the AnnData reader tests with anndata.

Usage: make_adata_fixtures.py OUTDIR

OUTDIR/<name>.zarr are the stores; OUTDIR/manifest.json gives, per store, every matrix's
columns as float32 bit patterns (numpy's X[:, j]) and the expected names.
"""

from __future__ import annotations

import json
import shutil
import sys
import warnings
from pathlib import Path

import anndata as ad
import numpy as np
import pandas as pd
import scipy.sparse as sp
import zarr


def matrix() -> np.ndarray:
    """10 cells x 6 genes with empty rows, negative values and a column without entries."""
    x = np.zeros((10, 6), np.float32)
    x[0, 1] = 1.5
    x[0, 3] = 0.1
    x[3, 1] = 2.0
    x[3, 5] = -1.0
    x[4, 0] = 7.25
    x[7, 0] = 3.0
    x[7, 1] = 1e-8
    x[9, 5] = 4.25
    return x


def columns(m: np.ndarray) -> list[list[int]]:
    m32 = np.asarray(m.todense() if sp.issparse(m) else m).astype(np.float32)
    return [m32[:, j].view(np.uint32).tolist() for j in range(m32.shape[1])]


def write_store(out: Path, name: str, fmt: int, shard: bool, nullable: bool) -> dict:
    ad.settings.zarr_write_format = fmt
    ad.settings.auto_shard_zarr_v3 = shard
    ad.settings.write_csr_csc_indices_with_min_possible_dtype = True
    ad.settings.allow_write_nullable_strings = nullable
    x = matrix()
    genes = [f"g{i}" for i in range(6)]
    string_dtype = "string" if nullable else object
    var = pd.DataFrame(
        {
            "gene_symbols": pd.array([f"SYM{i}" for i in range(6)], dtype=string_dtype),
            "index": pd.array([f"alt{i}" for i in range(6)], dtype=string_dtype),
            "kind": pd.Categorical(list("aabbcc")),
        },
        index=pd.Index(pd.array(genes, dtype=string_dtype), name="gene_ids"),
    )
    obs = pd.DataFrame(
        {"cell_type": pd.Categorical(list("xyzxyzxyzx"))},
        index=[f"c{i}" for i in range(10)],
    )
    layers = {
        "dense32": x,
        "dense64": x.astype(np.float64) + np.float64(1e-12),
        "csc": sp.csc_matrix(x),
        "csr64": sp.csr_matrix(x.astype(np.float64)),
        "csr_int": sp.csr_matrix((x * 4).astype(np.int32)),
    }
    adata = ad.AnnData(sp.csr_matrix(x), obs=obs, var=var, layers=layers)
    path = out / f"{name}.zarr"
    adata.write_zarr(path)
    # Small chunks, so that reads of one column touch few of them.
    group = zarr.open_group(path, mode="a", use_consolidated=False)
    for key, m in (("chunked_csr", sp.csr_matrix(x)), ("chunked_csc", sp.csc_matrix(x))):
        ad.io.write_elem(group["layers"], key, m, dataset_kwargs={"chunks": (2,)})
        layers[key] = m
    zarr.consolidate_metadata(path)
    matrices = {"/X": columns(adata.X)}
    for key, m in layers.items():
        matrices[f"/layers/{key}"] = columns(m)
    return {
        "matrices": matrices,
        "var_index": genes,
        "gene_symbols": [f"SYM{i}" for i in range(6)],
        "index_column": [f"alt{i}" for i in range(6)],
        "categories": ["x", "y", "z"],
    }


def main(out: Path) -> None:
    warnings.filterwarnings("ignore")
    if out.exists():
        shutil.rmtree(out)
    out.mkdir(parents=True)
    manifest = {
        "v2": write_store(out, "v2", 2, False, False),
        "v3": write_store(out, "v3", 3, False, False),
        "v3_sharded": write_store(out, "v3_sharded", 3, True, False),
        "v3_nullable": write_store(out, "v3_nullable", 3, False, True),
    }
    (out / "manifest.json").write_text(json.dumps(manifest))


if __name__ == "__main__":
    main(Path(sys.argv[1]))
