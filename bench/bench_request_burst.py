"""A burst of requests: 500 small raster requests (400x300, two points) started all at once,
against the same 500 made 8 at a time, in one run. Each way runs in a fresh child process, so
that its peak resident memory (VmHWM) is its own.

Goals, reported and not asserted: the burst's peak RSS at most 600 MiB; its time at most 1.25x
that of 8 at a time; every status 0.
"""
from __future__ import annotations

import subprocess
import sys

N = 500

CHILD = """
import asyncio, sys, time
from orvel_deded import _internal

def f32(v):
    return {"dtype": "Float32", "values": v}

REQUEST = dict(width=400, height=300, plot_type="LayeredPlot", plot_params={"layers": [
    {"layer_type": "PointLayer", "layer_params": {
        "position_x": f32([0.25, 0.75]), "position_y": f32([0.25, 0.75])}}]})

async def all_at_once(n):
    return await asyncio.gather(*[_internal.render_py(**REQUEST) for _ in range(n)])

async def eight_at_a_time(n):
    out = []
    for start in range(0, n, 8):
        out += await asyncio.gather(
            *[_internal.render_py(**REQUEST) for _ in range(min(8, n - start))])
    return out

async def main(how, n):
    await _internal.render_py(**REQUEST)  # the driver loaded once, as in a warm server
    began = time.perf_counter()
    outputs = await (all_at_once(n) if how == "burst" else eight_at_a_time(n))
    elapsed = time.perf_counter() - began
    statuses = {out[-1] for out in outputs}
    with open("/proc/self/status") as status:
        peak = next(int(l.split()[1]) for l in status if l.startswith("VmHWM:")) / 1024
    print(f"{elapsed:.3f} {peak:.0f} {sorted(statuses)}")

asyncio.run(main(sys.argv[1], int(sys.argv[2])))
"""


def run(how: str) -> tuple[float, float, str]:
    out = subprocess.run([sys.executable, "-c", CHILD, how, str(N)], capture_output=True,
                         text=True, check=True).stdout.split(maxsplit=2)
    return float(out[0]), float(out[1]), out[2].strip()


if __name__ == "__main__":
    eight_time, eight_peak, eight_status = run("eight")
    burst_time, burst_peak, burst_status = run("burst")
    print(f"{N} requests 8 at a time: {eight_time:.2f} s, peak RSS {eight_peak:.0f} MiB, "
          f"statuses {eight_status}")
    print(f"{N} requests all at once: {burst_time:.2f} s, peak RSS {burst_peak:.0f} MiB "
          f"(goal <= 600 MiB), statuses {burst_status} (goal [0])")
    print(f"burst time / 8-at-a-time time: {burst_time / eight_time:.2f} (goal <= 1.25)")
