"""GPU plotting engine: a plot described as layered parameters, rendered to pixels or SVG."""

from orvel_deded import _internal

__all__ = ["_internal"]
