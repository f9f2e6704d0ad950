#!/usr/bin/python3
"""Draws every picture the program carries: the application icon and the nine row images.

The output is committed under resources/; run this script again only when a drawing
changes, then commit what it wrote. It needs Python 3 with Pillow (Debian python3-pil)
and the DejaVu fonts (Debian fonts-dejavu-core) for the two brand word marks.

    /usr/bin/python3 tools/make_images.py            # rewrite resources/images and resources/icons
    /usr/bin/python3 tools/make_images.py --check    # exit 1 if the committed files differ

The output is byte-for-byte reproducible: every shape is computed here, nothing is random,
and no file carries a time stamp. Shapes are drawn at four times the final size and scaled
down, which gives smooth edges without depending on the drawing library's antialiasing.
"""

import argparse
import io
import math
import os
import struct
import sys
import tempfile

from PIL import Image, ImageDraw, ImageFont

SS = 4  # supersampling factor

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FONT_BOLD = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"

# Colours named by the row table; the rest are our own choices.
GREY_SQUARE = (0xAA, 0xAA, 0xAA)
GREEN = (0x65, 0xA5, 0x0B)
BLUE_DISC = (0x45, 0x8A, 0xCA)
LIGHT_BLUE = (0x00, 0xAC, 0xEC)
# The refresh bar carries a white caption: this blue gives it 5.1:1, above the 4.5:1 that
# text must reach to be read (the light blue gave 2.5:1).
REFRESH_BLUE = (0x00, 0x70, 0xC0)
WHITE = (0xFF, 0xFF, 0xFF)
KNX_GREY_LETTERS = (0x62, 0x62, 0x62)
KNX_COLOUR_LETTERS = (0x0B, 0x2E, 0x5E)  # deep navy: reads on white and on the green square
GLOBE_GREY_DISC = (0xC8, 0xC8, 0xC8)
RUNNER = GREEN  # the line that runs around the animated squares
BRENLO_BLUE = (0x1B, 0x4F, 0x9C)
FENMAR_ORANGE = (0xE0, 0x6A, 0x12)
ICON_BACK = (0x12, 0x4A, 0x78)

ROW_SIZE = 165
LOGO_SIZE = 350
ANI_FRAMES = 91
ICON_SIZES = [16, 24, 32, 48, 64, 96, 128, 256, 512, 1024]
ICO_BMP_SIZES = [16, 24, 32, 48, 64, 96, 128, 256]
ICO_PNG_SIZES = [512, 1024]


# ---------------------------------------------------------------- helpers

def canvas(w, h, fill=(0, 0, 0, 0)):
    """A supersampled RGBA canvas and its drawing context; coordinates are final pixels * SS."""
    im = Image.new("RGBA", (w * SS, h * SS), fill)
    return im, ImageDraw.Draw(im)


def finish(im):
    w, h = im.size
    return im.resize((w // SS, h // SS), Image.Resampling.LANCZOS)


def s(v):
    """Final pixels to supersampled pixels."""
    return v * SS


def rounded_square(draw, x0, y0, x1, y1, radius, fill):
    draw.rounded_rectangle([s(x0), s(y0), s(x1) - 1, s(y1) - 1], radius=s(radius), fill=fill)


def disc(draw, cx, cy, r, fill):
    draw.ellipse([s(cx - r), s(cy - r), s(cx + r), s(cy + r)], fill=fill)


def diagonal(draw, x_top, y_top, x_bot, y_bot, thickness, fill):
    """A letter stroke cut level at top and bottom, `thickness` wide measured across it."""
    dx, dy = x_bot - x_top, y_bot - y_top
    hw = thickness * math.hypot(dx, dy) / dy / 2  # half width along the horizontal cut
    pts = [(x_top - hw, y_top), (x_top + hw, y_top), (x_bot + hw, y_bot), (x_bot - hw, y_bot)]
    draw.polygon([(s(x), s(y)) for x, y in pts], fill=fill)


def bar(draw, x0, y0, x1, y1, fill):
    draw.rectangle([s(x0), s(y0), s(x1) - 1, s(y1) - 1], fill=fill)


# ---------------------------------------------------------------- KNX lettering

def knx_lettering(draw, cx, cy, height, colour):
    """Plain block letters K, N, X centred on (cx, cy)."""
    h = height
    t = h * 0.24          # stroke thickness
    wk, wn, wx = h * 0.80, h * 0.82, h * 0.84
    gap = h * 0.12
    total = wk + wn + wx + 2 * gap
    x = cx - total / 2
    y0, y1 = cy - h / 2, cy + h / 2

    # K: stem, upper arm from the stem's middle to the top right, lower leg from the arm down.
    bar(draw, x, y0, x + t, y1, colour)
    diagonal(draw, x + wk - t * 0.62, y0, x + t * 0.55, y0 + h * 0.62, t, colour)
    diagonal(draw, x + t * 1.35, y0 + h * 0.40, x + wk - t * 0.62, y1, t, colour)
    x += wk + gap

    # N
    bar(draw, x, y0, x + t, y1, colour)
    bar(draw, x + wn - t, y0, x + wn, y1, colour)
    diagonal(draw, x + t * 0.5, y0, x + wn - t * 0.5, y1, t * 1.05, colour)
    x += wn + gap

    # X
    diagonal(draw, x + t * 0.6, y0, x + wx - t * 0.6, y1, t, colour)
    diagonal(draw, x + wx - t * 0.6, y0, x + t * 0.6, y1, t, colour)


# ---------------------------------------------------------------- globe

def globe(draw, cx, cy, r, colour):
    """A wire globe: outline, equator, two parallels, the central meridian and two meridian arcs."""
    w = r * 0.12
    sw = max(1, round(s(w)))
    draw.ellipse([s(cx - r), s(cy - r), s(cx + r), s(cy + r)], outline=colour, width=sw)
    # meridians: ellipses of shrinking width, and the straight central one
    for k in (0.48,):
        draw.ellipse([s(cx - r * k), s(cy - r), s(cx + r * k), s(cy + r)], outline=colour, width=sw)
    draw.line([s(cx), s(cy - r), s(cx), s(cy + r)], fill=colour, width=sw)
    # parallels: chords of the outline circle
    for fy in (-0.5, 0.0, 0.5):
        y = cy + fy * r
        half = math.sqrt(max(0.0, r * r - (fy * r) ** 2)) - w * 0.3
        draw.line([s(cx - half), s(y), s(cx + half), s(y)], fill=colour, width=sw)


# ---------------------------------------------------------------- the running line

def perimeter_point(d, inset, size):
    """Point at distance d along a square path inset from the edges, clockwise from the top left."""
    side = size - 2 * inset
    d %= 4 * side
    if d < side:
        return inset + d, inset
    d -= side
    if d < side:
        return size - inset, inset + d
    d -= side
    if d < side:
        return size - inset - d, size - inset
    d -= side
    return inset, size - inset - d


def running_line(draw, frame, frames, size, colour):
    inset, width = 5.0, 7.0
    side = size - 2 * inset
    length = 4 * side * 0.30
    head = 4 * side * frame / frames
    steps = 120
    pts = [perimeter_point(head - length + length * i / steps, inset, size) for i in range(steps + 1)]
    pts = [(s(x), s(y)) for x, y in pts]
    draw.line(pts, fill=colour, width=round(s(width)), joint="curve")
    for x, y in (pts[0], pts[-1]):  # round caps
        rr = s(width) / 2
        draw.ellipse([x - rr, y - rr, x + rr, y + rr], fill=colour)


# ---------------------------------------------------------------- row images

def knx_still(letter_colour, square_colour):
    n = ROW_SIZE
    im, d = canvas(n, n)
    rounded_square(d, 0, 0, n, n, 14, square_colour + (255,))
    knx_lettering(d, n / 2, n / 2, 52, letter_colour + (255,))
    return finish(im)


def www_still(disc_colour, square_colour):
    n = ROW_SIZE
    im, d = canvas(n, n)
    rounded_square(d, 0, 0, n, n, 14, square_colour + (255,))
    disc(d, n / 2, n / 2, 64, disc_colour + (255,))
    globe(d, n / 2, n / 2, 46, WHITE + (255,))
    return finish(im)


def ani_frames(draw_content):
    n = ROW_SIZE
    frames = []
    for i in range(ANI_FRAMES):
        im, d = canvas(n, n, WHITE + (255,))
        draw_content(d)
        running_line(d, i, ANI_FRAMES, n, RUNNER + (255,))
        frames.append(finish(im).convert("RGB"))
    return frames


def knx_ani():
    n = ROW_SIZE
    return ani_frames(lambda d: knx_lettering(d, n / 2, n / 2, 52, KNX_COLOUR_LETTERS + (255,)))


def www_ani():
    n = ROW_SIZE

    def content(d):
        disc(d, n / 2, n / 2, 64, BLUE_DISC + (255,))
        globe(d, n / 2, n / 2, 46, WHITE + (255,))
    return ani_frames(content)


def fit_font(text, max_width, max_height):
    size = 10
    while True:
        f = ImageFont.truetype(FONT_BOLD, size + 1)
        l, t, r, b = f.getbbox(text)
        if r - l > max_width or b - t > max_height:
            return ImageFont.truetype(FONT_BOLD, size)
        size += 1


def centred_text(draw, cx, cy, text, font, fill):
    l, t, r, b = font.getbbox(text)
    draw.text((cx - (l + r) / 2, cy - (t + b) / 2), text, font=font, fill=fill)


def logo_brenlo():
    """The maker: a blue disc with a light blue arc under the white word mark."""
    n = LOGO_SIZE
    im, d = canvas(n, n)
    disc(d, n / 2, n / 2, 170, BRENLO_BLUE + (255,))
    d.arc([s(n / 2 - 130), s(n / 2 - 130), s(n / 2 + 130), s(n / 2 + 130)], 25, 155,
          fill=LIGHT_BLUE + (255,), width=s(16))
    font = fit_font("brenlo", s(270), s(120))
    centred_text(d, s(n / 2), s(n / 2 - 6), "brenlo", font, WHITE + (255,))
    return finish(im)


def hexagon(cx, cy, r):
    return [(cx + r * math.cos(math.radians(30 + 60 * k)), cy + r * math.sin(math.radians(30 + 60 * k)))
            for k in range(6)]


def logo_fenmar():
    """The partner brand: an orange hexagon with a white band and a dark word mark."""
    n = LOGO_SIZE
    im, d = canvas(n, n)
    d.polygon([(s(x), s(y)) for x, y in hexagon(n / 2, n / 2, 172)], fill=FENMAR_ORANGE + (255,))
    d.polygon([(s(x), s(y)) for x, y in hexagon(n / 2, n / 2, 150)], fill=WHITE + (255,))
    d.polygon([(s(x), s(y)) for x, y in hexagon(n / 2, n / 2, 132)], fill=FENMAR_ORANGE + (255,))
    font = fit_font("fenmar", s(206), s(100))
    centred_text(d, s(n / 2), s(n / 2), "fenmar", font, WHITE + (255,))
    return finish(im)


def button1bg():
    """The refresh bar: transparent around it, so that a dark list shows no white box."""
    w, h = 690, 128
    im, d = canvas(w, h)
    d.rounded_rectangle([s(4), s(4), s(w - 4) - 1, s(h - 4) - 1], radius=s((h - 8) / 2),
                        fill=REFRESH_BLUE + (255,))
    return finish(im)


# ---------------------------------------------------------------- application icon

def app_icon(size):
    """A relay mark: two end points joined by a line that passes through a tunnel portal.

    Small sizes get thicker strokes so the mark survives at 16 px.
    """
    u = size / 100.0                      # drawing in a 100 x 100 unit box
    bold = 1.0 if size >= 48 else (1.25 if size >= 24 else 1.45)
    im = Image.new("RGBA", (size * SS, size * SS), (0, 0, 0, 0))
    d = ImageDraw.Draw(im)

    def p(v):
        return v * u * SS

    d.rounded_rectangle([p(2), p(2), p(98) - 1, p(98) - 1], radius=p(20), fill=ICON_BACK + (255,))
    # the relayed link: end points left and right, the line running into the portal
    line_w = 8 * bold
    y = 70
    d.line([p(16), p(y), p(84), p(y)], fill=LIGHT_BLUE + (255,), width=round(p(line_w)))
    node_r = 10 * min(bold, 1.2)
    for x in (15, 85):
        d.ellipse([p(x - node_r), p(y - node_r), p(x + node_r), p(y + node_r)], fill=LIGHT_BLUE + (255,))
        ir = node_r * 0.45
        d.ellipse([p(x - ir), p(y - ir), p(x + ir), p(y + ir)], fill=WHITE + (255,))
    # the tunnel portal: a thick arch on two walls, standing over the line
    arch_w = 12 * bold
    cx, cy, r = 50, 50, 28
    d.arc([p(cx - r), p(cy - r), p(cx + r), p(cy + r)], 180, 360, fill=WHITE + (255,),
          width=round(p(arch_w)))
    foot = 84
    d.rectangle([p(cx - r), p(cy - 0.5), p(cx - r + arch_w), p(foot)], fill=WHITE + (255,))
    d.rectangle([p(cx + r - arch_w), p(cy - 0.5), p(cx + r), p(foot)], fill=WHITE + (255,))
    return im.resize((size, size), Image.Resampling.LANCZOS)


def ico_bytes(images):
    """A Windows icon file: 32-bit DIB entries up to 256 px, PNG-compressed entries above.

    Written by hand because the directory of an .ico cannot express sizes above 256
    (a 0 byte means 256), and PNG entries take their true size from their own header.
    """
    entries = []
    for size in ICO_BMP_SIZES + ICO_PNG_SIZES:
        im = images[size]
        if size in ICO_PNG_SIZES:
            buf = io.BytesIO()
            im.save(buf, "PNG", optimize=True)
            data = buf.getvalue()
        else:
            # BITMAPINFOHEADER with doubled height (XOR image + AND mask), rows bottom-up, BGRA
            header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
            px = im.tobytes("raw", "BGRA")
            stride = size * 4
            rows = b"".join(px[(size - 1 - y) * stride:(size - y) * stride] for y in range(size))
            mask_stride = ((size + 31) // 32) * 4
            alpha = im.getchannel("A").tobytes()
            mask = bytearray()
            for y in range(size - 1, -1, -1):
                row = bytearray(mask_stride)
                for x in range(size):
                    if alpha[y * size + x] == 0:
                        row[x // 8] |= 0x80 >> (x % 8)
                mask += row
            data = header + rows + bytes(mask)
        entries.append((size, data))
    out = io.BytesIO()
    out.write(struct.pack("<HHH", 0, 1, len(entries)))
    offset = 6 + 16 * len(entries)
    for size, data in entries:
        dim = size if size < 256 else 0
        out.write(struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset))
        offset += len(data)
    for _, data in entries:
        out.write(data)
    return out.getvalue()


# ---------------------------------------------------------------- output

def save_png(im, path):
    im.save(path, "PNG", optimize=True)


def blend_palette(colours):
    """A palette holding the given colours and 15 steps between each pair, as a "P" image.

    Antialiased edges only ever mix two neighbouring colours, so every pixel finds a close
    entry, and the flat colours stay exact (an adaptive palette would shift them).
    """
    entries = []
    for i, a in enumerate(colours):
        entries.append(a)
        for b in colours[i + 1:]:
            for k in range(1, 16):
                entries.append(tuple(round(a[c] + (b[c] - a[c]) * k / 16) for c in range(3)))
    flat = [v for e in entries[:256] for v in e]
    flat += [0] * (768 - len(flat))
    pal = Image.new("P", (1, 1))
    pal.putpalette(flat)
    return pal


def save_gif(frames, colours, path):
    # 4 and 3 hundredths in turn: 91 frames take about 3.2 s, the row plays them four times faster.
    durations = [40 if i % 2 == 0 else 30 for i in range(len(frames))]
    palette = blend_palette(colours)
    indexed = [f.quantize(palette=palette, dither=Image.Dither.NONE) for f in frames]
    indexed[0].save(path, "GIF", save_all=True, append_images=indexed[1:], duration=durations,
                    loop=0, disposal=1, optimize=False)


def write_all(out_root):
    img_dir = os.path.join(out_root, "images")
    icon_dir = os.path.join(out_root, "icons")
    os.makedirs(img_dir, exist_ok=True)
    os.makedirs(icon_dir, exist_ok=True)

    save_png(knx_still(KNX_GREY_LETTERS, GREY_SQUARE), os.path.join(img_dir, "knx_grijs.png"))
    save_gif(knx_ani(), [WHITE, KNX_COLOUR_LETTERS, RUNNER], os.path.join(img_dir, "knx_ani.gif"))
    save_png(knx_still(KNX_COLOUR_LETTERS, GREEN), os.path.join(img_dir, "knx_kleur.png"))
    save_png(www_still(GLOBE_GREY_DISC, GREY_SQUARE), os.path.join(img_dir, "www_grijs.png"))
    save_gif(www_ani(), [WHITE, BLUE_DISC, RUNNER], os.path.join(img_dir, "www_ani.gif"))
    save_png(www_still(BLUE_DISC, GREEN), os.path.join(img_dir, "www_kleur.png"))
    save_png(logo_brenlo(), os.path.join(img_dir, "logo_brenlo.png"))
    save_png(logo_fenmar(), os.path.join(img_dir, "logo_fenmar.png"))
    save_png(button1bg(), os.path.join(img_dir, "button1bg.png"))

    icons = {size: app_icon(size) for size in ICON_SIZES}
    for size, im in icons.items():
        save_png(im, os.path.join(icon_dir, "brenlo-tarnway-%d.png" % size))
    with open(os.path.join(icon_dir, "RURazuvir.ico"), "wb") as f:
        f.write(ico_bytes(icons))


EXPECTED = {
    "images/knx_grijs.png": ((165, 165), "RGBA"),
    "images/knx_kleur.png": ((165, 165), "RGBA"),
    "images/www_grijs.png": ((165, 165), "RGBA"),
    "images/www_kleur.png": ((165, 165), "RGBA"),
    "images/logo_brenlo.png": ((350, 350), "RGBA"),
    "images/logo_fenmar.png": ((350, 350), "RGBA"),
    "images/button1bg.png": ((690, 128), "RGBA"),
    "images/knx_ani.gif": ((165, 165), None),
    "images/www_ani.gif": ((165, 165), None),
}


def verify(out_root):
    """Reads every file back and checks what the program relies on."""
    problems = []
    for rel, (size, mode) in EXPECTED.items():
        with Image.open(os.path.join(out_root, rel)) as im:
            if im.size != size:
                problems.append("%s: size %s" % (rel, im.size))
            if mode and im.mode != mode:
                problems.append("%s: mode %s" % (rel, im.mode))
            if rel.endswith(".gif"):
                if im.n_frames != ANI_FRAMES:
                    problems.append("%s: %d frames" % (rel, im.n_frames))
                if im.info.get("loop") != 0:
                    problems.append("%s: loop %r" % (rel, im.info.get("loop")))
                for i in range(im.n_frames):
                    im.seek(i)
                    if im.info.get("duration") not in (30, 40):
                        problems.append("%s: frame %d lasts %r ms" % (rel, i, im.info.get("duration")))
    for size in ICON_SIZES:
        with Image.open(os.path.join(out_root, "icons", "brenlo-tarnway-%d.png" % size)) as im:
            if im.size != (size, size) or im.mode != "RGBA":
                problems.append("icon %d: %s %s" % (size, im.size, im.mode))
    with open(os.path.join(out_root, "icons", "RURazuvir.ico"), "rb") as f:
        ico = f.read()
    count = struct.unpack_from("<H", ico, 4)[0]
    if count != len(ICO_BMP_SIZES) + len(ICO_PNG_SIZES):
        problems.append("ico: %d entries" % count)
    for i in range(count):
        w, _, _, _, _, bpp, length, offset = struct.unpack_from("<BBBBHHII", ico, 6 + 16 * i)
        data = ico[offset:offset + length]
        if data.startswith(b"\x89PNG"):
            with Image.open(io.BytesIO(data)) as im:
                if im.size[0] not in ICO_PNG_SIZES:
                    problems.append("ico entry %d: PNG of %s" % (i, im.size))
        elif bpp != 32 or struct.unpack_from("<i", data, 4)[0] != (w or 256):
            problems.append("ico entry %d: bad DIB" % i)
    return problems


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--check", action="store_true",
                    help="draw into a temporary folder and compare with the committed files")
    ap.add_argument("--out", default=os.path.join(ROOT, "resources"), help="output folder")
    args = ap.parse_args()

    if not args.check:
        write_all(args.out)
        problems = verify(args.out)
        for p in problems:
            print("error:", p, file=sys.stderr)
        return 1 if problems else 0

    with tempfile.TemporaryDirectory() as tmp:
        write_all(tmp)
        differ = []
        for sub in ("images", "icons"):
            for name in sorted(os.listdir(os.path.join(tmp, sub))):
                committed = os.path.join(args.out, sub, name)
                with open(os.path.join(tmp, sub, name), "rb") as a:
                    fresh = a.read()
                if not os.path.exists(committed):
                    differ.append(sub + "/" + name + " (missing)")
                    continue
                with open(committed, "rb") as b:
                    if b.read() != fresh:
                        differ.append(sub + "/" + name)
        for d in differ:
            print("differs from a fresh drawing:", d, file=sys.stderr)
        problems = verify(args.out)
        for p in problems:
            print("error:", p, file=sys.stderr)
        return 1 if differ or problems else 0


if __name__ == "__main__":
    sys.exit(main())
