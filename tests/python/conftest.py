import logging

# The engine caches each logger's enabled levels on first use: enable the engine's loggers
# before anything logs.
logging.getLogger("orvel_core").setLevel(logging.DEBUG)

import pytest  # noqa: E402

from orvel_deded import _internal  # noqa: E402

EMPTY_PLOT = {"plot_type": "LayeredPlot", "plot_params": {"layers": []}}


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
