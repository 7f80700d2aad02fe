#!/usr/bin/env python3
"""Draws ui/icon.png: a dark-green rounded square with a white barcode label and its shadow line, 64 x 64 RGBA.

Run from the repository root: python3 tools/make_icon.py
"""
import struct
import zlib

SIZE = 64
SAMPLES = 4  # per axis, for smooth rounded corners

GREEN = (0x1F, 0x4A, 0x3E)
WHITE = (0xFF, 0xFF, 0xFF)
BLACK = (0x10, 0x14, 0x12)
SHADOW = (0x0B, 0x1F, 0x19)

# Bar widths of the barcode, alternating bar and gap, in pixels.
BARS = [2, 1, 1, 1, 3, 1, 1, 2, 2, 1, 1, 1, 3, 1, 2, 1, 1, 2, 1, 1, 2, 1, 3, 1, 1]


def in_rounded(x, y, left, top, right, bottom, radius):
    if not (left <= x < right and top <= y < bottom):
        return False
    cx = min(max(x, left + radius), right - radius)
    cy = min(max(y, top + radius), bottom - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def bar_columns(left, right):
    columns, x, dark = set(), left, True
    for width in BARS:
        if dark:
            columns.update(range(x, x + width))
        x += width
        dark = not dark
    offset = (right - x) // 2
    return {c + offset for c in columns}


LABEL = (8, 21, 56, 43)  # left, top, right, bottom
BAR_TOP, BAR_BOTTOM = 25, 39
BAR_COLUMNS = bar_columns(LABEL[0] + 5, LABEL[2] - 5)


def colour_at(x, y):
    """The colour of the point (x, y), or None outside the icon."""
    if not in_rounded(x, y, 0, 0, SIZE, SIZE, 13):
        return None
    left, top, right, bottom = LABEL
    if in_rounded(x, y, left, top, right, bottom, 2):
        if BAR_TOP <= y < BAR_BOTTOM and int(x) in BAR_COLUMNS:
            return BLACK
        return WHITE
    if left + 1 <= x < right - 1 and bottom <= y < bottom + 2:
        return SHADOW
    return GREEN


def pixel(px, py):
    r = g = b = hits = 0
    for sy in range(SAMPLES):
        for sx in range(SAMPLES):
            c = colour_at(px + (sx + 0.5) / SAMPLES, py + (sy + 0.5) / SAMPLES)
            if c:
                r, g, b, hits = r + c[0], g + c[1], b + c[2], hits + 1
    if not hits:
        return (0, 0, 0, 0)
    return (r // hits, g // hits, b // hits, round(255 * hits / SAMPLES ** 2))


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def png():
    rows = b"".join(b"\0" + bytes(v for x in range(SIZE) for v in pixel(x, y)) for y in range(SIZE))
    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b"")


if __name__ == "__main__":
    with open("ui/icon.png", "wb") as f:
        f.write(png())
