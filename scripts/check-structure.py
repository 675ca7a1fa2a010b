#!/usr/bin/env python3
"""Structure checks run by CI.

offsets:  le::get/put at a literal offset (`le::get32(p + 28)`) belongs in the
          header that describes that on-disk format, nowhere else.
floors:   platform <- ntfscore <- engine <- imaging, bootrepair <- app <-
          dialogs <- wizard <- window; a folder includes only from its own
          floor or the floors below it.
          Inside engine the same holds for its sub-folders: engine <- io <-
          partition <- fs <- fat, ntfs, ext <- clone.
circles:  no circle of includes between sub-folders (engine/clone,
          imaging/format, ...).

    python3 scripts/check-structure.py [offsets|floors|circles]...   (all by default)
    python3 scripts/check-structure.py --graph   (the sub-folder include graph)
"""
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CODE = ("platform", "ntfscore", "engine", "imaging", "bootrepair", "app", "dialogs", "wizard", "window")
FLOOR = {"platform": 0, "ntfscore": 1, "engine": 2, "imaging": 3, "bootrepair": 3, "app": 4,
         "dialogs": 5, "wizard": 6, "window": 7}
# Sub-folders that stand below their neighbours inside one folder.
INNER = {("platform/core", "platform/stream"), ("platform/core", "platform/text")}
# The floors inside engine: a sub-folder includes only from those below it
# ("engine" is the folder's own root files).
ENGINE_FLOOR = {"engine": 0, "engine/io": 1, "engine/partition": 2, "engine/fs": 3,
                "engine/fat": 4, "engine/ntfs": 4, "engine/ext": 4, "engine/clone": 5}

LITERAL = re.compile(r"le::(?:get|put)(?:8|16|24|32|48|64)\s*\([^,()]*(?:\([^()]*\))?[^,()]*\+\s*(?:0x[0-9a-fA-F]+|[0-9]+)\s*[,)]")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def sources():
    for top in CODE:
        for dirpath, dirs, files in os.walk(os.path.join(ROOT, top)):
            rel = os.path.relpath(dirpath, ROOT)
            if "/tests" in "/" + rel + "/" or rel.split(os.sep)[-1] == "tests":
                dirs[:] = []
                continue
            for f in files:
                if f.endswith((".cpp", ".h")):
                    yield os.path.join(rel, f)


def is_format_home(path):
    name = os.path.basename(path)
    return ("/format/" in "/" + path) or name.endswith(("format.h", "defs.h")) or name == "mbr.h"


def read(path):
    with open(os.path.join(ROOT, path), encoding="utf-8", errors="replace") as f:
        return f.read()


def check_offsets():
    bad = []
    for path in sources():
        if is_format_home(path):
            continue
        for n, line in enumerate(read(path).splitlines(), 1):
            if LITERAL.search(line):
                bad.append(f"{path}:{n}: literal offset outside a format header: {line.strip()}")
    return bad


def folder(path):
    parts = path.split("/")
    return "/".join(parts[:2]) if len(parts) > 2 else parts[0]


def includes():
    for path in sources():
        for inc in INCLUDE.findall(read(path)):
            top = inc.split("/")[0]
            if top in CODE:
                yield path, inc


def check_floors():
    bad = []
    for path, inc in includes():
        a, b = path.split("/")[0], inc.split("/")[0]
        if a != b and FLOOR[b] >= FLOOR[a]:
            bad.append(f"{path}: includes {inc} ({b} is not below {a})")
        fa, fb = folder(path), folder(inc)
        if (fa, fb) in INNER:
            bad.append(f"{path}: includes {inc} ({fb} is not below {fa})")
        if fa != fb and fa in ENGINE_FLOOR and fb in ENGINE_FLOOR and ENGINE_FLOOR[fb] >= ENGINE_FLOOR[fa]:
            bad.append(f"{path}: includes {inc} ({fb} is not below {fa})")
    return bad


def graph():
    edges = {}
    for path, inc in includes():
        a, b = folder(path), folder(inc)
        if a != b:
            edges.setdefault(a, set()).add(b)
    return edges


def check_circles():
    edges = graph()
    index, low, stack, on, out = {}, {}, [], set(), []
    counter = [0]

    def visit(v):  # Tarjan's strongly connected components
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on.add(v)
        for w in sorted(edges.get(v, ())):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            comp = []
            while True:
                w = stack.pop()
                on.discard(w)
                comp.append(w)
                if w == v:
                    break
            if len(comp) > 1:
                out.append("include circle between: " + " ".join(sorted(comp)))

    sys.setrecursionlimit(10000)
    for v in sorted(set(edges) | {w for ws in edges.values() for w in ws}):
        if v not in index:
            visit(v)
    return out


def main(argv):
    if argv == ["--graph"]:
        for a, bs in sorted(graph().items()):
            print(a, "->", " ".join(sorted(bs)))
        return 0
    checks = {"offsets": check_offsets, "floors": check_floors, "circles": check_circles}
    names = argv or list(checks)
    failed = 0
    for name in names:
        found = checks[name]()
        for line in found:
            print(line)
        print(f"{name}: {len(found)} finding(s)")
        failed += len(found)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
