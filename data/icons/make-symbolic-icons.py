#!/usr/bin/env python3
"""Writes the two symbolic status icons under hicolor/scalable/apps.

The figure is the one src/desktop/StatusIcon.cpp draws: on an 18 x 18 canvas (y up), a cylinder
of 1.3 wide strokes, the front halves of two rings clipped, and for the attention variant a disc
of radius 5 around (13.5, 4.5) cleared and a badge with an exclamation mark cut out of it.

GTK recolours a symbolic icon by overriding the *fill* of every path and ignores strokes, and
Qt's SVG renderer has neither masks nor clip paths, so every stroke here becomes the filled
outline of its exact offset curves, and the cleared disc becomes part of those outlines.
Run it after changing the figure; tests/desktop/StatusIconTest.cpp compares both files with
the drawn icon.
"""

import math
import pathlib

CANVAS = 18.0
HALF_WIDTH = 1.3 / 2
COLOUR = "#bebebe"
CLEAR_CENTRE = (13.5, 4.5)
CLEAR_RADIUS = 5.0
BADGE_RADIUS = 4.0
BADGE_HOLES = [(12.9, 3.9, 1.2, 3.4), (12.9, 1.9, 1.2, 1.2)]  # bar, dot (x, y, w, h)
TOLERANCE = 0.001  # largest distance of a written curve from the exact one, in points


def fmt(value):
    text = f"{value:.3f}".rstrip("0").rstrip(".")
    return "0" if text == "-0" else text


def pt(p):
    # SVG's y grows downwards.
    return f"{fmt(p[0])},{fmt(CANVAS - p[1])}"


class OffsetEllipse:
    """The curve at signed distance `side * HALF_WIDTH` from the ellipse inscribed in the
    rectangle (x, y, w, h), outward for side +1. Parameter t: angle of the ellipse point."""

    def __init__(self, rect, side):
        x, y, w, h = rect
        self.cx, self.cy, self.a, self.b = x + w / 2, y + h / 2, w / 2, h / 2
        self.d = side * HALF_WIDTH

    def point(self, t):
        a, b = self.a, self.b
        n = math.hypot(b * math.cos(t), a * math.sin(t))
        return (self.cx + a * math.cos(t) + self.d * b * math.cos(t) / n,
                self.cy + b * math.sin(t) + self.d * a * math.sin(t) / n)

    def derivative(self, t):
        # An offset curve runs parallel to its ellipse, faster by the factor 1 + d * curvature.
        a, b = self.a, self.b
        speed2 = (a * math.sin(t)) ** 2 + (b * math.cos(t)) ** 2
        factor = 1 + self.d * a * b / speed2 ** 1.5
        return (-a * math.sin(t) * factor, b * math.cos(t) * factor)

    def cubics(self, t0, t1):
        """Cubic Bezier segments (control points) following the curve from t0 to t1."""
        p0, p3 = self.point(t0), self.point(t1)
        d0, d1 = self.derivative(t0), self.derivative(t1)
        k = (t1 - t0) / 3
        p1 = (p0[0] + d0[0] * k, p0[1] + d0[1] * k)
        p2 = (p3[0] - d1[0] * k, p3[1] - d1[1] * k)
        worst = 0.0
        for i in range(1, 16):
            u = i / 16
            v = 1 - u
            bx = v**3 * p0[0] + 3 * v * v * u * p1[0] + 3 * v * u * u * p2[0] + u**3 * p3[0]
            by = v**3 * p0[1] + 3 * v * v * u * p1[1] + 3 * v * u * u * p2[1] + u**3 * p3[1]
            ex, ey = self.point(t0 + u * (t1 - t0))
            worst = max(worst, math.hypot(bx - ex, by - ey))
        if worst > TOLERANCE:
            mid = (t0 + t1) / 2
            return self.cubics(t0, mid) + self.cubics(mid, t1)
        return [(p1, p2, p3)]

    def path(self, t0, t1):
        return " ".join(f"C{pt(p1)} {pt(p2)} {pt(p3)}" for p1, p2, p3 in self.cubics(t0, t1))


def in_clear_disc(p):
    return math.dist(p, CLEAR_CENTRE) < CLEAR_RADIUS


def entry_into_clear_disc(curve, t0, t1):
    """The parameter where the curve, outside the disc at t0 and inside from there to t1, enters it."""
    samples = [t0 + (t1 - t0) * i / 2000 for i in range(2001)]
    inside = [in_clear_disc(curve.point(t)) for t in samples]
    first = inside.index(True)
    assert not inside[0] and all(inside[first:]), "the curve must cross the disc's edge once"
    lo, hi = samples[first - 1], samples[first]
    for _ in range(60):
        mid = (lo + hi) / 2
        lo, hi = (lo, mid) if in_clear_disc(curve.point(mid)) else (mid, hi)
    return hi


def clear_arc(frm, to):
    """The short arc of the cleared disc's edge from `frm` to `to`, as an SVG arc command."""
    cx, cy = CLEAR_CENTRE
    # Angles in SVG's coordinates (y down), where a positive sweep runs with growing angle.
    a0 = math.atan2(-(frm[1] - cy), frm[0] - cx)
    a1 = math.atan2(-(to[1] - cy), to[0] - cx)
    delta = (a1 - a0 + math.pi) % (2 * math.pi) - math.pi
    r = fmt(CLEAR_RADIUS)
    return f"A{r},{r} 0 0 {1 if delta > 0 else 0} {pt(to)}"


def ellipse_path(rect, side):
    curve = OffsetEllipse(rect, side)
    return f"M{pt(curve.point(0))} {curve.path(0, math.pi)} {curve.path(math.pi, 2 * math.pi)} Z"


def ring(rect):
    """The stroke of a whole ellipse: the band between its two offset curves."""
    return ellipse_path(rect, +1) + " " + ellipse_path(rect, -1), "evenodd"


def front_half(rect, clear):
    """The stroke of the ellipse clipped to below its middle height (the front half of a ring).

    Clipped at the middle height, the band ends where both offset curves meet that height,
    since the ellipse's normal is horizontal there. With `clear`, the part within the cleared
    disc is cut away; the band must then run into the disc towards its right end."""
    outer, inner = OffsetEllipse(rect, +1), OffsetEllipse(rect, -1)
    start, end = math.pi, 2 * math.pi
    if not clear:
        return (f"M{pt(outer.point(start))} {outer.path(start, end)} L{pt(inner.point(end))} "
                f"{inner.path(end, start)} Z"), "nonzero"
    t_outer = entry_into_clear_disc(outer, start, end)
    t_inner = entry_into_clear_disc(inner, start, end)
    return (f"M{pt(outer.point(start))} {outer.path(start, t_outer)} "
            f"{clear_arc(outer.point(t_outer), inner.point(t_inner))} "
            f"{inner.path(t_inner, start)} Z"), "nonzero"


def side_line(x, y_bottom, y_top, clear):
    left, right = x - HALF_WIDTH, x + HALF_WIDTH
    if not clear:
        return (f"M{pt((left, y_top))} L{pt((right, y_top))} L{pt((right, y_bottom))} "
                f"L{pt((left, y_bottom))} Z"), "nonzero"
    # The disc takes the whole lower part of the line: end it on the disc's upper edge.
    cx, cy = CLEAR_CENTRE

    def edge(px):
        return (px, cy + math.sqrt(CLEAR_RADIUS**2 - (px - cx) ** 2))

    assert in_clear_disc((left, y_bottom)) and in_clear_disc((right, y_bottom))
    return (f"M{pt((left, y_top))} L{pt((right, y_top))} L{pt(edge(right))} "
            f"{clear_arc(edge(right), edge(left))} Z"), "nonzero"


def badge():
    cx, cy = CLEAR_CENTRE
    r = fmt(BADGE_RADIUS)
    disc = (f"M{pt((cx - BADGE_RADIUS, cy))} A{r},{r} 0 1 0 {pt((cx + BADGE_RADIUS, cy))} "
            f"A{r},{r} 0 1 0 {pt((cx - BADGE_RADIUS, cy))} Z")
    holes = " ".join(f"M{pt((x, y))} L{pt((x + w, y))} L{pt((x + w, y + h))} L{pt((x, y + h))} Z"
                     for x, y, w, h in BADGE_HOLES)
    return disc + " " + holes, "evenodd"


def figure(with_badge):
    # Each piece is a path of its own: pieces overlap where the lines meet the rings, and in
    # one even-odd path those overlaps would become holes.
    pieces = [
        ("top", ring((3, 12, 11, 4))),
        ("left side", side_line(3, 4, 14, False)),
        ("right side", side_line(14, 4, 14, with_badge)),
        ("middle ring, front half", front_half((3, 7, 11, 4), with_badge)),
        ("bottom ring, front half", front_half((3, 2, 11, 4), with_badge)),
    ]
    if with_badge:
        pieces.append(("badge with the exclamation mark cut out", badge()))
    lines = [
        '<?xml version="1.0" encoding="UTF-8"?>',
        '<!-- Written by make-symbolic-icons.py; change that script, not this file. -->',
        '<svg xmlns="http://www.w3.org/2000/svg" width="18" height="18" viewBox="0 0 18 18">',
    ]
    for name, (data, rule) in pieces:
        lines.append(f"  <!-- {name} -->")
        lines.append(f'  <path fill="{COLOUR}" fill-rule="{rule}" d="{data}"/>')
    lines.append("</svg>")
    return "\n".join(lines) + "\n"


def main():
    folder = pathlib.Path(__file__).resolve().parent / "hicolor" / "scalable" / "apps"
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "de.vendaro.Backup-symbolic.svg").write_text(figure(False))
    (folder / "de.vendaro.Backup-attention-symbolic.svg").write_text(figure(True))


if __name__ == "__main__":
    main()
