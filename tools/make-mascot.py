#!/usr/bin/env python3
"""Draws the project's mascot, Quorb, in its three poses as PNG files (web/public/onboarding).

A round body with a face and two hands: "open" (hands down, eyes open), "gesture" (one hand raised
in a wave) and "clasped" (both hands over the eyes). Plain Python, no imaging library needed.
Run: tools/make-mascot.py web/public/onboarding
"""
import math
import struct
import sys
import zlib

SIZE = 430
BODY = (200, 64, 47)
BELLY = (229, 86, 63)
INK = (26, 23, 20)
WHITE = (255, 254, 251)
HAND = (167, 44, 28)


def shapes(pose):
    c = SIZE / 2
    s = [("circle", c, c + 20, 150, BODY), ("ellipse", c, c + 70, 95, 70, BELLY)]
    eyes = [(c - 50, c - 20), (c + 50, c - 20)]
    for ex, ey in eyes:
        s.append(("circle", ex, ey, 26, WHITE))
        s.append(("circle", ex + 4, ey + 3, 12, INK))
    s.append(("ellipse", c, c + 38, 22, 10, INK))
    if pose == "open":
        hands = [(c - 160, c + 80), (c + 160, c + 80)]
    elif pose == "gesture":
        hands = [(c - 160, c + 80), (c + 150, c - 110)]
    else:
        hands = [(c - 48, c - 16), (c + 48, c - 16)]
    for hx, hy in hands:
        s.append(("circle", hx, hy, 38, HAND))
    return s


def inside(shape, x, y):
    if shape[0] == "circle":
        _, cx, cy, r, _col = shape
        return (x - cx) ** 2 + (y - cy) ** 2 <= r * r
    _, cx, cy, rx, ry, _col = shape
    return ((x - cx) / rx) ** 2 + ((y - cy) / ry) ** 2 <= 1


def render(pose):
    items = shapes(pose)
    rows = []
    for y in range(SIZE):
        row = bytearray([0])
        for x in range(SIZE):
            px = (0, 0, 0, 0)
            for shape in items:
                if inside(shape, x + 0.5, y + 0.5):
                    px = shape[-1] + (255,)
            row.extend(px)
        rows.append(bytes(row))
    raw = zlib.compress(b"".join(rows), 9)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", raw) + chunk(b"IEND", b"")


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "web/public/onboarding"
    for pose in ("open", "gesture", "clasped"):
        with open(f"{out}/pomble-{pose}.png", "wb") as f:
            f.write(render(pose))


if __name__ == "__main__":
    main()
