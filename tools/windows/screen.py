#!/usr/bin/python3
"""Screenshots of an X display and finding the program's pictures in them.

    screen.py shot OUT.png [WINDOW]
        the whole screen of $DISPLAY (through xwd) as a PNG, or only the X window WINDOW
    screen.py find SHOT.png PICTURE.png SIZE [--max-diff N]
        where PICTURE, drawn SIZE x SIZE pixels as the program draws it, appears in SHOT:
        one line "x y diff" per place (x, y its centre; diff the root mean square
        difference per colour channel, 0..255), top to bottom; exit status 1 when there is none
    screen.py colour SHOT.png X Y SIZE
        "grey", "white" or "colour": what the SIZE x SIZE square centred on X, Y shows

Needs Debian's python3-numpy and python3-pil.
"""
import struct
import subprocess
import sys

import numpy as np
from PIL import Image


def xwd_to_image(data):
    """A ZPixmap XWD dump of a TrueColor screen (what Xvfb gives) as an RGB image."""
    header_size, version, pixmap_format, depth, width, height = struct.unpack(">6I", data[:24])
    if version != 7 or pixmap_format != 2:
        raise SystemExit("screen.py: unexpected XWD dump (version %d, format %d)" % (version, pixmap_format))
    fields = struct.unpack(">25I", data[:100])
    byte_order, bits_per_pixel, bytes_per_line = fields[7], fields[11], fields[12]
    red_mask, green_mask, blue_mask = fields[14], fields[15], fields[16]
    ncolors = fields[19]
    if bits_per_pixel not in (24, 32):
        raise SystemExit("screen.py: %d bits per pixel not handled" % bits_per_pixel)
    start = header_size + 12 * ncolors
    step = bits_per_pixel // 8
    rows = np.frombuffer(data, dtype=np.uint8, count=bytes_per_line * height, offset=start)
    rows = rows.reshape(height, bytes_per_line)[:, : width * step].reshape(height, width, step)
    if byte_order == 1:  # most significant byte first
        rows = rows[:, :, ::-1]
    pixels = np.zeros((height, width), dtype=np.uint32)
    for i in range(step):
        pixels |= rows[:, :, i].astype(np.uint32) << (8 * i)

    def channel(mask):
        shift = (mask & -mask).bit_length() - 1
        return ((pixels & mask) >> shift).astype(np.uint8)

    rgb = np.dstack([channel(red_mask), channel(green_mask), channel(blue_mask)])
    return Image.fromarray(rgb, "RGB")


def shot(out, window=None):
    which = ["-id", window] if window else ["-root"]
    data = subprocess.run(["xwd", "-silent", *which], check=True, stdout=subprocess.PIPE).stdout
    xwd_to_image(data).save(out)


def template(path, size):
    """The picture scaled as the program draws it, and which of its pixels are opaque."""
    im = Image.open(path).convert("RGBA").resize((size, size), Image.BOX)
    a = np.asarray(im, dtype=np.float32)
    return a[:, :, :3], a[:, :, 3] >= 250


def find(shot_path, picture, size, max_diff):
    screen = np.asarray(Image.open(shot_path).convert("RGB"), dtype=np.float32)
    tpl, opaque = template(picture, size)
    h, w = screen.shape[0] - size + 1, screen.shape[1] - size + 1
    if h <= 0 or w <= 0:
        return []
    # Squared differences over the opaque pixels only (what lies behind transparent ones is
    # the window's background), for every place at once through FFT correlations:
    # sum M (S - T)^2 = corr(S^2, M) - 2 corr(S, M T) + sum M T^2.
    shape = screen.shape[:2]
    mask = opaque.astype(np.float64)
    fmask = np.conj(np.fft.rfft2(mask, shape))

    def corr(a, fk):
        return np.fft.irfft2(np.fft.rfft2(a, shape) * fk, shape)[:h, :w]

    ssd = np.zeros((h, w))
    for c in range(3):
        sc = screen[:, :, c].astype(np.float64)
        tc = tpl[:, :, c] * mask
        ssd += corr(sc * sc, fmask) - 2 * corr(sc, np.conj(np.fft.rfft2(tc, shape)))
        ssd += (tc * tc).sum()
    diff = np.sqrt(np.maximum(ssd, 0) / (3 * mask.sum()))
    found = []
    order = np.argsort(diff, axis=None)
    for idx in order:
        y, x = divmod(int(idx), w)
        if diff[y, x] > max_diff:
            break
        if all(abs(x - fx) >= size // 2 or abs(y - fy) >= size // 2 for fx, fy, _ in found):
            found.append((x, y, float(diff[y, x])))
    found.sort(key=lambda f: (f[1], f[0]))
    return [(x + size // 2, y + size // 2, d) for x, y, d in found]


def colour(shot_path, x, y, size):
    screen = np.asarray(Image.open(shot_path).convert("RGB"), dtype=np.int32)
    half = size // 2
    sq = screen[max(0, y - half) : y + half, max(0, x - half) : x + half].reshape(-1, 3)
    spread = sq.max(axis=1) - sq.min(axis=1)
    if (spread > 60).sum() > len(sq) // 10:
        return "colour"
    if (sq.min(axis=1) < 200).sum() > len(sq) // 10:
        return "grey"
    return "white"


def main(argv):
    if len(argv) in (3, 4) and argv[1] == "shot":
        shot(argv[2], argv[3] if len(argv) == 4 else None)
        return 0
    if len(argv) in (5, 7) and argv[1] == "find":
        max_diff = float(argv[6]) if len(argv) == 7 and argv[5] == "--max-diff" else 12.0
        matches = find(argv[2], argv[3], int(argv[4]), max_diff)
        for x, y, d in matches:
            print("%d %d %.1f" % (x, y, d))
        return 0 if matches else 1
    if len(argv) == 6 and argv[1] == "colour":
        print(colour(argv[2], int(argv[3]), int(argv[4]), int(argv[5])))
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
