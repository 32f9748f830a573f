import asyncio
import logging

# The engine caches each logger's enabled levels on first use: enable the engine's loggers
# before anything logs.
logging.getLogger("orvel_core").setLevel(logging.DEBUG)

import pytest  # noqa: E402

from orvel_deded import _internal  # noqa: E402

EMPTY_PLOT = {"plot_type": "LayeredPlot", "plot_params": {"layers": []}}

# Wall-clock limits only guard against hangs: far beyond what a heavily loaded machine takes.
REQUEST_GUARD = 20.0  # seconds for a request that its own time-out ends
CHILD_GUARD = 900.0  # seconds for a child process of the suite


async def guarded(awaitable):
    """The result of `awaitable`, which must not hang: TimeoutError past REQUEST_GUARD."""
    return await asyncio.wait_for(awaitable, REQUEST_GUARD)


async def until(condition):
    """Returns once `condition()` holds, polled on the running loop (guarded like a request)."""

    async def poll():
        while not condition():
            await asyncio.sleep(0.001)

    await guarded(poll())


@pytest.fixture
def engine():
    return _internal


def layered(*layers, **kwargs):
    """Keyword arguments of a request drawing `layers` (pairs of type name and parameters)."""
    return {
        "plot_type": "LayeredPlot",
        "plot_params": {"layers": [{"layer_type": t, "layer_params": p} for t, p in layers]},
        **kwargs,
    }


# 32-bit float elements and the text a pick answer shows for each: the shortest digits that read
# back to the same f32, written without an exponent.
F32_TEXTS = [
    (1e20, "100000000000000000000"),
    (3e10, "30000000000"),
    (1e21, "1000000000000000000000"),
    (16777216.0, "16777216"),
    (16777217.0, "16777216"),  # not an f32: rounds to 2^24
    (0.1, "0.1"),
    (2.5, "2.5"),
    (3.0, "3"),
    (1e-7, "0.0000001"),
    (-1e20, "-100000000000000000000"),
    (3.4028234663852886e38, "340282350000000000000000000000000000000"),  # the largest f32
]
