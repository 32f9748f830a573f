"""How deeply the Python formats may nest a value: every output compiled by CPython 3.11, 3.12
and 3.13.

CPython's tokenizer holds 200 open brackets, but its parser counts the rules it is inside and
stops at a fixed count ("Parser stack overflowed"), so how deep a value may go depends on what
each level holds beside the nested value. This script writes values of every shape the Python
formats produce, at every depth from --from to 200 brackets (the call's parentheses are the
first), and compiles each output with every interpreter given; it prints, for each format, the
deepest bracket count at which every output compiled on all of them.

Shapes swept:
- every level alike: a list or a dict holding the nested value alone, first with an element
  after it, after one element, between two, or after several; each kind of element the writers
  write before it (integers, negative, large and non-finite numbers, strings, None, booleans,
  lists and dicts, flat, empty and nested);
- each kind of innermost value (scalars, empty and flat containers);
- runs of k levels holding elements, innermost or outermost, the rest bare, for every k (every
  seventh without --every-run): the parser finds some of these costlier than a chain of
  heavy levels alone;
- mixed chains: one shape on the outermost levels and another on the rest, lists and dicts
  alternating, and random chains of every shape or of bare levels with heavy ones among them;
- the nested layer first among the layers, or after others.

Run it against a build of the module (installed, or PYTHONPATH=python after an in-place build):
    python3 scripts/sweep_python_nesting.py --python 3.11 --python 3.12 --python 3.13
A --python that is not a path is looked up with pyenv (`pyenv prefix`). The engine refuses what
lies past its own limits (kExpressionPythonDeepest and kScriptPythonDeepest in
core/src/render_script/templates.cpp); to measure past them, build it with both set to 200, the
tokenizer's limit. Refused outputs are counted, not compiled. With --every-run the sweep writes
about 240,000 outputs (an hour on two processors).
"""
from __future__ import annotations

import argparse
import json
import random
import struct
import subprocess
import sys
from pathlib import Path

from orvel_deded import _internal

FORMATS = ("ExpressionPython", "ScriptPython")
# The brackets around a layer's parameters: the call, plot_params, layers and the layer.
PREFIX_BRACKETS = 4

# Every kind of element the writers write beside the nested value (non-finite numbers are
# written as None).
ELEMENTS = {
    "int": 1,
    "zero": 0,
    "negative_int": -1,
    "big_int": -(2 ** 63),
    "float": 1.5,
    "negative_float": -1.5,
    "exponent": -1.7976931348623157e308,
    "small_exponent": -5e-324,
    "nan": float("nan"),
    "inf": float("-inf"),
    "string": "s",
    "empty_string": "",
    "escaped_string": 'é"\\\n\t\x01',
    "none": None,
    "true": True,
    "false": False,
    "list": [1],
    "empty_list": [],
    "negative_list": [-1.5],
    "dict": {"k": 1},
    "empty_dict": {},
    "negative_dict": {"k": -1.5},
    "nested_list": [[[-1]]],
    "nested_dict": {"k": {"k": [-1]}},
}
# The innermost value of a chain.
LEAVES = {name: ELEMENTS[name] for name in (
    "int", "negative_int", "negative_float", "exponent", "nan", "string", "escaped_string",
    "none", "true", "list", "empty_list", "negative_list", "dict", "empty_dict",
    "negative_dict")}
SEVERAL = [1, "s", None, [2], {"b": -3}]


def positions(element):
    """Where the nested value sits in a level: (elements before it, elements after it)."""
    return {
        "after_one": ([element], []),
        "first_then_one": ([], [element]),
        "between": ([element], [element]),
        "after_three": ([element] * 3, []),
    }


# A level: (kind, elements before the nested value, elements after it).
def level_shapes() -> dict:
    shapes = {}
    for kind in ("list", "dict"):
        shapes[f"{kind}_alone"] = (kind, [], [])
        shapes[f"{kind}_after_several"] = (kind, SEVERAL, [])
        shapes[f"{kind}_between_several"] = (kind, SEVERAL, SEVERAL)
        for element_name, element in ELEMENTS.items():
            for position, (before, after) in positions(element).items():
                shapes[f"{kind}_{position}_{element_name}"] = (kind, before, after)
    return shapes


LEVEL_SHAPES = level_shapes()


def wrap(level, inner):
    kind, before, after = level
    if kind == "list":
        return [*before, inner, *after]
    members = {f"b{i}": e for i, e in enumerate(before)}
    members["k"] = inner
    members.update({f"a{i}": e for i, e in enumerate(after)})
    return members


def nesting(value) -> int:
    if isinstance(value, list):
        return 1 + max((nesting(v) for v in value), default=0)
    if isinstance(value, dict):
        return 1 + max((nesting(v) for v in value.values()), default=0)
    return 0


def chain(levels_of, count: int, leaf):
    """`levels_of(i, count)` is the shape of level i of `count`, 0 the outermost."""
    value = leaf
    for i in reversed(range(count)):
        value = wrap(levels_of(i, count), value)
    return value


def at_depth(levels_of, leaf, brackets: int):
    """The chain whose deepest value sits in `brackets` brackets, or None where none does."""
    target = brackets - PREFIX_BRACKETS
    count = max(target - nesting(leaf) - 3, 0)
    while True:
        value = chain(levels_of, count, leaf)
        depth = nesting(value)
        if depth == target:
            return value
        if depth > target:
            return None
        count += 1


def request(value, layers_before: int) -> dict:
    others = [{"layer_type": "PointLayer", "layer_params": {"a": 1}}] * layers_before
    layer = {"layer_type": "PointLayer", "layer_params": value}
    return {"width": 1, "height": 1, "plot_type": "LayeredPlot",
            "plot_params": {"layers": [*others, layer]}}


def uniform(shape):
    return lambda i, count: shape


# Levels that hold more than the nested value, for the chains that mix them with bare levels.
HEAVY = [f"{kind}_after_one_{element}" for kind in ("list", "dict")
         for element in ("int", "negative_float", "string", "none", "true", "list", "dict",
                         "nested_list")]
HEAVY += [f"{kind}_{shape}" for kind in ("list", "dict")
          for shape in ("after_several", "between_int", "first_then_one_int")]


def cases(rng: random.Random, full_runs: bool):
    """(name, levels_of, leaf, layers before the nested one)."""
    shapes = list(LEVEL_SHAPES.items())
    for name, shape in shapes:
        yield name, uniform(shape), ELEMENTS["int"], 0
    for leaf_name, leaf in LEAVES.items():
        for name in ("list_alone", "dict_alone", "list_after_one_int", "dict_after_one_int",
                     "list_after_several", "dict_between_several",
                     "list_after_one_nested_list", "dict_after_three_negative_dict"):
            yield f"{name}/leaf_{leaf_name}", uniform(LEVEL_SHAPES[name]), leaf, 0
    # A run of k heavy levels, innermost or outermost, the others bare lists or dicts: how much
    # a level costs the parser depends on the levels around it, so every k is written (every
    # seventh without --every-run).
    for heavy in HEAVY:
        shape = LEVEL_SHAPES[heavy]
        bare = LEVEL_SHAPES[heavy.split("_")[0] + "_alone"]
        for leaf_name in ("int", "list"):
            for k in range(0, 200, 1 if full_runs else 7):
                yield (f"{heavy}*{k}_innermost/leaf_{leaf_name}",
                       lambda i, count, s=shape, b=bare, k=k: s if i >= count - k else b,
                       ELEMENTS[leaf_name], 0)
                yield (f"{heavy}*{k}_outermost/leaf_{leaf_name}",
                       lambda i, count, s=shape, b=bare, k=k: s if i < k else b,
                       ELEMENTS[leaf_name], 0)
    pairs = ["list_after_several", "dict_after_several", "list_between_several",
             "list_after_one_negative_float", "dict_after_one_nested_dict",
             "list_after_three_string", "list_first_then_one_int", "list_alone", "dict_alone"]
    for outer in pairs:
        for inner in pairs:
            if outer == inner:
                continue
            for split in (1, 8, 60, 120, 180):
                yield (f"{outer}*{split}+{inner}",
                       lambda i, count, o=LEVEL_SHAPES[outer], n=LEVEL_SHAPES[inner], k=split:
                       o if i < k else n, ELEMENTS["negative_float"], 0)
    for first, second in (("list_after_one_int", "dict_after_one_int"),
                          ("list_alone", "dict_alone"),
                          ("list_after_several", "dict_between_several")):
        yield (f"alternating_{first}_{second}",
               lambda i, count, a=LEVEL_SHAPES[first], b=LEVEL_SHAPES[second]: a if i % 2 else b,
               ELEMENTS["string"], 0)
    for layers_before in (1, 3):
        for name in ("list_alone", "list_after_several", "dict_after_one_nested_dict"):
            yield (f"{name}/after_{layers_before}_layers", uniform(LEVEL_SHAPES[name]),
                   ELEMENTS["negative_float"], layers_before)
    # Random chains: each level a shape drawn from all of them, or bare with heavy levels
    # scattered among them.
    leaves = list(LEAVES.values())
    for n in range(1000):
        picks = [shapes[rng.randrange(len(shapes))][1] for _ in range(200)]
        yield (f"random_{n}", lambda i, count, p=picks: p[i], leaves[rng.randrange(len(leaves))],
               0)
    for n in range(1000):
        share = rng.random()
        kind = rng.choice(("list", "dict"))
        picks = [LEVEL_SHAPES[rng.choice(HEAVY)] if rng.random() < share
                 else LEVEL_SHAPES[f"{kind}_alone"] for _ in range(200)]
        yield (f"random_sparse_{n}", lambda i, count, p=picks: p[i],
               leaves[rng.randrange(len(leaves))], 0)


COMPILER = r"""
import struct, sys
read, write = sys.stdin.buffer, sys.stdout
while True:
    head = read.read(4)
    if not head:
        break
    text = read.read(struct.unpack('<I', head)[0]).decode('utf-8')
    try:
        compile(text, 'render.py', 'exec')
        write.write('ok\n')
    except BaseException as e:
        write.write(type(e).__name__ + ': ' + str(e).replace('\n', ' ') + '\n')
    write.flush()
"""


def interpreter(name: str) -> str:
    if "/" in name:
        return name
    prefix = subprocess.run(["pyenv", "prefix", name], capture_output=True, text=True,
                            check=True).stdout.strip()
    return str(Path(prefix) / "bin" / "python3")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--python", action="append", required=True,
                        help="an interpreter to compile with (repeat)")
    parser.add_argument("--from", dest="start", type=int, default=195,
                        help="the shallowest bracket count written (default 195)")
    parser.add_argument("--every-run", action="store_true",
                        help="write runs of heavy levels of every length, not every seventh")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--json", type=Path, help="also write every result here")
    args = parser.parse_args()

    compilers = []
    for name in args.python:
        program = interpreter(name)
        version = subprocess.run([program, "-c", "import sys; print(sys.version.split()[0])"],
                                 capture_output=True, text=True, check=True).stdout.strip()
        child = subprocess.Popen([program, "-c", COMPILER], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, text=False)
        compilers.append((version, child))
    print("compiling with", ", ".join(v for v, _ in compilers), flush=True)

    # (format, case) -> {brackets: failures}
    results: dict = {}
    written = 0
    refused: dict = {}  # format -> the fewest brackets refused
    for name, levels_of, leaf, layers_before in cases(random.Random(args.seed), args.every_run):
        for brackets in range(args.start, 201):
            value = at_depth(levels_of, leaf, brackets)
            if value is None:
                continue
            for code_format in FORMATS:
                try:
                    text = _internal.render_to_script_py(code_format=code_format,
                                                         **request(value, layers_before))
                except _internal.EngineFault:
                    refused[code_format] = min(refused.get(code_format, 201), brackets)
                    continue
                data = text.encode("utf-8")
                for _, child in compilers:
                    child.stdin.write(struct.pack("<I", len(data)) + data)
                    child.stdin.flush()
                failures = []
                for version, child in compilers:
                    answer = child.stdout.readline().decode().strip()
                    if answer != "ok":
                        failures.append(f"{version}: {answer}")
                results.setdefault((code_format, name), {})[brackets] = failures
                written += 1
                if written % 10000 == 0:
                    print(f"  {written} outputs", flush=True)
    for _, child in compilers:
        child.stdin.close()
        child.wait()

    print(f"{written} outputs, each compiled by {len(compilers)} interpreters")
    for code_format in FORMATS:
        deepest_all = 200
        shallowest_failure = None
        for (fmt, name), by_depth in results.items():
            if fmt != code_format:
                continue
            failing = sorted(b for b, f in by_depth.items() if f)
            if failing:
                deepest_all = min(deepest_all, failing[0] - 1)
                if shallowest_failure is None or failing[0] < shallowest_failure[0]:
                    shallowest_failure = (failing[0], name, by_depth[failing[0]])
            # A depth that compiles below a failing one would make the limit unsafe to state.
            passing_above = [b for b, f in by_depth.items() if not f and failing and b > failing[0]]
            if passing_above:
                print(f"  note: {code_format} {name} compiles at {passing_above} above a failure "
                      f"at {failing[0]}")
        if code_format in refused and refused[code_format] <= deepest_all:
            deepest_all = refused[code_format] - 1
            print(f"{code_format}: every output compiles up to {deepest_all} brackets, where the "
                  "engine's own limit stops it (deeper ones were refused, not compiled)")
        else:
            print(f"{code_format}: every output compiles up to {deepest_all} brackets")
        if shallowest_failure:
            print(f"  shallowest failure: {shallowest_failure[0]} brackets, {shallowest_failure[1]}:"
                  f" {shallowest_failure[2]}")
    if args.json:
        args.json.write_text(json.dumps(
            [{"format": f, "case": n, "failures": {str(b): x for b, x in d.items() if x}}
             for (f, n), d in results.items()], indent=1))


if __name__ == "__main__":
    sys.exit(main())
