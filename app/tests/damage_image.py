#!/usr/bin/env python3
"""Damages an image directory the way a bad medium or a careless hand would.

    damage_image.py DIR info                     streams as "index name type blocks highest length"
    damage_image.py DIR cut FILE N                FILE (in DIR) keeps its first N bytes
    damage_image.py DIR cutheader after-stream K  the header ends after stream K's entry
    damage_image.py DIR flip FILE OFFSET          one byte of FILE inverted
    damage_image.py DIR flipentry K TAG [BYTE]    one byte of a record of stream K's entry inverted
    damage_image.py DIR name K NEW                stream K's entry names NEW
    damage_image.py DIR set K TAG VALUE           a u64 record of stream K's entry set
    damage_image.py DIR unreadable K COUNT        stream K's entry claims COUNT unreadable blocks
    damage_image.py DIR delete FILE               FILE removed

The header file is the one file of DIR ending in ".img". Its layout: "IMGC",
u32 version, records {u32 tag, u32 length, bytes}; tag 5 (length 0) is
followed by a stream entry's own records up to the end record 0x1008.
"""
import os
import struct
import sys

END = 0x1008
NAME = 0x1000
UNREADABLE = 0x100A


def header_path(d):
    names = [n for n in sorted(os.listdir(d)) if n.lower().endswith(".img")]
    return os.path.join(d, names[-1])


def parse(data):
    """[(tag, payload, entry records or None, offset of payload)]"""
    assert data[:4] == b"IMGC"
    out, at = [], 8
    while at + 8 <= len(data):
        tag, length = struct.unpack_from("<II", data, at)
        at += 8
        if tag == 5:
            recs = []
            while True:
                t, n = struct.unpack_from("<II", data, at)
                recs.append([t, bytearray(data[at + 8:at + 8 + n]), at + 8])
                at += 8 + n
                if t == END:
                    break
            out.append([tag, b"", recs, at])
        else:
            out.append([tag, data[at:at + length], None, at])
            at += length
    return data[:8], out


def build(head, records):
    b = bytearray(head)
    for tag, payload, recs, _ in records:
        b += struct.pack("<II", tag, len(payload)) + payload
        for t, p, _ in recs or []:
            b += struct.pack("<II", t, len(p)) + p
    return bytes(b)


def entries(records):
    return [r[2] for r in records if r[0] == 5]


def rec(entry, tag):
    for r in entry:
        if r[0] == tag:
            return r
    raise SystemExit("no record %x" % tag)


def main():
    d, op, args = sys.argv[1], sys.argv[2], sys.argv[3:]
    hp = header_path(d)
    data = open(hp, "rb").read()
    head, records = parse(data)
    es = entries(records)
    if op == "info":
        for i, e in enumerate(es):
            g = lambda t: struct.unpack("<Q", bytes(rec(e, t)[1]))[0]
            print(i, rec(e, NAME)[1].decode(), struct.unpack("<I", bytes(rec(e, 0x1007)[1]))[0], g(0x1003),
                  g(0x1004), g(0x1002))
        return
    if op == "cut":
        path = os.path.join(d, args[0])
        with open(path, "r+b") as f:
            f.truncate(int(args[1]))
        return
    if op == "flip":
        path = os.path.join(d, args[0])
        with open(path, "r+b") as f:
            f.seek(int(args[1]))
            b = f.read(1)
            f.seek(int(args[1]))
            f.write(bytes([b[0] ^ 0xFF]))
        return
    if op == "delete":
        os.remove(os.path.join(d, args[0]))
        return
    e = es[int(args[0])] if op != "cutheader" else None
    if op == "cutheader":
        k = int(args[1])
        seen = -1
        for i, r in enumerate(records):
            if r[0] == 5:
                seen += 1
                if seen == k:
                    records = records[:i + 1]
                    break
    elif op == "flipentry":
        r = rec(e, int(args[1], 0))
        i = int(args[2]) if len(args) > 2 else 0
        r[1][i] ^= 0x80
    elif op == "name":
        rec(e, NAME)[1] = bytearray(args[1].encode())
    elif op == "set":
        rec(e, int(args[1], 0))[1] = bytearray(struct.pack("<Q", int(args[2], 0)))
    elif op == "unreadable":
        e[:] = [r for r in e if r[0] != UNREADABLE]
        e.insert(1, [UNREADABLE, bytearray(struct.pack("<QI", int(args[1], 0), 0)), 0])
    else:
        raise SystemExit("unknown operation " + op)
    open(hp, "wb").write(build(head, records))


if __name__ == "__main__":
    main()
