#!/usr/bin/env python3
"""Draws the program's pictures and writes them as GIF files.

    pictures.py OUTDIR     writes every picture into OUTDIR
    pictures.py --list     prints their file names, one a line

Everything is drawn with integer arithmetic and written by the encoder
below (LZW included), so every run gives the same bytes. Some animations
are written as the smallest changes between frames (sub-rectangles,
transparent pixels, each disposal method, a local colour table, interlaced
rows) so that the decoder's composing of frames meets them in the
program's own files.
"""
import os
import struct
import sys

# ---------------------------------------------------------------- colours

CLEAR = None  # a transparent pixel

BLACK = (0, 0, 0)
WHITE = (255, 255, 255)
FACE = (212, 208, 200)
FACE_LIGHT = (236, 234, 228)
FACE_DARK = (176, 172, 164)
FRAME = (64, 64, 64)
SHADOW = (128, 128, 128)
BLUE = (24, 72, 160)
BLUE_DARK = (12, 36, 96)
BLUE_LIGHT = (120, 160, 224)
NAVY = (16, 32, 72)
STEEL = (122, 140, 168)
STEEL_LIGHT = (200, 212, 232)
STEEL_DARK = (60, 70, 88)
GREEN = (40, 168, 64)
GREEN_DARK = (16, 96, 32)
RED = (200, 40, 32)
RED_DARK = (120, 16, 16)
YELLOW = (248, 208, 48)
ORANGE = (240, 144, 32)
PAPER = (252, 252, 244)


def grey_of(c):
    """The inactive form of a colour: its lightness, pale."""
    if c is None:
        return None
    y = (c[0] * 30 + c[1] * 59 + c[2] * 11) // 100
    g = 104 + y * 128 // 255
    return (g, g, g)


# ---------------------------------------------------------------- drawing

class Canvas:
    def __init__(self, w, h, fill=CLEAR):
        self.w, self.h = w, h
        self.px = [fill] * (w * h)

    def get(self, x, y):
        return self.px[y * self.w + x]

    def put(self, x, y, c):
        if 0 <= x < self.w and 0 <= y < self.h:
            self.px[y * self.w + x] = c

    def fill(self, x0, y0, x1, y1, c):
        """The rectangle from (x0, y0) to (x1, y1), both inclusive."""
        for y in range(max(0, y0), min(self.h - 1, y1) + 1):
            for x in range(max(0, x0), min(self.w - 1, x1) + 1):
                self.px[y * self.w + x] = c

    def rect(self, x0, y0, x1, y1, c):
        self.fill(x0, y0, x1, y0, c)
        self.fill(x0, y1, x1, y1, c)
        self.fill(x0, y0, x0, y1, c)
        self.fill(x1, y0, x1, y1, c)

    def line(self, x0, y0, x1, y1, c, width=1):
        dx, dy = abs(x1 - x0), -abs(y1 - y0)
        sx, sy = (1 if x0 < x1 else -1), (1 if y0 < y1 else -1)
        err = dx + dy
        lo, hi = -((width - 1) // 2), width // 2
        while True:
            for o in range(lo, hi + 1):
                if dx >= -dy:
                    self.put(x0, y0 + o, c)
                else:
                    self.put(x0 + o, y0, c)
            if x0 == x1 and y0 == y1:
                break
            e2 = 2 * err
            if e2 >= dy:
                err += dy
                x0 += sx
            if e2 <= dx:
                err += dx
                y0 += sy

    def disc(self, cx2, cy2, r2_outer, c, r2_inner=-1, where=None):
        """Pixels whose centres lie within a ring around (cx2/2, cy2/2);
        radii squared in half-pixel units, so that centres may fall
        between pixels. `where` (dx, dy) -> bool narrows the ring."""
        for y in range(self.h):
            for x in range(self.w):
                dx, dy = 2 * x + 1 - cx2, 2 * y + 1 - cy2
                d = dx * dx + dy * dy
                if r2_inner < d <= r2_outer and (where is None or where(dx, dy)):
                    self.put(x, y, c)

    def round_box(self, x0, y0, x1, y1, face, edge):
        self.fill(x0 + 1, y0, x1 - 1, y1, face)
        self.fill(x0, y0 + 1, x1, y1 - 1, face)
        self.fill(x0 + 1, y0, x1 - 1, y0, edge)
        self.fill(x0 + 1, y1, x1 - 1, y1, edge)
        self.fill(x0, y0 + 1, x0, y1 - 1, edge)
        self.fill(x1, y0 + 1, x1, y1 - 1, edge)

    def triangle_right(self, x0, ym, length, half, c):
        """A filled arrowhead pointing right, its base at x0."""
        for i in range(length):
            h = half - i * half // length
            self.fill(x0 + i, ym - h, x0 + i, ym + h, c)

    def triangle_up(self, xm, y0, height, half, c):
        for i in range(height):
            h = i * half // max(1, height - 1)
            self.fill(xm - h, y0 + i, xm + h, y0 + i, c)

    def blit(self, other, x0, y0):
        for y in range(other.h):
            for x in range(other.w):
                c = other.get(x, y)
                if c is not None:
                    self.put(x0 + x, y0 + y, c)

    def text(self, x0, y0, s, c, scale=1):
        x = x0
        for ch in s:
            rows = GLYPHS[ch]
            for gy, bits in enumerate(rows):
                for gx in range(5):
                    if bits & (0x10 >> gx):
                        self.fill(x + gx * scale, y0 + gy * scale,
                                  x + gx * scale + scale - 1, y0 + gy * scale + scale - 1, c)
            x += 6 * scale

    def mapped(self, f):
        out = Canvas(self.w, self.h)
        out.px = [f(c) for c in self.px]
        return out

    def crop(self, x0, y0, x1, y1):
        out = Canvas(x1 - x0 + 1, y1 - y0 + 1)
        for y in range(y0, y1 + 1):
            for x in range(x0, x1 + 1):
                out.px[(y - y0) * out.w + x - x0] = self.get(x, y)
        return out


# 5 by 7 glyphs, a row a number, the leftmost pixel in bit 4.
GLYPHS = {
    'V': (0x11, 0x11, 0x11, 0x11, 0x11, 0x0A, 0x04),
    'O': (0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E),
    'R': (0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11),
    'T': (0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04),
    'A': (0x0E, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11),
    'L': (0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F),
    'Y': (0x11, 0x11, 0x0A, 0x04, 0x04, 0x04, 0x04),
    '?': (0x0E, 0x11, 0x01, 0x02, 0x04, 0x00, 0x04),
    'i': (0x04, 0x00, 0x0C, 0x04, 0x04, 0x04, 0x0E),
    '!': (0x04, 0x04, 0x04, 0x04, 0x04, 0x00, 0x04),
}


# ---------------------------------------------------------------- symbols

def drive(c, x0, y0, w, h):
    """A drive seen from the front and a little above, in the box."""
    top = max(2, h // 4)
    # the top face, a band narrowing towards the back
    for i in range(top):
        inset = (top - i) * w // (6 * top)
        c.fill(x0 + inset, y0 + i, x0 + w - 1 - inset, y0 + i, STEEL_LIGHT)
    c.line(x0 + w // 6, y0, x0 + w - 1 - w // 6, y0, STEEL_DARK)
    c.line(x0, y0 + top, x0 + w // 6, y0, STEEL_DARK)
    c.line(x0 + w - 1, y0 + top, x0 + w - 1 - w // 6, y0, STEEL_DARK)
    # the front
    c.fill(x0, y0 + top, x0 + w - 1, y0 + h - 1, STEEL)
    c.rect(x0, y0 + top, x0 + w - 1, y0 + h - 1, STEEL_DARK)
    if h >= 12:
        c.fill(x0 + 1, y0 + h - 2, x0 + w - 2, y0 + h - 2, SHADOW)
        slot = y0 + top + (h - top) // 2
        c.fill(x0 + w // 8, slot, x0 + w * 5 // 8, slot, STEEL_DARK)
    led = max(1, w // 16)
    lx, ly = x0 + w - 2 - 2 * led, y0 + h - 2 - 2 * led
    c.fill(lx, ly, lx + led, ly + led, GREEN)


def platter(c, x0, y0, size, face, edge, hub=True):
    """A disk platter seen from above: a circle with its hub."""
    cx2, cy2 = 2 * x0 + size, 2 * y0 + size
    r = size
    c.disc(cx2, cy2, r * r, edge)
    c.disc(cx2, cy2, (r - 2) * (r - 2), face)
    if hub and size >= 8:
        hr = max(2, size // 5)
        c.disc(cx2, cy2, hr * hr, edge)


def partition(c, x0, y0, size):
    """A platter with one quarter pulled out and coloured: a part of a disk."""
    platter(c, x0, y0 + size // 10, size - size // 10, FACE_DARK, STEEL_DARK, hub=False)
    s = size - size // 10
    off = max(1, size // 10)
    cx2, cy2 = 2 * (x0 + off) + s, 2 * y0 + s + 2 * (size // 10) - 2 * off
    quarter = lambda dx, dy: dx > 0 and dy < 0
    c.disc(cx2, cy2, s * s, BLUE_DARK, where=quarter)
    c.disc(cx2, cy2, (s - 2) * (s - 2), BLUE_LIGHT, where=lambda dx, dy: dx > 2 and dy < -2)


def image_file(c, x0, y0, w, h):
    """A page with a folded corner holding a platter: an image file."""
    fold = max(3, w // 4)
    c.fill(x0, y0, x0 + w - 1 - fold, y0 + h - 1, PAPER)
    c.fill(x0, y0 + fold, x0 + w - 1, y0 + h - 1, PAPER)
    c.line(x0, y0, x0 + w - 1 - fold, y0, FRAME)
    c.line(x0, y0, x0, y0 + h - 1, FRAME)
    c.line(x0, y0 + h - 1, x0 + w - 1, y0 + h - 1, FRAME)
    c.line(x0 + w - 1, y0 + fold, x0 + w - 1, y0 + h - 1, FRAME)
    c.line(x0 + w - 1 - fold, y0, x0 + w - 1, y0 + fold, FRAME)
    c.fill(x0 + w - 1 - fold, y0 + 1, x0 + w - 1 - fold, y0 + fold, SHADOW)
    c.fill(x0 + w - 1 - fold, y0 + fold, x0 + w - 2, y0 + fold, SHADOW)
    size = min(w - 4, h - fold - 3)
    if size >= 5:
        platter(c, x0 + (w - size) // 2, y0 + fold + (h - fold - size) // 2, size, STEEL_LIGHT, BLUE)


def symbol(kind, w, h):
    """The drive, partition or image symbol filling a w by h picture."""
    c = Canvas(w, h)
    if kind == 'drive':
        dh = h * 3 // 5 if w > h * 2 // 3 else h * 2 // 3
        drive(c, 0, (h - dh) // 2, w, dh)
    elif kind == 'partition':
        size = min(w, h)
        partition(c, (w - size) // 2, (h - size) // 2, size)
    else:
        iw = min(w, h * 4 // 5)
        image_file(c, (w - iw) // 2, 0, iw, h)
    return c


def stacked(kind, w, h):
    """Several of a kind stacked, the front one lowest and leftmost."""
    c = Canvas(w, h)
    sw, sh = w * 3 // 4, h * 3 // 4
    one = symbol(kind, sw, sh)
    steps = 3
    for i in range(steps):
        c.blit(one, (w - sw) * (steps - 1 - i) // (steps - 1), (h - sh) * i // (steps - 1))
    return c


# ---------------------------------------------------------------- GIF writer

def lzw(indices, min_size):
    """The LZW code stream of a GIF image, packed least significant bit first."""
    clear, end = 1 << min_size, (1 << min_size) + 1
    out, acc, nbits = bytearray(), 0, 0

    def emit(code, size):
        nonlocal acc, nbits
        acc |= code << nbits
        nbits += size
        while nbits >= 8:
            out.append(acc & 0xFF)
            acc >>= 8
            nbits -= 8

    size = min_size + 1
    table, next_code = {}, end + 1
    emit(clear, size)
    prefix = None
    for k in indices:
        if prefix is None:
            prefix = k
            continue
        if (prefix, k) in table:
            prefix = table[(prefix, k)]
            continue
        emit(prefix, size)
        if next_code < 4095:
            table[(prefix, k)] = next_code
            next_code += 1
            if next_code > (1 << size) and size < 12:
                size += 1
        else:
            # The table is full: start again, as the decoder will.
            emit(clear, size)
            table, next_code, size = {}, end + 1, min_size + 1
        prefix = k
    if prefix is not None:
        emit(prefix, size)
    emit(end, size)
    if nbits:
        out.append(acc & 0xFF)
    return bytes(out)


def sub_blocks(data):
    out = bytearray()
    for i in range(0, len(data), 255):
        part = data[i:i + 255]
        out.append(len(part))
        out += part
    return bytes(out) + b'\0'


def table_bits(n):
    bits = 1
    while (1 << bits) < n:
        bits += 1
    return bits


def colour_table(colours):
    bits = table_bits(max(2, len(colours)))
    padded = list(colours) + [BLACK] * ((1 << bits) - len(colours))
    return bits, b''.join(bytes(c) for c in padded)


class Frame:
    """One image of a file: a rectangle of the screen, what becomes of it
    before the next frame (1 leave, 2 clear to transparent, 3 restore),
    whether it has a colour table of its own and interlaced rows."""

    def __init__(self, canvas, left=0, top=0, disposal=1, local=False, interlace=False, delay=10):
        self.canvas, self.left, self.top = canvas, left, top
        self.disposal, self.local, self.interlace, self.delay = disposal, local, interlace, delay


def palette_of(canvases):
    colours = sorted({c for cv in canvases for c in cv.px if c is not None})
    return colours


def gif(w, h, frames, comment=None):
    """The bytes of a GIF89a file of the frames on a w by h screen."""
    shared = [f.canvas for f in frames if not f.local]
    colours = palette_of(shared) if shared else [BLACK]
    # One more entry for transparency when a frame needs it.
    any_clear = any(None in f.canvas.px for f in frames if not f.local)
    if len(colours) + any_clear > 256:
        raise SystemExit('pictures.py: more than 256 colours in one table')
    global_clear = len(colours) if any_clear else None
    gbits, gtable = colour_table(colours + ([(255, 0, 255)] if any_clear else []))
    out = bytearray(b'GIF89a')
    out += struct.pack('<HHBBB', w, h, 0x80 | 0x70 | (gbits - 1), 0, 0)
    out += gtable
    if len(frames) > 1:
        out += b'\x21\xff\x0bNETSCAPE2.0\x03\x01\x00\x00\x00'
    if comment:
        out += b'\x21\xfe' + sub_blocks(comment.encode('ascii'))
    for f in frames:
        cv = f.canvas
        if f.local:
            lcolours = palette_of([cv])
            has_clear = None in cv.px
            clear = len(lcolours) if has_clear else None
            bits, ltable = colour_table(lcolours + ([(0, 255, 255)] if has_clear else []))
        else:
            lcolours, clear, bits, ltable = colours, global_clear, gbits, b''
        index = {c: i for i, c in enumerate(lcolours)}
        flags = (f.disposal << 2) | (1 if clear is not None and None in cv.px else 0)
        out += struct.pack('<BBBBHBB', 0x21, 0xF9, 4, flags, f.delay, clear or 0, 0)
        desc = (0x80 | (bits - 1) if f.local else 0) | (0x40 if f.interlace else 0)
        out += struct.pack('<BHHHHB', 0x2C, f.left, f.top, cv.w, cv.h, desc)
        out += ltable
        rows = list(range(cv.h))
        if f.interlace:
            rows = rows[0::8] + rows[4::8] + rows[2::4] + rows[1::2]
        indices = [clear if cv.get(x, y) is None else index[cv.get(x, y)] for y in rows for x in range(cv.w)]
        min_size = max(2, bits)
        out.append(min_size)
        out += sub_blocks(lzw(indices, min_size))
    out += b'\x3b'
    return bytes(out)


def still(canvas):
    return gif(canvas.w, canvas.h, [Frame(canvas)])


# ---------------------------------------------------------------- pictures

def kind_symbols(size_w, size_h):
    return {k: symbol(k, size_w, size_h) for k in ('drive', 'partition', 'image')}


def arrow(src_row, dst_row):
    """The copy-pair chooser's arrow from a source row to a target row:
    the rows are 51 pixels high with 15 between them."""
    w, h = 96, 183
    c = Canvas(w, h)
    ys, yd = 25 + 66 * src_row, 25 + 66 * dst_row
    for colour, width in ((NAVY, 7), (YELLOW, 3)):
        c.line(2, ys, 22, ys, colour, width)
        c.line(22, ys, 66, yd, colour, width)
        c.line(66, yd, 78, yd, colour, width)
    c.triangle_right(76, yd, 18, 9, NAVY)
    c.triangle_right(78, yd, 14, 6, YELLOW)
    return c


MODES_W, MODES_H = 156, 76
MODES_INNER = (10, 10, 145, 63)  # where the kinds' symbols are drawn
# The kinds of the copy-type chooser by picture index: source, target.
MODE_KINDS = (('partition', 'partition'), ('image', 'partition'), ('partition', 'image'),
              ('drive', 'drive'), ('image', 'drive'), ('drive', 'image'))


def modes_panel():
    c = Canvas(MODES_W, MODES_H)
    c.round_box(0, 0, MODES_W - 1, MODES_H - 1, BLUE_DARK, BLUE_LIGHT)
    c.rect(2, 2, MODES_W - 3, MODES_H - 3, BLUE)
    return c


def modes_symbols(src, dst):
    x0, y0, x1, y1 = MODES_INNER
    c = Canvas(x1 - x0 + 1, y1 - y0 + 1, BLUE_DARK)
    syms = kind_symbols(48, 40)
    c.blit(syms[src], 4, 7)
    c.blit(syms[dst], c.w - 52, 7)
    c.line(56, 27, 74, 27, YELLOW, 3)
    c.triangle_right(74, 27, 8, 6, YELLOW)
    return c


def modes_selected():
    """What selection adds: a bright frame and a check mark, nothing else."""
    c = Canvas(MODES_W, MODES_H)
    c.rect(0, 0, MODES_W - 1, MODES_H - 1, YELLOW)
    c.rect(1, 1, MODES_W - 2, MODES_H - 2, YELLOW)
    c.rect(2, 2, MODES_W - 3, MODES_H - 3, ORANGE)
    c.fill(MODES_W - 17, MODES_H - 15, MODES_W - 5, MODES_H - 5, GREEN_DARK)
    c.line(MODES_W - 15, MODES_H - 10, MODES_W - 12, MODES_H - 7, WHITE, 2)
    c.line(MODES_W - 12, MODES_H - 7, MODES_W - 7, MODES_H - 13, WHITE, 2)
    return c


def modes():
    """Twelve frames: each kind unselected, then selected. A kind's frame
    draws only its symbols over the panel left by the previous kind; the
    selected frame is drawn with transparency and restored afterwards."""
    frames = []
    for kind, (src, dst) in enumerate(MODE_KINDS):
        sym = modes_symbols(src, dst)
        if kind == 0:
            first = modes_panel()
            first.blit(sym, MODES_INNER[0], MODES_INNER[1])
            frames.append(Frame(first))
        else:
            frames.append(Frame(sym, MODES_INNER[0], MODES_INNER[1]))
        frames.append(Frame(modes_selected(), disposal=3))
    return gif(MODES_W, MODES_H, frames, comment='copy types')


def banner():
    w, h = 620, 60
    c = Canvas(w, h)
    for y in range(h):
        shade = 24 + y * 40 // h
        c.fill(0, y, w - 1, y, (shade // 2, shade, 40 + shade * 2))
    c.fill(0, h - 3, w - 1, h - 1, BLUE_LIGHT)
    c.text(22, 13, 'VORTALY', BLACK, 5)
    c.text(20, 11, 'VORTALY', WHITE, 5)
    syms = kind_symbols(48, 40)
    c.blit(syms['drive'], 440, 10)
    c.line(496, 30, 516, 30, YELLOW, 3)
    c.triangle_right(516, 30, 8, 6, YELLOW)
    c.blit(syms['image'], 532, 10)
    frames = [Frame(c, delay=200)]
    # A light running along the strip; only the first frame is shown.
    for i, x in enumerate((250, 330)):
        glint = Canvas(40, 4)
        for gx in range(40):
            glint.fill(gx, 0, gx, 3, YELLOW if 12 <= gx < 28 else ORANGE)
        frames.append(Frame(glint, x, h - 5, disposal=2 if i == 0 else 1))
    return gif(w, h, frames)


def run():
    """The copy screen's animation between the source and target pictures:
    blocks travel from left to right above a track that then fills up."""
    w, h = 96, 51
    track = Canvas(w, 11)
    track.fill(0, 3, w - 1, 7, STEEL_DARK)
    for i in range(8):
        track.rect(2 + i * 12, 2, 10 + i * 12, 8, STEEL_LIGHT)
    packet = Canvas(18, 24)
    packet.round_box(0, 0, 17, 23, PAPER, FRAME)
    for y in (5, 9, 13, 17):
        packet.fill(3, y, 14, y + 1, BLUE)
    packet.put(0, 0, CLEAR)
    packet.put(17, 23, CLEAR)
    lit = Canvas(46, 7, GREEN)
    for i in range(4):
        lit.rect(i * 12, 0, 8 + i * 12, 6, GREEN_DARK)
    frames = [
        Frame(track, 0, 38, disposal=1, interlace=True),
        Frame(packet, 4, 8, disposal=2, local=True),
        Frame(packet, 26, 8, disposal=2),
        Frame(packet, 48, 8, disposal=3),
        Frame(packet, 72, 8, disposal=2),
        Frame(lit, 2, 40, disposal=1),
        Frame(lit, 50, 40, disposal=1, interlace=True),
        Frame(Canvas(w, 9, CLEAR), 0, 38, disposal=2),
    ]
    frames[-1].canvas.fill(44, 0, 51, 8, RED)
    return gif(w, h, frames, comment='copy running')


def button(glyph, state):
    """A 20 by 20 button: '' normal, 'm' under the pointer, 'p' pressed."""
    pressed, pointed = 'p' in state, 'm' in state
    c = Canvas(20, 20)
    face = FACE_DARK if pressed else FACE_LIGHT if pointed else FACE
    c.round_box(0, 0, 19, 19, face, BLUE if pointed else FRAME)
    if pressed:
        c.fill(1, 1, 18, 1, SHADOW)
        c.fill(1, 1, 1, 18, SHADOW)
    else:
        c.fill(1, 18, 18, 18, SHADOW)
        c.fill(18, 1, 18, 18, SHADOW)
        c.fill(1, 1, 17, 1, WHITE)
        c.fill(1, 1, 1, 17, WHITE)
    o = 1 if pressed else 0
    if glyph == '?':
        c.text(7 + o, 6 + o, '?', BLUE_DARK)
        c.text(8 + o, 6 + o, '?', BLUE_DARK)
    else:
        c.line(6 + o, 6 + o, 13 + o, 13 + o, RED_DARK, 2)
        c.line(13 + o, 6 + o, 6 + o, 13 + o, RED_DARK, 2)
    return c


def speedtest():
    c = Canvas(20, 20)
    c.round_box(0, 0, 19, 19, FACE, FRAME)
    c.disc(20, 30, 14 * 14, FRAME, where=lambda dx, dy: dy <= 0)
    c.disc(20, 30, 12 * 12, WHITE, where=lambda dx, dy: dy <= 0)
    for x, y in ((4, 14), (5, 10), (10, 6), (15, 10), (16, 14)):
        c.put(x, y, FRAME)
    c.line(10, 14, 14, 8, RED, 1)
    c.fill(9, 14, 11, 15, FRAME)
    return c


def gear(size):
    c = Canvas(size, size)
    s2 = size
    tooth = max(1, size // 8)
    m = size // 2
    for dx, dy in ((0, -1), (0, 1), (-1, 0), (1, 0)):
        x, y = m + dx * (m - tooth), m + dy * (m - tooth)
        c.fill(x - tooth, y - tooth, x + tooth - (size % 2 == 0), y + tooth - (size % 2 == 0), STEEL_DARK)
    for dx, dy in ((-1, -1), (1, -1), (-1, 1), (1, 1)):
        x, y = m + dx * (m * 7 // 10), m + dy * (m * 7 // 10)
        c.fill(x - tooth, y - tooth, x + tooth - 1, y + tooth - 1, STEEL_DARK)
    r = size - 2 * tooth - 2
    c.disc(s2, s2, r * r, STEEL_DARK)
    c.disc(s2, s2, (r - 2) * (r - 2), STEEL)
    c.disc(s2, s2, (r // 3) * (r // 3), FACE_LIGHT)
    return c


def cycle(size):
    """Two arrows chasing each other round a circle."""
    c = Canvas(size, size)
    r_out, r_in = size - 2, size - 8
    c.disc(size, size, r_out * r_out, GREEN_DARK, r_in * r_in,
           where=lambda dx, dy: not (dx > 0 and -6 < dy < 8) and not (dx < 0 and -8 < dy < 6))
    c.disc(size, size, (r_out - 1) * (r_out - 1), GREEN, (r_in + 1) * (r_in + 1),
           where=lambda dx, dy: not (dx > 0 and -6 < dy < 8) and not (dx < 0 and -8 < dy < 6))
    m = size // 2
    c.triangle_up(size - 5, m - 3, 6, 4, GREEN_DARK)
    for i in range(6):
        h = i * 4 // 5
        c.fill(4 - h, m + 2 - i, 4 + h, m + 2 - i, GREEN_DARK)
    return c


def disc_badge(colour, glyph):
    c = Canvas(32, 32)
    c.disc(32, 32, 30 * 30, BLUE_DARK if colour == BLUE else colour)
    c.disc(32, 32, 27 * 27, colour)
    c.disc(26, 24, 8 * 8, BLUE_LIGHT if colour == BLUE else colour)
    c.text(11, 9, glyph, WHITE, 2)
    return c


def warning():
    c = Canvas(32, 32)
    c.triangle_up(15, 2, 28, 14, FRAME)
    c.triangle_up(15, 5, 24, 11, YELLOW)
    c.text(13, 11, '!', BLACK, 1)
    c.text(14, 11, '!', BLACK, 1)
    c.fill(13, 12, 16, 21, BLACK)
    c.fill(13, 25, 16, 27, BLACK)
    return c


def grid_icon(filled, colour):
    """A 32 by 32 map of blocks, `filled` naming the lit cells of 5 by 5."""
    c = Canvas(32, 32)
    c.fill(0, 0, 31, 31, FRAME)
    c.fill(1, 1, 30, 30, WHITE)
    for i in range(25):
        x, y = 2 + (i % 5) * 6, 2 + (i // 5) * 6
        c.fill(x, y, x + 4, y + 4, colour if i in filled else FACE)
    return c


def sparsa(state):
    c = grid_icon({0, 3, 6, 12, 14, 18, 21, 24}, BLUE)
    if state == 'on':
        c.fill(18, 18, 31, 31, GREEN_DARK)
        c.line(20, 25, 23, 28, WHITE, 2)
        c.line(23, 28, 29, 20, WHITE, 2)
    elif state == 'off':
        c.fill(18, 18, 31, 31, RED_DARK)
        c.line(21, 21, 28, 28, WHITE, 2)
        c.line(28, 21, 21, 28, WHITE, 2)
    else:
        c = c.mapped(grey_of)
    return c


def defrag():
    c = grid_icon(set(range(13)), BLUE)
    c.triangle_right(22, 26, 8, 4, ORANGE)
    return c


def zip_cramp():
    """A block pressed between two jaws."""
    c = Canvas(32, 32)
    c.fill(0, 6, 5, 25, STEEL_DARK)
    c.fill(26, 6, 31, 25, STEEL_DARK)
    c.fill(6, 14, 9, 17, STEEL)
    c.fill(22, 14, 25, 17, STEEL)
    c.fill(10, 9, 21, 22, ORANGE)
    c.rect(10, 9, 21, 22, FRAME)
    for y in (12, 15, 18):
        c.fill(12, y, 19, y, YELLOW)
    return c


def format16():
    c = Canvas(16, 16)
    c.disc(16, 16, 15 * 15, STEEL_DARK)
    c.disc(16, 16, 13 * 13, STEEL_LIGHT)
    c.disc(16, 16, 9 * 9, STEEL_DARK, 7 * 7)
    c.disc(16, 16, 3 * 3, STEEL_DARK)
    c.line(9, 3, 13, 7, RED, 2)
    return c


def frame_icon():
    c = Canvas(16, 16)
    c.round_box(0, 0, 15, 15, BLUE, BLUE_DARK)
    c.text(5, 4, 'V', WHITE)
    c.text(6, 4, 'V', WHITE)
    c.fill(2, 13, 13, 13, YELLOW)
    return c


def dummy():
    c = Canvas(16, 16)
    c.fill(1, 1, 14, 14, FACE)
    c.rect(1, 1, 14, 14, SHADOW)
    return c


def pictures():
    """Every picture of the program by file name."""
    out = {}
    out['vortaly.4.modes.gif'] = modes()
    out['vortaly.4.banner.gif'] = banner()
    out['dummyicon.gif'] = still(dummy())
    out['opticon.gif'] = still(gear(16))
    out['opticonbig.gif'] = still(gear(32))
    out['cycle32.gif'] = still(cycle(32))
    for kind, stem in (('drive', 'harddisk'), ('image', 'image'), ('partition', 'partition')):
        out[stem + '16.gif'] = still(symbol(kind, 16, 16))
        out[stem + '32.gif'] = still(symbol(kind, 32, 32))
        big = symbol(kind, 64, 51)
        out[stem + '64x51.gif'] = still(big)
        out['gray' + stem + '64x51.gif'] = still(big.mapped(grey_of))
        if kind != 'image':
            out[stem + '.mult.64x51.gif'] = still(stacked(kind, 64, 51))
    for glyph, stem in (('?', 'bthelp'), ('x', 'btclose')):
        for state, suffix in (('', ''), ('m', '-m'), ('mp', '-mp'), ('p', '-p')):
            out[stem + suffix + '.gif'] = still(button(glyph, state))
    out['btspeedtest.gif'] = still(speedtest())
    for state in ('on', 'off', 'disabled'):
        out['vortaly.sparsa' + state + '.gif'] = still(sparsa(state))
    out['run.gif'] = run()
    out['vortaly.icon.16.aura.gif'] = still(frame_icon())
    rows = {'d': 0, 'p': 1, 'i': 2}
    for pair in ('dd', 'dp', 'di', 'pd', 'pp', 'pi', 'id', 'ip'):
        out['arrow_' + pair + '.gif'] = still(arrow(rows[pair[0]], rows[pair[1]]))
    out['format16.gif'] = still(format16())
    out['defrag.32.gif'] = still(defrag())
    out['zip.cramp.32.gif'] = still(zip_cramp())
    out['dlg.question.gif'] = still(disc_badge(BLUE, '?'))
    out['dlg.notice.gif'] = still(disc_badge(BLUE, 'i'))
    out['dlg.warning.gif'] = still(warning())
    return out


NAMES = [
    'vortaly.4.modes.gif', 'vortaly.4.banner.gif', 'dummyicon.gif', 'opticon.gif', 'opticonbig.gif',
    'cycle32.gif', 'harddisk16.gif', 'harddisk32.gif', 'harddisk64x51.gif', 'harddisk.mult.64x51.gif',
    'grayharddisk64x51.gif', 'image16.gif', 'image32.gif', 'image64x51.gif', 'grayimage64x51.gif',
    'partition16.gif', 'partition32.gif', 'partition64x51.gif', 'partition.mult.64x51.gif',
    'graypartition64x51.gif', 'bthelp.gif', 'bthelp-m.gif', 'bthelp-mp.gif', 'bthelp-p.gif',
    'btclose.gif', 'btclose-m.gif', 'btclose-mp.gif', 'btclose-p.gif', 'btspeedtest.gif',
    'vortaly.sparsaon.gif', 'vortaly.sparsaoff.gif', 'vortaly.sparsadisabled.gif', 'run.gif',
    'vortaly.icon.16.aura.gif', 'arrow_dd.gif', 'arrow_dp.gif', 'arrow_di.gif', 'arrow_pd.gif',
    'arrow_pp.gif', 'arrow_pi.gif', 'arrow_id.gif', 'arrow_ip.gif', 'format16.gif', 'defrag.32.gif',
    'zip.cramp.32.gif', 'dlg.question.gif', 'dlg.notice.gif', 'dlg.warning.gif',
]


def main(argv):
    if len(argv) == 2 and argv[1] == '--list':
        print('\n'.join(NAMES))
        return 0
    if len(argv) != 2:
        print('usage: pictures.py OUTDIR | --list', file=sys.stderr)
        return 2
    made = pictures()
    if sorted(made) != sorted(NAMES):
        print('pictures.py: the list of names and the pictures drawn differ', file=sys.stderr)
        return 1
    os.makedirs(argv[1], exist_ok=True)
    for name in NAMES:
        path = os.path.join(argv[1], name)
        with open(path + '.tmp', 'wb') as f:
            f.write(made[name])
        os.replace(path + '.tmp', path)
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
