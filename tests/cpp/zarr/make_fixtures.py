"""Writes the Zarr corpus of the reader tests with zarr-python 3.

Usage: make_fixtures.py OUTDIR

OUTDIR/store is one local store holding every array and group; OUTDIR/manifest.json lists each
array with its data type, shape and its reference elements (OUTDIR/ref/<name>.bin, native
little-endian, row-major; text arrays carry their values in the manifest).
"""

from __future__ import annotations

import json
import shutil
import sys
import warnings
from pathlib import Path

import numcodecs
import numpy as np
import zarr
from zarr.codecs import (
    BloscCodec,
    BytesCodec,
    Crc32cCodec,
    GzipCodec,
    ShardingCodec,
    TransposeCodec,
    ZstdCodec,
)


def sample(shape: tuple[int, ...], dtype: str, seed: int) -> np.ndarray:
    rng = np.random.default_rng(seed)
    dt = np.dtype(dtype).newbyteorder("=")
    n = int(np.prod(shape))
    if dt.kind == "f":
        values = rng.normal(0, 1000, n).astype(dt)
    else:
        info = np.iinfo(dt)
        values = rng.integers(info.min, info.max, n, dtype=dt, endpoint=True)
    return values.reshape(shape).astype(np.dtype(dtype))


def main(out: Path) -> None:
    warnings.filterwarnings("ignore")
    if out.exists():
        shutil.rmtree(out)
    (out / "ref").mkdir(parents=True)
    store = zarr.storage.LocalStore(out / "store")
    manifest: dict[str, dict] = {}

    def add(name: str, data: np.ndarray, write: slice | tuple | None = None, **kwargs) -> None:
        """Creates the array, writes `data` (or only the part `write`), records the reference."""
        kwargs.setdefault("chunks", tuple(max(1, s // 3 + 1) for s in data.shape))
        dtype = str if data.dtype == object else data.dtype
        arr = zarr.create_array(store, name=name, shape=data.shape, dtype=dtype, **kwargs)
        if write is None:
            arr[...] = data
        else:
            arr[write] = data[write]
        expected = arr[...]
        entry = {"path": name, "shape": list(data.shape)}
        if expected.dtype.kind in "OUT":
            entry["dtype"] = "string"
            entry["values"] = [str(v) for v in expected.reshape(-1)]
        else:
            native = expected.astype(expected.dtype.newbyteorder("<"))
            entry["dtype"] = native.dtype.name
            native.tofile(out / "ref" / f"{name.replace('/', '_')}.bin")
            entry["ref"] = f"ref/{name.replace('/', '_')}.bin"
        manifest[name] = entry

    shape2 = (37, 23)
    chunks2 = (8, 5)

    # Version 3, one codec at a time.
    add("v3/bytes_int16", sample(shape2, "int16", 1), chunks=chunks2, compressors=None)
    add("v3/big_endian_float64", sample(shape2, "float64", 2), chunks=chunks2,
        serializer=BytesCodec(endian="big"), compressors=None)
    add("v3/zstd_float32", sample(shape2, "float32", 3), chunks=chunks2,
        compressors=[ZstdCodec(level=3)])
    add("v3/gzip_uint16", sample(shape2, "uint16", 4), chunks=chunks2,
        compressors=[GzipCodec(level=5)])
    add("v3/crc32c_int64", sample(shape2, "int64", 5), chunks=chunks2,
        compressors=[Crc32cCodec()])
    add("v3/zstd_crc32c_uint64", sample(shape2, "uint64", 6), chunks=chunks2,
        compressors=[ZstdCodec(level=1), Crc32cCodec()])
    add("v3/transpose_uint32", sample(shape2, "uint32", 7), chunks=chunks2,
        filters=[TransposeCodec(order=[1, 0])], compressors=None)
    add("v3/numcodecs_zlib_int8", sample(shape2, "int8", 8), chunks=chunks2,
        compressors=[zarr.codecs.numcodecs.Zlib(level=6)])
    for i, (cname, shuffle, dtype) in enumerate([
        ("lz4", "shuffle", "int32"),
        ("lz4hc", "noshuffle", "uint16"),
        ("zstd", "bitshuffle", "float64"),
        ("zlib", "shuffle", "float32"),
        ("blosclz", "bitshuffle", "uint8"),
    ]):
        add(f"v3/blosc_{cname}_{shuffle}_{dtype}", sample(shape2, dtype, 10 + i), chunks=chunks2,
            compressors=[BloscCodec(cname=cname, clevel=5, shuffle=shuffle, typesize=np.dtype(dtype).itemsize)])
    # Compressible, so that blosc writes real blocks (random data is stored as a plain copy).
    add("v3/blosc_ramp_int32", np.arange(64 * 64, dtype="int32").reshape(64, 64), chunks=(32, 32),
        compressors=[BloscCodec(cname="zstd", clevel=5, shuffle="shuffle", blocksize=1024)])
    # One-dimensional columns: whole chunks decode straight into the result.
    add("v3/column_zstd_int32", sample((1000,), "int32", 27), chunks=(128,),
        compressors=[ZstdCodec(level=1)])
    add("v3/column_blosc_float64", np.linspace(0, 1, 1000), chunks=(128,),
        compressors=[BloscCodec(cname="lz4", clevel=5, shuffle="shuffle")])
    add("v3/column_bytes_uint16", sample((1000,), "uint16", 28), chunks=(128,), compressors=None)
    # Chunks large enough to be decoded on the blocking pool.
    add("v3/large_chunks_float64", sample((200, 300), "float64", 26), chunks=(100, 150),
        compressors=[ZstdCodec(level=1)])
    add("v3/uint8_3d", sample((9, 10, 11), "uint8", 20), chunks=(4, 3, 5))
    add("v3/dot_separator", sample((10, 12), "int32", 21), chunks=(3, 5),
        chunk_key_encoding={"name": "default", "separator": "."})
    add("v3/v2_key_encoding", sample((10, 12), "int32", 22), chunks=(3, 5),
        chunk_key_encoding={"name": "v2", "separator": "."})
    add("v3/missing_chunks", sample(shape2, "int32", 23), chunks=chunks2, fill_value=42,
        write=(slice(0, 8), slice(0, 23)))
    add("v3/nan_fill", sample(shape2, "float32", 24), chunks=chunks2, fill_value=float("nan"),
        write=(slice(8, 24), slice(5, 15)))
    add("v3/scalar", np.array(7.5, dtype="float64"), chunks=())
    add("v3/empty", np.zeros((0, 5), dtype="int16"), chunks=(2, 2))
    add("v3/dimension_names", sample((6, 4), "float32", 25), chunks=(3, 2),
        dimension_names=["y", None], attributes={"units": "m"})
    add("v3/strings",
        np.array(["a", "bb", "", "dddd", "é", "long text " * 5, "x"] * 3, dtype=object),
        chunks=(4,))
    add("v3/strings_2d", np.array([["r%dc%d" % (r, c) for c in range(5)] for r in range(7)],
                                  dtype=object), chunks=(3, 2))

    # Sharded: index at the end (default) and at the start, inner compression, missing parts.
    add("v3/sharded_int16", sample((40, 30), "int16", 30), chunks=(5, 5), shards=(10, 15),
        fill_value=-1, write=(slice(0, 25), slice(0, 30)))
    add("v3/sharded_blosc_float32", sample((40, 30), "float32", 31), chunks=(4, 6),
        shards=(8, 12), compressors=[BloscCodec(cname="lz4", clevel=5, shuffle="shuffle")])
    arr = sample((24, 18), "uint32", 32)
    zarr.create(store=store, path="v3/sharded_index_start", shape=arr.shape, chunks=(12, 9),
                dtype=arr.dtype, zarr_format=3, fill_value=3,
                codecs=[ShardingCodec(chunk_shape=(4, 3), codecs=[BytesCodec(), ZstdCodec()],
                                      index_location="start")])
    z = zarr.open_array(store, path="v3/sharded_index_start")
    z[:13, :10] = arr[:13, :10]
    ref = z[...]
    ref.astype("<u4").tofile(out / "ref" / "v3_sharded_index_start.bin")
    manifest["v3/sharded_index_start"] = {"path": "v3/sharded_index_start", "shape": [24, 18],
                                          "dtype": "uint32",
                                          "ref": "ref/v3_sharded_index_start.bin"}
    add("v3/sharded_strings", np.array(["s%d" % i for i in range(30)], dtype=object),
        chunks=(4,), shards=(8,))

    # Version 2.
    def v2(name: str, data: np.ndarray, **kwargs) -> None:
        add(name, data, zarr_format=2, **kwargs)

    v2("v2/zlib_int32", sample(shape2, "int32", 40), chunks=chunks2,
       compressors=numcodecs.Zlib(level=4))
    v2("v2/gzip_float64", sample(shape2, "float64", 41), chunks=chunks2,
       compressors=numcodecs.GZip(level=4))
    v2("v2/zstd_uint16", sample(shape2, "uint16", 42), chunks=chunks2,
       compressors=numcodecs.Zstd(level=2))
    v2("v2/blosc_float32", sample(shape2, "float32", 43), chunks=chunks2,
       compressors=numcodecs.Blosc(cname="zstd", clevel=3, shuffle=numcodecs.Blosc.BITSHUFFLE))
    v2("v2/lz4_int64", sample(shape2, "int64", 44), chunks=chunks2,
       compressors=numcodecs.LZ4(acceleration=1))
    v2("v2/big_endian_none", sample(shape2, ">f8", 45), chunks=chunks2, compressors=None)
    v2("v2/f_order_int16", sample(shape2, "int16", 46), chunks=chunks2, order="F",
       compressors=numcodecs.Zstd())
    v2("v2/f_order_3d_big", sample((7, 6, 5), ">i4", 47), chunks=(3, 4, 2), order="F",
       compressors=None)
    v2("v2/slash_separator", sample((10, 12), "uint8", 48), chunks=(3, 5),
       chunk_key_encoding={"name": "v2", "separator": "/"})
    v2("v2/nan_fill", sample(shape2, "float64", 49), chunks=chunks2, fill_value=float("nan"),
       write=(slice(0, 16), slice(0, 10)))
    # One widely used writer appends 16 bytes to every blosc chunk; zarr-python reads them.
    v2("v2/blosc_padded_int32", sample(shape2, "int32", 50), chunks=chunks2,
       compressors=numcodecs.Blosc(cname="lz4", clevel=5, shuffle=numcodecs.Blosc.SHUFFLE))
    for chunk in (out / "store" / "v2" / "blosc_padded_int32").iterdir():
        if not chunk.name.startswith("."):
            chunk.write_bytes(chunk.read_bytes() + bytes(16))
    v2("v2/strings", np.array(["a", "bb", "", "dddd", "é", "zz"] * 4, dtype=object), chunks=(5,))
    v2("v2/strings_f_order", np.array([["%d-%d" % (r, c) for c in range(4)] for r in range(5)],
                                      dtype=object), chunks=(2, 3), order="F")

    # Types that are recognised but not read.
    zarr.create_array(store, name="v3/bool", shape=(4,), dtype="bool")[...] = True
    zarr.create_array(store, name="v3/float16", shape=(4,), dtype="float16")[...] = 1.5
    zarr.create_array(store, name="v3/complex64", shape=(4,), dtype="complex64")
    zarr.create_array(store, name="v2/bool", shape=(4,), dtype="bool", zarr_format=2)

    # Groups.
    zarr.create_group(store, path="groups/v3", attributes={"ome": {"multiscales": [{"name": "m"}]}})
    zarr.create_group(store, path="groups/v2", zarr_format=2,
                      attributes={"encoding-type": "anndata", "encoding-version": "0.1.0"})

    (out / "manifest.json").write_text(json.dumps(manifest, indent=1))


if __name__ == "__main__":
    main(Path(sys.argv[1]))
