"""Linear and band axes: tick placement, labels and the sub-layers they are drawn with."""

import numpy as np
import pytest

from orvel_deded import _internal
from conftest import layered
from svg_shapes import groups, lines, texts

W, H = 400, 300
MARGINS = {"margin_left": 40, "margin_right": 10, "margin_top": 20, "margin_bottom": 30}


def request(*layers, **kw):
    return layered(*layers, width=W, height=H, **{**MARGINS, **kw})


async def svg_of(kwargs):
    out = await _internal.render_py(format="Vector", **kwargs)
    assert out[-1] == 0
    return out[:-1].decode()


def approx_segments(got, want):
    assert len(got) == len(want)
    for g, w in zip(got, want):
        assert g == pytest.approx(w, abs=1e-3)


LABELS_0_1 = ["0", "0.10", "0.20", "0.30", "0.40", "0.50", "0.60", "0.70", "0.80", "0.90", "1"]


def placement(position):
    """(axis line, tick marks, anchors, alignment, rotation) in canvas pixels, y up, for the
    ticks 0, 0.1, ..., 1 of an axis on [0, 1] in the 400 x 300 view with margins 40/10/20/30."""
    xs = [40 + 35 * i for i in range(11)]
    ys = [30 + 25 * i for i in range(11)]
    if position == "Top":
        return ((40, 280, 390, 280), [(x, 280, x, 286) for x in xs], [(x, 289) for x in xs],
                "start", "-90")
    if position == "Right":
        return ((390, 30, 390, 280), [(390, y, 396, y) for y in ys], [(399, y) for y in ys],
                "start", "0")
    if position == "Bottom":
        return ((40, 30, 390, 30), [(x, 30, x, 24) for x in xs], [(x, 21) for x in xs],
                "start", "90")
    return ((40, 30, 40, 280), [(40, y, 34, y) for y in ys], [(31, y) for y in ys], "end", "0")


def flip(segment):
    """Canvas pixels (y up) to SVG coordinates (y down)."""
    x1, y1, x2, y2 = segment
    return (x1, H - y1, x2, H - y2)


@pytest.mark.parametrize("position", ["Top", "Right", "Bottom", "Left"])
async def test_linear_axis_places_line_ticks_and_labels(position):
    params = {"layer_id": "ax", "position": position, "domain": [0, 1]}
    line_group, text_group = groups(await svg_of(request(("AxisLinearLayer", params))))
    axis_line, ticks, anchors, align, rotation = placement(position)
    approx_segments(lines(line_group), [flip(axis_line)] + [flip(t) for t in ticks])
    labels = texts(text_group)
    assert [t.text for t in labels] == LABELS_0_1
    for t, (x, y) in zip(labels, anchors):
        assert (float(t.attrib["x"]), float(t.attrib["y"])) == pytest.approx((x, H - y), abs=1e-3)
        assert t.attrib["text-anchor"] == align
        assert t.attrib["dominant-baseline"] == "middle"
        assert t.attrib["font-size"] == "12"
        assert t.attrib["transform"].startswith(f"rotate({rotation} ")


@pytest.mark.parametrize(
    "params",
    [{"domain": [3, 3]}, {"domain": [0, 1], "tick_values": []}],
)
async def test_linear_axis_without_ticks_draws_only_its_line(params):
    found = groups(await svg_of(request(("AxisLinearLayer", {"position": "Left", **params}))))
    assert len(found) == 1
    approx_segments(lines(found[0]), [flip((40, 30, 40, 280))])


async def test_linear_axis_labels_and_tick_values():
    cases = [
        # given ticks, drawn where the scale puts them (outside the domain too), labelled by
        # index and then by value
        ({"domain": [0, 10], "tick_values": [5, 20, -10], "tick_labels": ["five"]},
         [215, 740, -310], ["five", "20", "-10"]),
        # labels without tick values name the generated ticks; extra labels are ignored
        ({"domain": [0, 1], "tick_values": [0, 1], "tick_labels": ["lo", "hi", "extra"]},
         [40, 390], ["lo", "hi"]),
        # a reversed domain runs from its start, placed at the range's start
        ({"domain": [10, 0]}, [40 + 35 * i for i in range(11)],
         [str(10 - i) for i in range(11)]),
        # a degenerate domain puts every given tick in the middle
        ({"domain": [2, 2], "tick_values": [1, 2, 3]}, [215, 215, 215], ["1", "2", "3"]),
        ({"domain": [0, 0.02]}, [40 + 35 * i for i in range(11)],
         ["0", "0.002", "0.004", "0.006", "0.008", "0.010", "0.012", "0.014", "0.016", "0.018",
          "0.020"]),
        ({"tick_values": [-0.0, 0.0005, 9.999e6, 3 - 1e-11]}, None,
         ["0", "5.00e-4", "1.00e7", "3.00"]),
    ]
    for params, xs, labels in cases:
        layer = {"position": "Bottom", **params}
        line_group, text_group = groups(await svg_of(request(("AxisLinearLayer", layer))))
        found = texts(text_group)
        assert [t.text for t in found] == labels, params
        if xs is not None:
            assert [float(t.attrib["x"]) for t in found] == pytest.approx(xs, abs=1e-3), params
            assert [seg[0] for seg in lines(line_group)[1:]] == pytest.approx(xs, abs=1e-3)


async def test_linear_axis_follows_the_visible_range_without_domain():
    # No camera, Ignore: the visible x range is 0 to 1; a camera zooming 2x about the centre
    # shows 0.25 .. 0.75.
    camera = [2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1]
    for extra, first, last in [({}, "0", "1"), ({"camera_view": camera}, "0.25", "0.75")]:
        kwargs = request(("AxisLinearLayer", {"position": "Bottom"}), aspect_ratio_mode="Ignore",
                         **extra)
        _, text_group = groups(await svg_of(kwargs))
        found = [t.text for t in texts(text_group)]
        assert (found[0], found[-1]) == (first, last)


def camera_for(x0, x1):
    s = 1 / (x1 - x0)
    return [s, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, -(2 * x0 - 1) * s - 1, 0, 0, 1]


@pytest.mark.parametrize("x0, x1, first, last", [
    (0, 50, "0", "50"), (0.1, 0.7, "0.10", "0.70"), (0.3, 0.7, "0.30", "0.70"),
    (0, 1e-6, "0", "1.00e-6"), (2e-6, 2.3e-6, "2.00e-6", "2.30e-6")])
async def test_linear_axis_keeps_round_ends_of_a_camera_range(x0, x1, first, last):
    # The camera's range is exact only in its own digits: each end lies on a tick value.
    kwargs = request(("AxisLinearLayer", {"position": "Bottom"}), aspect_ratio_mode="Ignore",
                     camera_view=camera_for(x0, x1))
    _, text_group = groups(await svg_of(kwargs))
    found = [t.text for t in texts(text_group)]
    assert (found[0], found[-1]) == (first, last)


async def test_linear_axis_raster_draws_the_line_and_ticks():
    params = {"position": "Left", "domain": [0, 1], "tick_values": [0.5]}
    out = await _internal.render_py(**request(("AxisLinearLayer", params)))
    assert out[-1] == 0
    img = np.frombuffer(out[:-1], np.uint8).reshape(H, W, 4)
    # the axis line at x = 40 from y 30 to 280 (rows 20 to 270 from the top)
    assert img[150, 39:41, 3].max() > 100
    # the tick at y = 155 (row 145) reaching 6 px left
    assert img[144:146, 35, 3].max() > 100
    # nothing inside the plot area
    assert img[100:200, 60:380, 3].max() == 0


async def test_linear_axis_rejects_unreadable_params():
    cases = [
        ({"position": "Middle"}, "unknown variant `Middle`"),
        ({"domain": [0, 1, 2]}, "invalid length"),
        (["", "Top", None, None, False, None, "extra"], "invalid length 7"),
    ]
    for params, fragment in cases:
        with pytest.raises(Exception, match="called `Result::unwrap\\(\\)` on an `Err` value") as e:
            await _internal.render_py(**request(("AxisLinearLayer", params)))
        assert fragment in str(e.value), (params, str(e.value))


# ----- Band axis -----


async def test_band_axis_ticks_sit_at_band_centres():
    cases = [
        (["a", "b", "c"], [90, 190, 290]),
        # a repeated name keeps each of its bands
        (["a", "b", "a"], [90, 190, 290]),
        (["only"], [190]),
        # names are drawn verbatim
        (["", "1e3"], [115, 265]),
    ]
    for names, xs in cases:
        kwargs = layered(("AxisBandLayer", {"layer_id": "b", "domain": names}),
                         width=350, height=H, **MARGINS)
        line_group, text_group = groups(await svg_of(kwargs))
        tick_lines = lines(line_group)[1:]
        approx_segments(tick_lines, [flip((x, 30, x, 24)) for x in xs])
        found = texts(text_group)
        assert [t.text or "" for t in found] == names
        assert [float(t.attrib["x"]) for t in found] == pytest.approx(xs)
        assert all(float(t.attrib["y"]) == pytest.approx(H - 21) for t in found)


async def test_band_axis_without_names_draws_only_its_line():
    for params in [{"position": "Left"}, {"position": "Left", "domain": []}]:
        found = groups(await svg_of(request(("AxisBandLayer", params))))
        assert len(found) == 1
        approx_segments(lines(found[0]), [flip((40, 30, 40, 280))])


async def test_band_axis_rejects_unreadable_params():
    for params, fragment in [({"domain": "abc"}, "invalid type"),
                             (["", "Top", [], None], "invalid length 4")]:
        with pytest.raises(Exception, match="called `Result::unwrap\\(\\)`") as e:
            await _internal.render_py(**request(("AxisBandLayer", params)))
        assert fragment in str(e.value)
