#!/usr/bin/env python3
"""What a plot holds, for tests/sim/timing_test.cpp.

svg_check.py svg FILE.svg  parses the file as XML and prints, as JSON, its root's name, the
                           bars drawn (and each one's x and width), the elements outside SVG's
                           own, its texts, the time axis's ticks ([text, x]) and each boot's
                           end mark ([kind, x centre]).
svg_check.py png FILE.png  decodes a rendering (a browser's screenshot, rsvg-convert's output)
                           and prints, as JSON, its size, the pixels that are not white and
                           those of a bar's blue and of each end mark's colour.
"""
import json
import struct
import sys
import xml.etree.ElementTree as ET
import zlib

SVG = "{http://www.w3.org/2000/svg}"


def svg(path):
    root = ET.parse(path).getroot()
    bars = [e for e in root.iter(SVG + "rect") if "bar" in e.get("class", "").split()]
    foreign = sorted({e.tag for e in root.iter() if not e.tag.startswith(SVG)})
    texts = ["".join(e.itertext()) for e in root.iter(SVG + "text")]
    ticks = [["".join(e.itertext()), float(e.get("x"))] for e in root.iter(SVG + "text")
             if "tick" in e.get("class", "").split()]
    marks = []
    for e in root.iter(SVG + "rect"):
        classes = e.get("class", "").split()
        if "mark" in classes:
            kind = [c for c in classes if c != "mark"][0]
            marks.append([kind, float(e.get("x")) + float(e.get("width")) / 2])
    return {"root": root.tag, "bars": len(bars), "foreign": foreign,
            "scripts": len(list(root.iter(SVG + "script"))), "texts": texts,
            "bar_boxes": [[float(e.get("x")), float(e.get("width"))] for e in bars],
            "ticks": ticks, "marks": marks}


def png(path):
    data = open(path, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise SystemExit(path + ": not a PNG")
    pos, idat, head = 8, b"", None
    while pos < len(data):
        size, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + size]
        if kind == b"IHDR":
            head = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + size
    width, height, depth, colour, _, _, interlace = head
    if depth != 8 or colour not in (2, 6) or interlace != 0:
        raise SystemExit(path + ": a PNG layout this check does not decode")
    channels = 3 if colour == 2 else 4
    raw = zlib.decompress(idat)
    stride = width * channels
    previous = bytearray(stride)
    nonwhite = blue = green = red = orange = 0
    at = 0
    for _ in range(height):
        kind = raw[at]
        line = bytearray(raw[at + 1:at + 1 + stride])
        at += 1 + stride
        for i in range(stride):
            left = line[i - channels] if i >= channels else 0
            up = previous[i]
            corner = previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + left) & 255
            elif kind == 2:
                line[i] = (line[i] + up) & 255
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 255
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                guess = left if pa <= pb and pa <= pc else up if pb <= pc else corner
                line[i] = (line[i] + guess) & 255
        for i in range(0, stride, channels):
            r, g, b = line[i], line[i + 1], line[i + 2]
            if (r, g, b) != (255, 255, 255):
                nonwhite += 1
            if r < 100 and 90 < g < 160 and b > 160:
                blue += 1
            if r < 80 and g > 130 and b < 100:
                green += 1
            if r > 180 and g < 90 and b < 90:
                red += 1
            if r > 200 and 90 < g < 160 and b < 60:
                orange += 1
        previous = line
    return {"width": width, "height": height, "nonwhite": nonwhite, "blue": blue,
            "booted": green, "failed": red, "tool-exit": orange}


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] not in ("svg", "png"):
        raise SystemExit("usage: svg_check.py svg|png FILE")
    print(json.dumps((svg if sys.argv[1] == "svg" else png)(sys.argv[2])))
