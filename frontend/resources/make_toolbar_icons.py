#!/usr/bin/env python3
"""Draws the toolbar's icons (open, save, search, replace, filter, formulas)
as 32 x 32 and 48 x 48 PNG files next to this script. The shapes are defined
on a 32-unit canvas and sampled 4 x 4 per pixel for smooth edges."""

import math
import os
import struct
import zlib

INK = (40, 72, 120)
ACCENT = (226, 140, 60)


def inside_rect(x, y, x0, y0, x1, y1):
    return x0 <= x <= x1 and y0 <= y <= y1


def near_segment(x, y, ax, ay, bx, by, half):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(x - (ax + t * dx), y - (ay + t * dy)) <= half


def on_ring(x, y, cx, cy, r, half):
    return abs(math.hypot(x - cx, y - cy) - r) <= half


# Each shape answers the colour at a point of the 32-unit canvas, or None.
def icon_open(x, y):
    if inside_rect(x, y, 4, 8, 14, 12) or inside_rect(x, y, 4, 11, 28, 26):
        if inside_rect(x, y, 6, 14, 26, 24):
            return ACCENT
        return INK
    return None


def icon_save(x, y):
    if inside_rect(x, y, 5, 5, 27, 27):
        if inside_rect(x, y, 10, 5, 22, 12):
            return (230, 230, 230)
        if inside_rect(x, y, 9, 17, 23, 27):
            return (250, 250, 250)
        return INK
    return None


def icon_search(x, y):
    if on_ring(x, y, 13, 13, 7.5, 1.8) or near_segment(x, y, 19, 19, 27, 27, 2.2):
        return INK
    return None


def icon_replace(x, y):
    if near_segment(x, y, 6, 11, 24, 11, 1.5) or near_segment(x, y, 24, 11, 19, 6, 1.5) \
            or near_segment(x, y, 24, 11, 19, 16, 1.5):
        return INK
    if near_segment(x, y, 26, 21, 8, 21, 1.5) or near_segment(x, y, 8, 21, 13, 16, 1.5) \
            or near_segment(x, y, 8, 21, 13, 26, 1.5):
        return ACCENT
    return None


def icon_filter(x, y):
    if 6 <= y <= 16:
        half = 11 - (y - 6) * 0.8
        if abs(x - 16) <= half:
            return INK
    if inside_rect(x, y, 14, 16, 18, 27):
        return INK
    return None


def icon_formulas(x, y):
    # A summation sign.
    if near_segment(x, y, 8, 6, 24, 6, 1.6) or near_segment(x, y, 8, 26, 24, 26, 1.6) \
            or near_segment(x, y, 8, 6, 17, 16, 1.6) or near_segment(x, y, 17, 16, 8, 26, 1.6):
        return INK
    if near_segment(x, y, 24, 6, 24, 9, 1.4) or near_segment(x, y, 24, 26, 24, 23, 1.4):
        return ACCENT
    return None


ICONS = [("open", icon_open), ("save", icon_save), ("search", icon_search),
         ("replace", icon_replace), ("filter", icon_filter), ("formulas", icon_formulas)]


def render(shape, size):
    rows = []
    step = 32.0 / size
    for py in range(size):
        row = bytearray([0])  # filter type none
        for px in range(size):
            hits, colour = 0, (0, 0, 0)
            for sy in range(4):
                for sx in range(4):
                    c = shape((px + (sx + 0.5) / 4) * step, (py + (sy + 0.5) / 4) * step)
                    if c:
                        hits += 1
                        colour = c
            row += bytes([colour[0], colour[1], colour[2], round(255 * hits / 16)])
        rows.append(bytes(row))
    return b"".join(rows)


def png(size, raw):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    for name, shape in ICONS:
        for size in (32, 48):
            with open(os.path.join(here, "toolbar_%s_%d.png" % (name, size)), "wb") as f:
                f.write(png(size, render(shape, size)))


if __name__ == "__main__":
    main()
