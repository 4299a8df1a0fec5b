#!/usr/bin/python3
"""Makes the seed corpora in fuzz/corpus/<harness>/.

Two kinds of seeds: files laid out byte by byte the way the format tests
build their fixtures (every layout the readers accept, and a few they
refuse), and small files written by other programs (ImageMagick, Pillow,
gifsicle, giflib) and by huevat's own writers. The files are kept in the
repository; run this again only to rebuild them (it needs the tools and a
built huevat: HUEVAT=path/to/huevat).
"""
import os
import struct
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(ROOT, "corpus")
CONVERT = "/usr/bin/convert"  # ImageMagick itself, whatever else is on PATH
MAX_SEED = 4096


def put(harness, name, data):
    if len(data) > MAX_SEED:
        print(f"skipped {harness}/{name}: {len(data)} bytes", file=sys.stderr)
        return
    os.makedirs(os.path.join(CORPUS, harness), exist_ok=True)
    with open(os.path.join(CORPUS, harness, name), "wb") as f:
        f.write(data)


def u16(v):
    return struct.pack("<H", v & 0xFFFF)


def u32(v):
    return struct.pack("<I", v & 0xFFFFFFFF)


def ramp(n, seed=0):
    return bytes((seed + i * 37) & 255 for i in range(n))


# ---------------------------------------------------------------- TGA
def tga_header(kind, width, height, depth, descriptor, y_origin=0, map_type=0, map_length=0, map_depth=0):
    return bytes([0, map_type, kind]) + u16(0) + u16(map_length) + bytes([map_depth]) + u16(0) + u16(y_origin) + \
        u16(width) + u16(height) + bytes([depth, descriptor])


def tga_rle(pixels, pixel_bytes):
    """Alternates a run packet and a raw packet, so both kinds occur."""
    out = bytearray()
    n = len(pixels) // pixel_bytes
    i = 0
    run = True
    while i < n:
        count = min(3 if run else 4, n - i)
        if run:
            out.append(0x80 | (count - 1))
            out += pixels[i * pixel_bytes:(i + 1) * pixel_bytes]
        else:
            out.append(count - 1)
            out += pixels[i * pixel_bytes:(i + count) * pixel_bytes]
        i += count
        run = not run
    return bytes(out)


def tga_seeds():
    w, h = 5, 3
    for kind, depth, desc in [(2, 24, 0x00), (2, 24, 0x20), (2, 32, 0x28), (2, 16, 0x20), (2, 15, 0x00),
                              (3, 8, 0x20), (3, 16, 0x00), (2, 8, 0x00)]:
        data = ramp(w * h * max(1, depth // 8 if depth != 15 else 2))
        put("tga", f"fixture-type{kind}-{depth}-{desc:02x}.tga", tga_header(kind, w, h, depth, desc) + data)
    # Colour-mapped: the reader takes the map as 768 bytes after the header.
    put("tga", "fixture-type1.tga", tga_header(1, w, h, 8, 0x20, map_type=1, map_length=256, map_depth=24) +
        ramp(768, 5) + ramp(w * h, 9))
    put("tga", "fixture-type9-rle.tga", tga_header(9, w, h, 8, 0x20, map_type=1, map_length=256, map_depth=24) +
        ramp(768, 5) + tga_rle(ramp(w * h, 9), 1))
    for depth in (16, 24, 32):
        pb = depth // 8
        put("tga", f"fixture-type10-rle-{depth}.tga", tga_header(10, w, h, depth, 0x20) + tga_rle(ramp(w * h * pb), pb))
    put("tga", "fixture-type11-rle-grey.tga", tga_header(11, w, h, 8, 0x20) + tga_rle(ramp(w * h), 1))
    put("tga", "fixture-top-margin.tga", tga_header(2, 3, 5, 24, 0x20, y_origin=7) + bytes(45))
    put("tga", "fixture-no-size.tga", tga_header(2, 0, 0, 16, 0x20) + bytes(8))
    put("tga", "fixture-truncated.tga", tga_header(2, 4, 4, 24, 0x00) + ramp(20))
    put("tga", "fixture-bad-depth.tga", tga_header(2, 2, 2, 12, 0x00) + bytes(12))


# ---------------------------------------------------------------- BMP
def bmp_header(width, height, bits, planes=1, compression=0, info_size=40):
    return b"BM" + u32(0) + u32(0) + u32(0) + u32(info_size) + u32(width) + u32(height) + u16(planes) + \
        u16(bits) + u32(compression) + bytes(20)


def bmp_seeds():
    w, h = 5, 3
    for bits in (8, 16, 24, 32):
        stride = (w * bits + 31) // 32 * 4
        table = ramp(1024, 3) if bits == 8 else b""
        put("bmp", f"fixture-{bits}.bmp", bmp_header(w, h, bits) + table + ramp(stride * h))
        put("bmp", f"fixture-{bits}-top-first.bmp", bmp_header(w, -h, bits) + table + ramp(stride * h, 1))
    put("bmp", "fixture-run-length-8.bmp", bmp_header(2, 2, 8, 1, 1) + bytes(1100))
    put("bmp", "fixture-bit-fields.bmp", bmp_header(2, 2, 32, 1, 3) + bytes(100))
    put("bmp", "fixture-4-bits.bmp", bmp_header(2, 2, 4) + bytes(100))
    put("bmp", "fixture-os2-header.bmp", bmp_header(2, 2, 24, info_size=12) + bytes(16))
    put("bmp", "fixture-truncated.bmp", bmp_header(4, 4, 24) + ramp(20))


def tga_layout_seeds():
    """The layouts today's tools write: ID fields, maps of every entry size,
    maps in true-colour files, a map starting past entry 0, and run-length
    packets that run across lines."""
    w, h = 5, 3
    ident = b"made by a fuzz seed"
    head = bytearray(tga_header(2, w, h, 24, 0x20))
    head[0] = len(ident)
    put("tga", "layout-id-field.tga", bytes(head) + ident + ramp(w * h * 3))
    for bits in (15, 16, 24, 32):
        entry = (bits + 7) // 8
        put("tga", f"layout-map-{bits}.tga", tga_header(1, w, h, 8, 0x20, map_type=1, map_length=16, map_depth=bits) +
            ramp(16 * entry, 2) + bytes(i % 16 for i in range(w * h)))
    put("tga", "layout-map-in-truecolour.tga",
        tga_header(2, w, h, 24, 0x00, map_type=1, map_length=4, map_depth=24) + ramp(12) + ramp(w * h * 3, 4))
    first = bytearray(tga_header(9, w, h, 8, 0x20, map_type=1, map_length=8, map_depth=24))
    first[3:5] = u16(100)
    put("tga", "layout-map-first-100-rle.tga", bytes(first) + ramp(24) + tga_rle(bytes(100 + i % 8 for i in range(w * h)), 1))
    # One run packet covering all three lines, then a raw packet across two.
    across = bytes([0x80 | 9, 1, 2, 3, 0x04]) + ramp(15)
    put("tga", "layout-rle-across-lines.tga", tga_header(10, w, h, 24, 0x20) + across)
    put("tga", "layout-rle-32-bottom-first.tga", tga_header(10, w, h, 32, 0x08) + tga_rle(ramp(w * h * 4), 4))
    footer = b"\0" * 8 + b"TRUEVISION-XFILE.\0"
    put("tga", "layout-footer.tga", tga_header(2, w, h, 16, 0x00) + ramp(w * h * 2) + footer)


def bmp_file(width, height, bits, pixels, compression=0, info_size=40, table=b"", masks=b""):
    info = u32(info_size) + u32(width) + u32(height) + u16(1) + u16(bits) + u32(compression) + u32(len(pixels)) + \
        u32(2835) + u32(2835) + u32(len(table) // 4) + u32(0)
    info += masks + bytes(max(0, info_size - len(info) - len(masks)))
    if info_size < 40:
        info = u32(12) + u16(width) + u16(height) + u16(1) + u16(bits)
    offset = 14 + len(info) + len(table)
    return b"BM" + u32(offset + len(pixels)) + u32(0) + u32(offset) + info + table + pixels


def bmp_layout_seeds():
    """1- and 4-bit lines, RLE4 and RLE8 with every escape, OS/2 headers
    with 3-byte tables, v4 and v5 headers, and bit fields."""
    w, h = 6, 4
    put("bmp", "layout-1-bit.bmp", bmp_file(w, h, 1, ramp(4 * h), table=ramp(8)))
    put("bmp", "layout-4-bits.bmp", bmp_file(w, h, 4, ramp(4 * h), table=ramp(64)))
    # Runs, an absolute run with its padding, end of line, a delta, end of bitmap.
    rle8 = bytes([3, 1, 0, 3, 5, 6, 7, 0, 0, 0, 0, 2, 2, 1, 4, 9, 0, 1])
    put("bmp", "layout-rle8-escapes.bmp", bmp_file(w, h, 8, rle8, compression=1, table=ramp(1024)))
    rle4 = bytes([4, 0x12, 0, 5, 0x34, 0x56, 0x70, 0, 0, 0, 0, 0, 2, 1, 1, 6, 0xAB, 0, 1])
    put("bmp", "layout-rle4-escapes.bmp", bmp_file(w, h, 4, rle4, compression=2, table=ramp(64)))
    put("bmp", "layout-rle8-no-end.bmp", bmp_file(w, h, 8, bytes([255, 3, 255, 4]), compression=1, table=ramp(1024)))
    put("bmp", "layout-os2-8.bmp", bmp_file(w, h, 8, ramp(8 * h), info_size=12, table=ramp(48)))
    put("bmp", "layout-os2-24.bmp", bmp_file(w, h, 24, ramp(20 * h), info_size=12))
    masks565 = u32(0xF800) + u32(0x07E0) + u32(0x001F) + u32(0)
    for size, name in ((108, "v4"), (124, "v5")):
        info = bmp_file(w, h, 16, ramp(12 * h), compression=3, info_size=size)
        info = info[:54] + masks565 + info[54 + 16:]
        put("bmp", f"layout-{name}-565.bmp", info)
        info = bmp_file(w, -h, 32, ramp(24 * h), compression=3, info_size=size)
        info = info[:54] + u32(0xFF0000) + u32(0xFF00) + u32(0xFF) + u32(0xFF000000) + info[54 + 16:]
        put("bmp", f"layout-{name}-32-top-first.bmp", info)
    # A 40-byte header with its three masks after it.
    plain = bmp_file(w, h, 16, b"", compression=3)
    offset = 14 + 40 + 12
    put("bmp", "layout-bitfields-555.bmp", plain[:10] + u32(offset) + plain[14:54] + u32(0x7C00) + u32(0x03E0) +
        u32(0x001F) + ramp(12 * h))


# ---------------------------------------------------------------- PCX
def pcx_header(version, bits, width, height, planes, bytes_per_line, encoding=1):
    h = bytearray(128)
    h[0], h[1], h[2], h[3] = 0x0A, version, encoding, bits
    h[4:6], h[6:8] = u16(3), u16(5)
    h[8:10], h[10:12] = u16(3 + width - 1), u16(5 + height - 1)
    h[65] = planes
    h[66:68] = u16(bytes_per_line)
    return bytes(h)


def pcx_rle(line):
    out = bytearray()
    i = 0
    while i < len(line):
        v = line[i]
        n = 1
        while n < 63 and i + n < len(line) and line[i + n] == v:
            n += 1
        if n > 1 or v >= 0xC0:
            out.append(0xC0 | n)
        out.append(v)
        i += n
    return bytes(out)


def pcx_seeds():
    w, h = 6, 3
    picture = bytes((x // 2 * 40 + y * 3) & 255 for y in range(h) for x in range(w))
    for version in (0, 2, 3, 5):
        body = b"".join(pcx_rle(picture[y * w:(y + 1) * w]) for y in range(h))
        put("pcx", f"fixture-v{version}-indexed.pcx", pcx_header(version, 8, w, h, 1, w) + body + b"\x0c" + ramp(768))
    body = b"".join(pcx_rle(ramp(w, y * 3 + p)) for y in range(h) for p in range(3))
    put("pcx", "fixture-three-planes.pcx", pcx_header(5, 8, w, h, 3, w) + body)
    put("pcx", "fixture-padded-lines.pcx", pcx_header(5, 8, 5, 2, 1, 6) + bytes([0xC6, 7, 0xC6, 9]) + b"\x0c" + ramp(768))
    put("pcx", "fixture-long-run.pcx", pcx_header(5, 8, 40, 3, 1, 40) + bytes([0xFF, 5]))
    put("pcx", "fixture-4-planes.pcx", pcx_header(5, 8, 4, 2, 4, 4) + bytes(32))


def few_colour_and_orientation_seeds():
    """PCX of 1, 2 and 4 bits in up to 4 planes; TGA lines stored right to
    left, and a Y origin at the height."""
    w, h = 11, 3
    for bits, planes in [(1, 1), (1, 2), (1, 3), (1, 4), (2, 1), (2, 2), (4, 1)]:
        line_bytes = (w * bits + 7) // 8 + 1
        header = bytearray(pcx_header(5, bits, w, h, planes, line_bytes))
        header[16:64] = ramp(48, bits * planes)
        body = b"".join(pcx_rle(ramp(line_bytes * planes, y * 7 + bits)) for y in range(h))
        put("pcx", f"layout-{bits}-bits-{planes}-planes.pcx", bytes(header) + body)
    w, h = 5, 3
    for kind, depth, desc in [(2, 24, 0x10), (2, 32, 0x38), (3, 16, 0x30), (1, 8, 0x10)]:
        head = tga_header(kind, w, h, depth, desc, map_type=1 if kind == 1 else 0, map_length=256 if kind == 1 else 0,
                          map_depth=24 if kind == 1 else 0)
        put("tga", f"layout-right-to-left-type{kind}-{depth}-{desc:02x}.tga",
            head + (ramp(768, 5) if kind == 1 else b"") + ramp(w * h * depth // 8, 3))
    for depth in (16, 32):
        put("tga", f"layout-right-to-left-rle-{depth}.tga",
            tga_header(10, w, h, depth, 0x30) + tga_rle(ramp(w * h * depth // 8), depth // 8))
    put("tga", "layout-y-origin-at-height.tga", tga_header(2, w, h, 24, 0x20, y_origin=h) + ramp(w * h * 3))


# ---------------------------------------------------------------- GIF
def lzw_plain(indices, min_code_size):
    """Codes without compression: a clear code before the table would widen
    the codes, so every code has min_code_size + 1 bits."""
    clear = 1 << min_code_size
    bits = min_code_size + 1
    codes = [clear]
    since_clear = 0
    for v in indices:
        if since_clear == clear - 2:
            codes.append(clear)
            since_clear = 0
        codes.append(v)
        since_clear += 1
    codes.append(clear + 1)
    out = bytearray()
    acc = nbits = 0
    for c in codes:
        acc |= c << nbits
        nbits += bits
        while nbits >= 8:
            out.append(acc & 255)
            acc >>= 8
            nbits -= 8
    if nbits:
        out.append(acc & 255)
    return bytes(out)


def gif_file(width, height, table_bits, indices, min_code_size, before=b"", image_flags=0, local=b"",
             block=255, terminated=True, data=None):
    b = bytearray(b"GIF89a" + u16(999) + u16(888))
    b.append((0x80 | 0x70 | (table_bits - 1)) if table_bits else 0x70)
    b += b"\0\0"
    if table_bits:
        b += bytes((255 - i) & 255 for i in range(3 << table_bits))
    b += before + b"," + bytes(4) + u16(width) + u16(height) + bytes([image_flags]) + local
    b.append(min_code_size)
    if data is None:
        data = lzw_plain(indices, min_code_size)
    for pos in range(0, len(data), block):
        chunk = data[pos:pos + block]
        b.append(len(chunk))
        b += chunk
    if terminated:
        b += b"\0;"
    return bytes(b)


def gif_seeds():
    w, h = 7, 4
    for table_bits, code_size in [(1, 2), (2, 2), (4, 4), (8, 8)]:
        indices = [(x + y) % (1 << table_bits) for y in range(h) for x in range(w)]
        put("gif", f"fixture-table{table_bits}-code{code_size}.gif", gif_file(w, h, table_bits, indices, code_size))
    indices = [(x * y) % 16 for y in range(h) for x in range(w)]
    extensions = b"!\xf9\x04\x01\x00\x00\x02\x00" + b"!\xfe\x05hello\x00" + b"!\xff\x0bNETSCAPE2.0\x03\x01\x00\x00\x00"
    put("gif", "fixture-extensions.gif", gif_file(w, h, 4, indices, 4, before=extensions))
    put("gif", "fixture-local-table.gif", gif_file(w, h, 4, indices, 4, image_flags=0x82, local=ramp(24)))
    put("gif", "fixture-interlaced.gif", gif_file(w, 9, 4, [i % 16 for i in range(w * 9)], 4, image_flags=0x40))
    put("gif", "fixture-small-blocks.gif", gif_file(w, h, 4, indices, 4, block=3))
    put("gif", "fixture-unterminated.gif", gif_file(w, h, 4, indices, 4, terminated=False))
    put("gif", "fixture-truncated-codes.gif", gif_file(w, h, 4, indices, 4, data=lzw_plain(indices, 4)[:6]))
    put("gif", "fixture-no-global-table.gif", gif_file(w, h, 0, indices, 4))
    # Local tables of every size, without and with a global one, and interlaced.
    for bits in (1, 3, 8):
        n = 1 << bits
        idx = [(x + 2 * y) % n for y in range(h) for x in range(w)]
        put("gif", f"layout-local-{bits}-no-global.gif",
            gif_file(w, h, 0, idx, max(2, bits), image_flags=0x80 | (bits - 1), local=ramp(3 * n, bits)))
    tall = [(x + y) % 8 for y in range(13) for x in range(w)]
    put("gif", "layout-local-interlaced.gif",
        gif_file(w, 13, 2, tall, 3, image_flags=0xC2, local=ramp(24, 7)))
    put("gif", "layout-interlaced-3-lines.gif", gif_file(w, 3, 2, [i % 4 for i in range(w * 3)], 2, image_flags=0x40))
    # A code beyond the next free table slot, and a clear code in the middle.
    put("gif", "fixture-odd-codes.gif", gif_file(4, 1, 2, [], 2, data=bytes([0x04 | 0x38, 0x1F, 0x05])))


# ---------------------------------------------------------------- DIS
def dis_seeds():
    for w, h in [(4, 3), (1, 1), (9, 2)]:
        body = b"".join(u16(y) + ramp(w, y) + ramp(w, y + 80) + ramp(w, y + 160) for y in range(h))
        put("dis", f"fixture-{w}x{h}.dis", u16(w) + u16(h) + body)
    put("dis", "fixture-truncated.dis", u16(8) + u16(8) + bytes(30))
    put("dis", "fixture-width-0.dis", u16(0) + u16(5) + bytes(10))


# ---------------------------------------------------------------- KVT
def pack_plane(cells):
    out = bytearray()
    i = 0
    while True:
        z = 0
        while z < min(4096 - i, 255) and cells[i + z] == 0:
            z += 1
        out.append(z)
        i += z
        if i == 4096:
            return bytes(out)
        lit = 0
        while lit < min(4096 - i, 255) and cells[i + lit] != 0:
            lit += 1
        out.append(lit)
        out += bytes(cells[i:i + lit])
        i += lit
        if i == 4096:
            return bytes(out)


def kvt(counts, total=None):
    """counts: {(red, green, blue): count} on 6-bit levels."""
    planes = [bytearray(4096) for _ in range(64)]
    overflow = []
    high = []
    for (r, g, b), n in sorted(counts.items()):
        cell = g * 64 + b
        if n < 128:
            planes[r][cell] = n
            continue
        control = r | ((n >> 7) & 0x1FF) << 7
        if n >= 65536:
            control |= 64
            high.append((6214 + 4 * len(overflow), n >> 16))
        overflow.append((cell, control))
        planes[r][cell] = 128 | (n & 127)
    packed = [pack_plane(p) for p in planes]
    out = bytearray(b"KVT1")
    for p in packed:
        out += u16(len(p))
    out += u16(len(overflow)) + u16(len(high))
    for p in packed:
        out += p
    for cell, control in overflow:
        out += u16(cell) + u16(control)
    for ref, count in high:
        out += u16(ref) + u16(count)
    out += u32(sum(counts.values()) if total is None else total)
    return bytes(out)


def varint(v):
    out = bytearray()
    while v >= 0x80:
        out.append((v & 0x7F) | 0x80)
        v >>= 7
    out.append(v)
    return bytes(out)


def kvt2(counts, total=None, cells=None):
    """Version 2: counts {(red, green, blue): count}; the total and the
    number of cells may be given wrong on purpose."""
    body = bytearray()
    following = 0
    for (r, g, b), n in sorted(counts.items()):
        index = r * 4096 + g * 64 + b
        body += varint(index - following) + varint(n - 1)
        following = index + 1
    total = sum(counts.values()) if total is None else total
    cells = len(counts) if cells is None else cells
    return b"KVT2" + struct.pack("<Q", total) + u32(cells) + bytes(body)


def kvt_seeds():
    put("histogram", "fixture-one-colour.kvt", kvt({(10, 20, 30): 5}))
    put("histogram", "fixture-few-colours.kvt",
        kvt({(0, 0, 0): 9, (63, 63, 63): 4, (32, 5, 60): 100, (1, 2, 3): 1, (40, 40, 0): 50}))
    put("histogram", "fixture-overflow.kvt", kvt({(3, 4, 5): 1000, (3, 4, 6): 7, (60, 1, 1): 300}))
    put("histogram", "fixture-high-count.kvt", kvt({(7, 7, 7): 200000, (8, 8, 8): 3}))
    spread = {(r, g, b): 1 + (r * 7 + g * 3 + b) % 120 for r in range(0, 64, 9) for g in range(0, 64, 13)
              for b in range(0, 64, 5)}
    put("histogram", "fixture-spread.kvt", kvt(spread, total=0x00010C07))
    put("histogram", "fixture-empty.kvt", kvt({}))
    put("histogram", "fixture-later-version.kvt", b"KVT3" + kvt({})[4:])
    put("histogram", "fixture-wide-tag-narrow-body.kvt", b"KVT2" + kvt({})[4:])
    few = {(0, 0, 0): 9, (63, 63, 63): 4, (32, 5, 60): 100, (1, 2, 3): 1, (40, 40, 0): 50}
    huge = {(0, 0, 0): 5 << 40, (10, 20, 30): (1 << 32) + 3, (10, 20, 31): 1 << 32, (63, 0, 63): 70000}
    put("histogram", "fixture-wide-one-colour.kvt", kvt2({(10, 20, 30): 5}))
    put("histogram", "fixture-wide-few-colours.kvt", kvt2(few))
    put("histogram", "fixture-wide-huge-counts.kvt", kvt2(huge))
    put("histogram", "fixture-wide-spread.kvt", kvt2(spread))
    put("histogram", "fixture-wide-empty.kvt", kvt2({}))
    # Damaged version 2 files: each is refused as corrupt.
    put("histogram", "fixture-wide-truncated.kvt", kvt2(few)[:-1])
    put("histogram", "fixture-wide-trailing-byte.kvt", kvt2(few) + b"\x00")
    put("histogram", "fixture-wide-total-one-more.kvt", kvt2(few, total=sum(few.values()) + 1))
    put("histogram", "fixture-wide-total-past-limit.kvt", kvt2(huge, total=(1 << 44) + 1))
    put("histogram", "fixture-wide-one-cell-more.kvt", kvt2(few, cells=len(few) + 1))
    put("histogram", "fixture-wide-all-cells-claimed.kvt", kvt2(few, cells=262144))
    put("histogram", "fixture-wide-overlong-count.kvt",
        b"KVT2" + struct.pack("<Q", 1) + u32(1) + b"\x05\x80\x00")
    put("histogram", "fixture-wide-cell-past-cube.kvt",
        b"KVT2" + struct.pack("<Q", 1) + u32(1) + varint(262144) + b"\x00")


# ---------------------------------------------------------------- size rules
def noise(n, seed):
    out = bytearray()
    x = seed
    for _ in range(n):
        x = (x * 1103515245 + 12345) & 0xFFFFFFFF
        out.append((x >> 16) & 255)
    return bytes(out)


def png_file(width, height, colour_type, idat):
    import zlib

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    ihdr = struct.pack(">IIBBBBB", width, height, 8, colour_type, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", idat) + chunk(b"IEND", b"")


def restated_jpeg(data, width, height):
    b = bytearray(data)
    for i in range(2, len(b) - 9):
        if b[i] == 0xFF and b[i + 1] in (0xC0, 0xC2, 0xC9, 0xCA):
            b[i + 5:i + 7] = struct.pack(">H", height)
            b[i + 7:i + 9] = struct.pack(">H", width)
            break
    return bytes(b)


def size_rule_seeds(tmp):
    """A few kilobytes stating 20000 x 20000 and 65535 x 65535 pixels (the
    readers refuse them), and small pictures coded as tightly as the format
    allows (read whole)."""
    import zlib
    for side in (20000, 65535):
        put("tga", f"size-raw-{side}.tga", tga_header(2, side, side, 24, 0x20) + noise(4000, 1))
        put("tga", f"size-runs-{side}.tga", tga_header(10, side, side, 24, 0x20) +
            b"".join(b"\x7f" + noise(384, p) for p in range(10)))
        put("pcx", f"size-literals-{side}.pcx", pcx_header(5, 8, side, side, 1, (side + 1) & ~1) +
            bytes(b & 0x7F for b in noise(3900, 2)))
        put("bmp", f"size-raw-{side}.bmp", bmp_header(side, side, 24) + noise(4000, 3))
        put("bmp", f"size-end-of-bitmap-{side}.bmp", bmp_header(side, side, 8, 1, 1) + bytes(1024) + b"\x00\x01")
        put("bmp", f"size-absolute-{side}.bmp", bmp_header(side, side, 8, 1, 1) + bytes(1024) +
            b"".join(b"\x00\xfe" + noise(254, r) for r in range(10)))
        put("dis", f"size-raw-{side}.dis", u16(side) + u16(side) + noise(4000, 4))
        put("gif", f"size-codes-{side}.gif", gif_file(side, side, 8, list(noise(3000, 5)), 8)[:4000])
        put("png", f"size-deflate-{side}.png", png_file(side, side, 2, zlib.compress(noise(4000, 6), 9))[:4000])
    put("tga", "size-tight-runs.tga", tga_header(10, 300, 300, 24, 0x20) +
        b"".join(bytes([0x80 | (min(128, 90000 - i) - 1), 90, 90, 90]) for i in range(0, 90000, 128)))
    put("pcx", "size-tight-runs.pcx", pcx_header(5, 8, 250, 250, 1, 250) +
        bytes([0xFF, 7, 0xFF, 7, 0xFF, 7, 0xC0 | 61, 7]) * 250 + b"\x0c" + ramp(768))
    put("bmp", "size-tight-runs.bmp", bmp_header(300, 300, 8, 1, 1) + ramp(1024) +
        bytes([255, 9, 45, 9, 0, 0]) * 300 + b"\x00\x01")
    put("png", "size-tight-deflate.png", png_file(1000, 1000, 0, zlib.compress(bytes(1001000), 9)))
    flat = os.path.join(tmp, "flat.gif")
    run(CONVERT, "-size", "1000x1000", "xc:gray40", flat)
    with open(flat, "rb") as f:
        put("gif", "size-tight-codes.gif", f.read())
    source = os.path.join(tmp, "noise.ppm")
    with open(source, "wb") as f:
        f.write(b"P6 256 256 255\n" + noise(256 * 256 * 3, 7))
    plain = os.path.join(tmp, "flat.ppm")
    with open(plain, "wb") as f:
        f.write(b"P6 320 320 255\n" + bytes([200]) * (320 * 320 * 3))
    for label, options in (("baseline", []), ("progressive", ["-progressive"]), ("arithmetic", ["-arithmetic"])):
        out = os.path.join(tmp, label + ".jpg")
        run("cjpeg", *options, "-outfile", out, source)
        with open(out, "rb") as f:
            data = f.read()
        for side in (20000, 65535):
            put("jpeg", f"size-{label}-{side}.jpg", restated_jpeg(data, side, side)[:4000])
        run("cjpeg", *options, "-outfile", out, plain)
        with open(out, "rb") as f:
            put("jpeg", f"size-tight-{label}.jpg", f.read())


# ---------------------------------------------------------------- other programs
def run(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def ppm(path, w, h):
    with open(path, "wb") as f:
        f.write(f"P6 {w} {h} 255\n".encode())
        f.write(bytes(v for y in range(h) for x in range(w)
                      for v in ((x * 255 // (w - 1)), (y * 255 // (h - 1)), ((x + y) * 20) & 255)))


def tool_seeds(tmp):
    source = os.path.join(tmp, "source.ppm")
    ppm(source, 20, 12)

    def read(path):
        with open(path, "rb") as f:
            return f.read()

    def magick(name, harness, *options):
        out = os.path.join(tmp, name)
        run(CONVERT, source, *options, out)
        put(harness, "imagemagick-" + name, read(out))

    magick("truecolor.tga", "tga", "-compress", "None")
    magick("rle.tga", "tga", "-compress", "RLE")
    magick("grey.tga", "tga", "-colorspace", "Gray", "-compress", "None")
    magick("mapped.tga", "tga", "-colors", "16", "-type", "Palette", "-compress", "None")
    magick("alpha.tga", "tga", "-alpha", "Set", "-compress", "None")
    magick("bmp3-24.bmp", "bmp", "-type", "TrueColor", "-define", "bmp:format=bmp3")
    magick("bmp3-8.bmp", "bmp", "-colors", "16", "-type", "Palette", "-define", "bmp:format=bmp3")
    magick("bmp4-32.bmp", "bmp", "-alpha", "Set", "-define", "bmp:format=bmp4")
    magick("rle8.bmp", "bmp", "-colors", "16", "-type", "Palette", "-compress", "RLE", "-define", "bmp:format=bmp3")
    magick("indexed.pcx", "pcx", "-colors", "16", "-type", "Palette")
    magick("truecolor.pcx", "pcx", "-type", "TrueColor")
    magick("plain.gif", "gif", "-colors", "32")
    magick("interlaced.gif", "gif", "-colors", "8", "-interlace", "GIF")

    try:
        from PIL import Image
        image = Image.open(source)
        for name, harness, img, kwargs in [
            ("truecolor.tga", "tga", image, {}),
            ("rle.tga", "tga", image, {"compression": "tga_rle"}),
            ("grey.tga", "tga", image.convert("L"), {}),
            ("mapped.tga", "tga", image.convert("P", palette=Image.ADAPTIVE, colors=16), {}),
            ("truecolor.bmp", "bmp", image, {}),
            ("indexed.bmp", "bmp", image.convert("P", palette=Image.ADAPTIVE, colors=16), {}),
            ("indexed.pcx", "pcx", image.convert("P", palette=Image.ADAPTIVE, colors=16), {}),
            ("truecolor.pcx", "pcx", image, {}),
            ("plain.gif", "gif", image.convert("P", palette=Image.ADAPTIVE, colors=16), {}),
            ("interlaced.gif", "gif", image.convert("P", palette=Image.ADAPTIVE, colors=4), {"interlace": True}),
        ]:
            out = os.path.join(tmp, "pillow-" + name)
            img.save(out, **kwargs)
            put(harness, "pillow-" + name, read(out))
    except ImportError:
        print("Pillow missing: no Pillow seeds", file=sys.stderr)

    plain = os.path.join(tmp, "plain.gif")
    run(CONVERT, source, "-colors", "16", plain)
    for name, options in [("optimized.gif", ["-O3"]), ("interlaced.gif", ["--interlace"]),
                          ("fewer-colours.gif", ["--colors", "8"])]:
        out = os.path.join(tmp, "gifsicle-" + name)
        run("gifsicle", *options, plain, "-o", out)
        put("gif", "gifsicle-" + name, read(out))
    # Two frames, the second with a local colour table of its own.
    frames = os.path.join(tmp, "frames.gif")
    second = os.path.join(tmp, "second.gif")
    run(CONVERT, source, "-negate", "-colors", "8", second)
    run("gifsicle", "--no-loopcount", plain, second, "-o", frames)
    put("gif", "gifsicle-two-frames.gif", read(frames))
    # giflib: the text form of a file, and back.
    built = os.path.join(tmp, "gifbuild.gif")
    dump = subprocess.run(["gifbuild", "-d", plain], check=True, capture_output=True).stdout
    with open(built, "wb") as f:
        f.write(subprocess.run(["gifbuild"], input=dump, check=True, capture_output=True).stdout)
    put("gif", "giflib-gifbuild.gif", read(built))

    huevat = os.environ.get("HUEVAT")
    if not huevat:
        print("HUEVAT not set: no seeds from huevat's writers", file=sys.stderr)
        return
    tga = os.path.join(tmp, "SOURCE.TGA")
    run(CONVERT, source, "-compress", "None", tga)
    for name, kind in [("OUT8.TGA", "(8)"), ("OUT16.TGA", "(16)"), ("OUT32.TGA", "(32)"), ("OUTG.TGA", "(g)"),
                       ("OUT.PCX", ""), ("OUT.GIF", ""), ("OUT.DIS", "")]:
        subprocess.run([huevat, "-q", "-d", "+o", "-i" + tga, "-o" + kind + os.path.join(tmp, name)], check=True,
                       cwd=tmp, stdout=subprocess.DEVNULL)
        harness = name.rsplit(".", 1)[1].lower()
        put(harness, "huevat-" + name.lower(), read(os.path.join(tmp, name.lower())))
    hist = os.path.join(tmp, "hist.kvt")
    subprocess.run([huevat, "-q", "-d", "-i" + tga, "-hn" + hist], check=True, cwd=tmp, stdout=subprocess.DEVNULL)
    put("histogram", "huevat-picture.kvt", read(hist.lower()))


def png_jpeg_seeds(tmp):
    """PNG in every colour type and its bit depths, interlaced too; JPEG
    baseline, progressive, grey and subsampled, from ImageMagick and Pillow."""
    source = os.path.join(tmp, "small.ppm")
    ppm(source, 12, 9)

    def read(path):
        with open(path, "rb") as f:
            return f.read()

    def magick(name, harness, *options):
        out = os.path.join(tmp, name)
        run(CONVERT, source, *options, out)
        put(harness, "imagemagick-" + name, read(out))

    for colour_type, depths in ((0, (1, 2, 4, 8, 16)), (2, (8, 16)), (3, (1, 2, 4, 8)), (4, (8, 16)), (6, (8, 16))):
        for depth in depths:
            options = ["-define", f"png:color-type={colour_type}", "-define", f"png:bit-depth={depth}"]
            if colour_type in (4, 6):
                options = ["-alpha", "Set"] + options
            if colour_type == 3:
                options = ["-colors", str(min(1 << depth, 256))] + options
            if colour_type == 0 and depth < 8:
                options = ["-colorspace", "Gray", "-depth", str(depth)] + options
            # No time stamps: the same seeds every time.
            options = ["-strip", "-define", "png:exclude-chunks=date,time"] + options
            magick(f"type{colour_type}-{depth}.png", "png", *options)
            if depth in (1, 8, 16):
                magick(f"type{colour_type}-{depth}-interlaced.png", "png", "-interlace", "PNG", *options)
    magick("baseline.jpg", "jpeg", "-quality", "80")
    magick("progressive.jpg", "jpeg", "-interlace", "JPEG", "-quality", "70")
    magick("grey.jpg", "jpeg", "-colorspace", "Gray")
    magick("restart.jpg", "jpeg", "-define", "jpeg:restart-interval=1", "-sampling-factor", "2x2")
    try:
        from PIL import Image
        image = Image.open(source)
        for name, img, kwargs in [
            ("grey-1.png", image.convert("1"), {}),
            ("palette-4.png", image.convert("P", palette=Image.ADAPTIVE, colors=4), {"bits": 2}),
            ("grey-alpha.png", image.convert("LA"), {}),
            ("grey-16.png", image.convert("L").convert("I").convert("I;16"), {}),
            ("rgba.png", image.convert("RGBA"), {}),
            ("transparency.png", image.convert("P", palette=Image.ADAPTIVE, colors=16), {"transparency": 3}),
        ]:
            out = os.path.join(tmp, "pillow-" + name)
            img.save(out, **kwargs)
            put("png", "pillow-" + name, read(out))
        for name, img, kwargs in [
            ("baseline-444.jpg", image, {"subsampling": 0, "quality": 90}),
            ("baseline-420.jpg", image, {"subsampling": 2}),
            ("progressive.jpg", image, {"progressive": True}),
            ("grey.jpg", image.convert("L"), {}),
            ("optimized.jpg", image, {"optimize": True, "quality": 30}),
        ]:
            out = os.path.join(tmp, "pillow-" + name)
            img.save(out, **kwargs)
            put("jpeg", "pillow-" + name, read(out))
    except ImportError:
        print("Pillow missing: no Pillow seeds", file=sys.stderr)


def main():
    # Seeds are (re)written by name; what the fuzzer merged into the corpora
    # stays. Remove a corpus directory by hand to rebuild it from scratch.
    tga_seeds()
    tga_layout_seeds()
    bmp_seeds()
    bmp_layout_seeds()
    pcx_seeds()
    few_colour_and_orientation_seeds()
    gif_seeds()
    dis_seeds()
    kvt_seeds()
    with tempfile.TemporaryDirectory() as tmp:
        tool_seeds(tmp)
        png_jpeg_seeds(tmp)
        size_rule_seeds(tmp)


if __name__ == "__main__":
    main()
