"""Named Zarr stores that answer the engine's store callbacks.

The engine reads no files and opens no connections: every byte of a store named in a request's
``stores`` comes from the callbacks of this module. Register each store under the name the
request uses::

    import zarr
    from orvel_deded import zarr as stores

    stores.register_store("cells", zarr.storage.LocalStore("/data/cells.zarr"))
    stores.register_store("images", "/data/images.zarr")  # a directory path works too

A key the store does not hold is answered with ``None``, as zarr-python stores do; the engine
reads that as an absent key (absent metadata, or a chunk of fill values).
"""

from __future__ import annotations

import logging
import os
from collections.abc import Awaitable, Callable
from typing import Any

from zarr.abc.store import RangeByteRequest, Store, SuffixByteRequest
from zarr.core.buffer import default_buffer_prototype

__all__ = [
    "register_store",
    "unregister_store",
    "registered_stores",
    "zarr_get",
    "zarr_get_status",
    "zarr_get_range_from_offset",
    "zarr_get_range_from_offset_status",
    "zarr_get_range_from_end",
    "zarr_get_range_from_end_status",
]

logger = logging.getLogger(__name__)

# Answers of the status callbacks.
NOT_READY = 0
AVAILABLE = 1
MISSING = 2

# A readiness check: (key, byte range or None) -> NOT_READY, AVAILABLE or MISSING.
Readiness = Callable[[str, "tuple[str, int, int] | None"], int]

# Each name's store and readiness check, kept as one entry that a registration replaces in one
# step. The engine's threads read it for every store call, so it has no lock: a child forked while
# one of them read it finds nothing held, whichever fork hooks run before or after this module's.
_registry: dict[str, tuple[Store, Readiness | None]] = {}


def _as_store(store: Store | str | os.PathLike[str]) -> Store:
    if isinstance(store, Store):
        return store
    if isinstance(store, (str, os.PathLike)):
        from zarr.storage import LocalStore

        return LocalStore(os.fspath(store), read_only=True)
    raise TypeError(f"expected a zarr Store or a directory path, got {type(store).__name__}")


def register_store(
    name: str, store: Store | str | os.PathLike[str], *, readiness: Readiness | None = None
) -> None:
    """Serve ``store`` under ``name`` (replacing a store of that name).

    ``store`` is any zarr-python store (``LocalStore``, ``FsspecStore``, ``ObjectStore``,
    ``MemoryStore``, ...) or a directory path, opened as a read-only ``LocalStore``. A request
    reads it when its ``stores`` keyword lists ``name``.

    A running request looks the store up by name at each read: replacing a store that a running
    request names gives that request reads of both stores, and unregistering it ends the request
    with a RequestFault whose message names this module's KeyError (``except KeyError`` does not
    catch it). To swap data, register the new store under a name never used before in this
    process and name that in the next requests, or swap between requests.

    While requests keep the cache on, a worker thread that kept values read from the earlier
    store under ``name`` goes on answering from them for the life of the process;
    ``unregister_store`` does not drop them. Every later request naming a replaced store needs
    ``cache_enabled=False`` to read the new one.

    ``readiness`` answers the engine's status peeks for range reads made with
    ``wait_for_store_gets=False``: called with the key and ``None`` (the whole value),
    ``("offset", offset, length)`` or ``("end", length, length)``, it returns ``NOT_READY`` (0), ``AVAILABLE`` (1) or
    ``MISSING`` (2). Without it every value counts as available.

    Raises TypeError for anything that is neither a store nor a path.
    """
    _registry[name] = (_as_store(store), readiness)


def unregister_store(name: str) -> None:
    """Stop serving the store registered under ``name`` (no error when there is none)."""
    _registry.pop(name, None)


def registered_stores() -> dict[str, Store]:
    """A copy of the name → store registry."""
    return {name: store for name, (store, _) in _registry.copy().items()}


def _entry(name: str) -> tuple[Store, Readiness | None]:
    entry = _registry.get(name)
    if entry is None:
        raise KeyError(f"no store is registered under the name {name!r}")
    return entry


def _store(name: str) -> Store:
    return _entry(name)[0]


def _status(name: str, key: str, byte_range: tuple[str, int, int] | None) -> int:
    readiness = _entry(name)[1]
    return AVAILABLE if readiness is None else int(readiness(key, byte_range))


async def _read(name: str, key: str, byte_range: Any = None) -> bytes | None:
    store = _store(name)
    buffer = await store.get(key, prototype=default_buffer_prototype(), byte_range=byte_range)
    return None if buffer is None else buffer.to_bytes()


def zarr_get(store_name: str, key: str) -> Awaitable[bytes | None]:
    """The whole value of ``key``, or None when the store does not hold it.

    Called by the engine (from its worker threads, under the interpreter lock); the returned
    coroutine runs on the event loop of the request's caller. Raises KeyError when no store is
    registered under ``store_name``.
    """
    return _read(store_name, key)


def zarr_get_range_from_offset(
    store_name: str, key: str, offset: int, length: int
) -> Awaitable[bytes | None]:
    """``length`` bytes of ``key`` from ``offset``, or None when the store does not hold it."""
    return _read(store_name, key, RangeByteRequest(offset, offset + length))


def zarr_get_range_from_end(store_name: str, key: str, length: int) -> Awaitable[bytes | None]:
    """The last ``length`` bytes of ``key``, or None when the store does not hold it."""
    return _read(store_name, key, SuffixByteRequest(length))


def zarr_get_status(store_name: str, key: str) -> int:
    """Whether ``key`` can be read now: 0 not ready, 1 available, 2 missing (asked by the
    registered ``readiness``, else 1). Raises KeyError for an unregistered ``store_name``."""
    return _status(store_name, key, None)


def zarr_get_range_from_offset_status(store_name: str, key: str, offset: int, length: int) -> int:
    """Whether ``length`` bytes of ``key`` from ``offset`` can be read now: 0 not ready,
    1 available, 2 missing (asked by the registered ``readiness``, else 1)."""
    return _status(store_name, key, ("offset", offset, length))


def zarr_get_range_from_end_status(store_name: str, key: str, length: int) -> int:
    """Whether the last ``length`` bytes of ``key`` can be read now: 0 not ready, 1 available,
    2 missing (asked by the registered ``readiness``, else 1)."""
    return _status(store_name, key, ("end", length, length))

