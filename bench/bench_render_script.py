"""Render to script of a request holding a 1 M-value inline column, in every code format,
against json.dumps(indent=2) of the same request in this run. Goal: within 3x."""
from __future__ import annotations

import json
import random
import time

from orvel_deded import _internal

FORMATS = [
    "ExpressionRust", "ScriptRust", "ExpressionPython", "ScriptPython", "ExpressionR", "ScriptR",
    "ExpressionJs", "ScriptJs", "ExpressionJsx", "ScriptReact", "ScriptHtml", "ScriptHtmlReact",
    "Json", "ScriptBash",
]
VALUES = 1_000_000
REPEATS = 3


def best_seconds(call) -> float:
    best = float("inf")
    for _ in range(REPEATS):
        start = time.perf_counter()
        call()
        best = min(best, time.perf_counter() - start)
    return best


if __name__ == "__main__":
    rng = random.Random(7)
    column = {"dtype": "Float64", "values": [rng.random() for _ in range(VALUES)]}
    kwargs = {
        "width": 400, "height": 300, "plot_type": "LayeredPlot",
        "plot_params": {"layers": [{"layer_type": "PointLayer", "layer_params": {
            "position_x": column}}]},
    }
    peer = best_seconds(lambda: json.dumps(kwargs, indent=2))
    print(f"json.dumps(indent=2) of the request ({VALUES} values): {peer * 1e3:.0f} ms")
    worst = 0.0
    for code_format in FORMATS:
        ours = best_seconds(lambda: _internal.render_to_script_py(code_format=code_format,
                                                                   **kwargs))
        worst = max(worst, ours / peer)
        print(f"{code_format:>16}: {ours * 1e3:6.0f} ms, ratio to json.dumps {ours / peer:.2f}")
    print(f"worst ratio {worst:.2f} (goal: within 3x)")
