#!/usr/bin/env python3
"""Stops the build when the window's code asks for a text that the English
section of the catalogue lacks or leaves empty: such a text would show as an
empty label or button, and nothing at run time would say why.

    check-texts.py CATALOGUE STAMP [SOURCE ...]

The sources name a text in one of these forms (DEVELOPERS.md, "Texts"):
    catalogText(123)              a decimal number in the call itself
    textCatalog->text(123)        the same through the table
    txtSomeName = 123             a named text number (enumerator or constant)
A number that reaches catalogText through a variable or a table must be named
in the third form. The catalogue is read as the program reads it
(app/texttable.cpp over platform/ini): the first section named "en", the
first value of each key, the text between the value's first and last
character. On success STAMP lists the numbers checked; on failure it is
removed, so the next build checks again.
"""

import os
import re
import sys

MAX_TEXTS = 0x10000  # TextTable::kMaxTexts
TRIM = " \t\r"  # what the catalogue reader trims from lines, keys and values

FORMS = [
    re.compile(r"\bcatalogText\s*\(\s*([0-9]+)[uU]?\s*\)"),
    re.compile(r"\btextCatalog\s*->\s*text\s*\(\s*([0-9]+)[uU]?\s*\)"),
    re.compile(r"\btxt[A-Z]\w*\s*=\s*([0-9]+)[uU]?\b"),
]


def english_texts(path):
    """Text number -> text of the first "en" section, as the program loads it."""
    with open(path, "rb") as f:
        data = f.read()
    if data.startswith(b"\xef\xbb\xbf"):
        data = data[3:]
    texts = {}
    section = None  # name of the current section, lower case
    en_seen = False  # a later section of the same name is not read
    reading = False
    for raw in data.decode("latin-1").split("\n"):
        line = raw.strip(TRIM)
        if not line or line[0] in ";#":
            continue
        if line[0] == "[" and line[-1] == "]":
            section = line[1:-1].strip(TRIM).lower()
            reading = section == "en" and not en_seen
            en_seen = en_seen or section == "en"
            continue
        eq = line.find("=")
        if eq < 0 or not reading:
            continue
        key = line[:eq].strip(TRIM)
        value = line[eq + 1:].strip(TRIM)
        if not re.fullmatch(r"[0-9]+", key) or str(int(key)) != key or int(key) >= MAX_TEXTS:
            continue
        texts.setdefault(int(key), value[1:-1] if len(value) >= 2 else "")
    return texts


def asked_for(path):
    """(number, line) for every text the source names."""
    with open(path, "rb") as f:
        text = f.read().decode("latin-1")
    found = []
    for form in FORMS:
        for m in form.finditer(text):
            found.append((int(m.group(1)), text.count("\n", 0, m.start()) + 1))
    return sorted(found)


def main(argv):
    if len(argv) < 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    catalogue, stamp, sources = argv[1], argv[2], argv[3:]
    if os.path.exists(stamp):
        os.remove(stamp)
    try:
        texts = english_texts(catalogue)
    except OSError as e:
        print("check-texts: the catalogue %s cannot be read: %s" % (catalogue, e), file=sys.stderr)
        return 1
    problems = []
    checked = set()
    for src in sources:
        try:
            uses = asked_for(src)
        except OSError as e:
            problems.append("%s: cannot be read: %s" % (src, e))
            continue
        for number, line in uses:
            checked.add(number)
            if number not in texts:
                problems.append("%s:%d: text %d is missing from the English section of %s" % (src, line, number, catalogue))
            elif texts[number] == "":
                problems.append("%s:%d: text %d is empty in the English section of %s" % (src, line, number, catalogue))
    if problems:
        print("Texts the window asks for are not written:\n  " + "\n  ".join(problems), file=sys.stderr)
        return 1
    with open(stamp, "w") as f:
        f.write("".join("%d\n" % n for n in sorted(checked)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
