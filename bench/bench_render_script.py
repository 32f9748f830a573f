"""Render to script in every code format, against json.dumps(indent=2) of the same request in
this run. Two kinds of request:
- a 1 M-value inline column (goal: every format within 3x);
- one TextLayer of many strings, ASCII and mixed (accents, CJK, emoji, quotes, backslashes,
  tabs, newlines), long (50 KB, which the R formats write as paste0() pieces) and short
  (4,000 bytes, which stay on one line) (goal: every format within 2x).
And, in the Python formats, the 1 M-value column beside one parameter nested as deeply as the
format takes, against the same request without it (goal: within 1.3x).
"""
from __future__ import annotations

import json
import random
import sys
import time

from orvel_deded import _internal

FORMATS = [
    "ExpressionRust", "ScriptRust", "ExpressionPython", "ScriptPython", "ExpressionR", "ScriptR",
    "ExpressionJs", "ScriptJs", "ExpressionJsx", "ScriptReact", "ScriptHtml", "ScriptHtmlReact",
    "Json", "ScriptBash",
]
VALUES = 1_000_000
REPEATS = 5
COLUMN_GOAL = 3.0
STRING_GOAL = 2.0
DEEP_GOAL = 1.3

ASCII = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 .,;:-_()"
MIXED = ASCII + "éèàüößçñ日本語の文字列ラベル中文标签Подпись😀🎉🧬\"\\\t\n"


def best_seconds(call) -> float:
    best = float("inf")
    for _ in range(REPEATS):
        start = time.perf_counter()
        call()
        best = min(best, time.perf_counter() - start)
    return best


def text_of_bytes(rng: random.Random, alphabet: str, size: int) -> str:
    """A random text of `alphabet` whose UTF-8 takes about `size` bytes."""
    chars = []
    taken = 0
    while taken < size:
        c = rng.choice(alphabet)
        chars.append(c)
        taken += len(c.encode())
    return "".join(chars)


def column_request(rng: random.Random) -> dict:
    column = {"dtype": "Float64", "values": [rng.random() for _ in range(VALUES)]}
    return {"layer_type": "PointLayer", "layer_params": {"position_x": column}}


def text_request(rng: random.Random, alphabet: str, count: int, size: int) -> dict:
    texts = [text_of_bytes(rng, alphabet, size) for _ in range(count)]
    positions = {"dtype": "Float32", "values": [0.5] * count}
    return {"layer_type": "TextLayer", "layer_params": {
        "position_x": positions, "position_y": positions, "text_vec": texts}}


def compare(name: str, layer: dict, goal: float) -> float:
    kwargs = {"width": 400, "height": 300, "plot_type": "LayeredPlot",
              "plot_params": {"layers": [layer]}}
    peer = best_seconds(lambda: json.dumps(kwargs, indent=2))
    print(f"-- {name}: json.dumps(indent=2) of the request {peer * 1e3:.0f} ms")
    worst = 0.0
    for code_format in FORMATS:
        ours = best_seconds(lambda: _internal.render_to_script_py(code_format=code_format,
                                                                   **kwargs))
        worst = max(worst, ours / peer)
        print(f"{code_format:>16}: {ours * 1e3:6.0f} ms, ratio to json.dumps {ours / peer:.2f}")
    print(f"worst ratio {worst:.2f} (goal: within {goal:g}x)", flush=True)
    return worst / goal


def deepest_parameter(code_format: str):
    """A value of lists that each hold an element before the nested one, as deep as the format
    writes."""
    deepest = None
    value = [1]
    while True:
        try:
            _internal.render_to_script_py(
                code_format=code_format, plot_type="LayeredPlot",
                plot_params={"layers": [{"layer_type": "PointLayer",
                                         "layer_params": {"deep": value}}]})
        except _internal.EngineFault:
            return deepest
        deepest = value
        value = [1, value]


def compare_deep(name: str, layer: dict, goal: float) -> float:
    print(f"-- {name}")
    worst = 0.0
    for code_format in ("ExpressionPython", "ScriptPython"):
        deep_layer = {**layer, "layer_params": {**layer["layer_params"],
                                                "deep": deepest_parameter(code_format)}}
        times = []
        for plot_layer in (layer, deep_layer):
            kwargs = {"width": 400, "height": 300, "plot_type": "LayeredPlot",
                      "plot_params": {"layers": [plot_layer]}}
            times.append(best_seconds(lambda: _internal.render_to_script_py(
                code_format=code_format, **kwargs)))
        worst = max(worst, times[1] / times[0])
        print(f"{code_format:>16}: {times[0] * 1e3:6.0f} ms without, {times[1] * 1e3:6.0f} ms "
              f"with it, ratio {times[1] / times[0]:.2f}")
    print(f"worst ratio {worst:.2f} (goal: within {goal:g}x)", flush=True)
    return worst / goal


if __name__ == "__main__":
    rng = random.Random(7)
    cases = [
        (f"{VALUES} inline values", column_request(rng), COLUMN_GOAL),
        ("200 ASCII strings of 50 KB", text_request(rng, ASCII, 200, 50_000), STRING_GOAL),
        ("2,500 ASCII strings of 4,000 bytes", text_request(rng, ASCII, 2500, 4000),
         STRING_GOAL),
        ("200 mixed strings of 50 KB", text_request(rng, MIXED, 200, 50_000), STRING_GOAL),
        ("2,500 mixed strings of 4,000 bytes", text_request(rng, MIXED, 2500, 4000),
         STRING_GOAL),
    ]
    column = cases[0][1]
    only = sys.argv[1:]
    missed = [name for name, layer, goal in cases
              if (not only or any(word in name for word in only))
              and compare(name, layer, goal) > 1.0]
    deep_name = f"{VALUES} inline values and one parameter nested as deeply as Python takes"
    if (not only or any(word in deep_name for word in only)) and compare_deep(
            deep_name, column, DEEP_GOAL) > 1.0:
        missed.append(deep_name)
    print("every goal met" if not missed else "goal missed: " + "; ".join(missed))
