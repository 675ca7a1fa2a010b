"""The records of image header files, laid out by python3 rather than by
the code under test, for the seed scripts of the image targets: each
record is {u32 tag, u32 length, length bytes}."""
import struct


def rec(tag, body=b''):
    return struct.pack('<II', tag, len(body)) + body


def u64(v):
    return struct.pack('<Q', v)


def object_set(objects):
    """A stored object set: u32 count, then a record per (tag, body)."""
    return struct.pack('<I', len(objects)) + b''.join(rec(t, b) for t, b in objects)


def descriptor(name, start, length, blocks, stream_type, highest, objects=(), incomplete=False):
    """A stream descriptor's records in the order they are written: name,
    start, length, block count, stream type, highest block, the incomplete
    marker, the object set, the end."""
    d = rec(0x1000, name) + rec(0x1001, u64(start)) + rec(0x1002, u64(length)) + rec(0x1003, u64(blocks))
    d += rec(0x1007, struct.pack('<I', stream_type)) + rec(0x1004, u64(highest))
    if incomplete:
        d += rec(0x1009)
    return d + rec(0x2000, object_set(objects)) + rec(0x1008)


def header(name, descriptors):
    """An image header file up to its sector size: magic, version, name,
    creator, an empty comment, the date, then each descriptor behind its
    stream record."""
    h = b'IMGC' + struct.pack('<I', 1) + rec(0, name) + rec(1, b'Vortaly') + rec(2, b'')
    h += rec(4, bytes([26, 12]) + struct.pack('<H', 2026) + bytes([15, 9, 59]))
    return h + b''.join(rec(5) + d for d in descriptors)


def sector_size(n):
    return rec(6, u64(n))
