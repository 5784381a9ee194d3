#!/usr/bin/env python3
"""Generates the character property tables of the terminal (src/unicode_data.cpp).

Reads the Unicode Character Database files that Debian's unicode-data package
installs under /usr/share/unicode and writes the two-stage property table:
STAGE1[cp >> 8] names a 256-byte block of STAGE2, whose byte for a code point
holds the segmentation class (bits 0-4), the width class (bits 5-6: 0 zero
width, 1 narrow, 2 wide, 3 ambiguous or private use) and the emoji flag (bit 7).

Indic_Conjunct_Break is newer than the data Debian ships, so it is derived
from Indic_Syllabic_Category the way the property itself is defined: in the
scripts Devanagari, Bengali, Gujarati, Oriya, Telugu and Malayalam, a
Consonant is an InCB Consonant and a Virama an InCB Linker.

Usage: gen_width_tables.py [--ucd DIR] [--out FILE] [--check]
  --check   print the derived facts the terminal relies on and exit non-zero
            when one of them does not hold
"""

import argparse
import os
import re
import sys

INCB_SCRIPTS = {"Devanagari", "Bengali", "Gujarati", "Oriya", "Telugu", "Malayalam"}
MAX_CP = 0x110000

# Segmentation classes.
OTHER, PREPEND, RI, SPACING_MARK, L, V, T, LV, LVT, ZWJ, ZWNJ = range(11)
PICTO, MOD_BASE, MODIFIER, EXTEND, LINKER, CONSONANT = range(11, 17)
GCB_CLASS = {
    "Prepend": PREPEND, "Regional_Indicator": RI, "SpacingMark": SPACING_MARK,
    "L": L, "V": V, "T": T, "LV": LV, "LVT": LVT, "ZWJ": ZWJ, "Extend": EXTEND,
}


def ranges(path):
    """Yields (first, last, value) from a UCD property file."""
    line_re = re.compile(r"^([0-9A-Fa-f]+)(?:\.\.([0-9A-Fa-f]+))?\s*;\s*([^#;]+?)\s*(?:[#;]|$)")
    with open(path, encoding="utf-8") as f:
        for line in f:
            m = line_re.match(line)
            if not m:
                continue
            first = int(m.group(1), 16)
            last = int(m.group(2), 16) if m.group(2) else first
            yield first, last, m.group(3)


def missing_defaults(path):
    """Yields (first, last, value) of the @missing lines of a UCD file."""
    line_re = re.compile(r"^#\s*@missing:\s*([0-9A-F]+)\.\.([0-9A-F]+)\s*;\s*(\S+)")
    with open(path, encoding="utf-8") as f:
        for line in f:
            m = line_re.match(line)
            if m:
                yield int(m.group(1), 16), int(m.group(2), 16), m.group(3)


def version_of(path):
    with open(path, encoding="utf-8") as f:
        m = re.search(r"-(\d+\.\d+\.\d+)\.txt", f.readline())
    return m.group(1) if m else "unknown"


def build(ucd):
    gc = ["Cn"] * MAX_CP
    for first, last, value in ranges(os.path.join(ucd, "extracted", "DerivedGeneralCategory.txt")):
        for cp in range(first, last + 1):
            gc[cp] = value

    eaw = ["N"] * MAX_CP
    long_names = {"Wide": "W", "Neutral": "N", "Ambiguous": "A", "Fullwidth": "F",
                  "Halfwidth": "H", "Narrow": "Na"}
    eaw_path = os.path.join(ucd, "extracted", "DerivedEastAsianWidth.txt")
    for first, last, value in missing_defaults(eaw_path):
        for cp in range(first, last + 1):
            eaw[cp] = long_names.get(value, value)
    for first, last, value in ranges(eaw_path):
        for cp in range(first, last + 1):
            eaw[cp] = value

    gcb = [None] * MAX_CP
    for first, last, value in ranges(os.path.join(ucd, "auxiliary", "GraphemeBreakProperty.txt")):
        for cp in range(first, last + 1):
            gcb[cp] = value

    emoji_props = {}
    for first, last, value in ranges(os.path.join(ucd, "emoji", "emoji-data.txt")):
        s = emoji_props.setdefault(value, set())
        s.update(range(first, last + 1))
    pictographic = emoji_props["Extended_Pictographic"]
    modifier_base = emoji_props["Emoji_Modifier_Base"]
    modifier = emoji_props["Emoji_Modifier"]
    emoji = emoji_props["Emoji"]

    script = [None] * MAX_CP
    for first, last, value in ranges(os.path.join(ucd, "Scripts.txt")):
        for cp in range(first, last + 1):
            script[cp] = value
    consonants, linkers = set(), set()
    for first, last, value in ranges(os.path.join(ucd, "IndicSyllabicCategory.txt")):
        for cp in range(first, last + 1):
            if script[cp] not in INCB_SCRIPTS:
                continue
            if value == "Consonant":
                consonants.add(cp)
            elif value == "Virama":
                linkers.add(cp)

    table = bytearray(MAX_CP)
    for cp in range(MAX_CP):
        if cp == 0x200D:
            cls = ZWJ
        elif cp == 0x200C:
            cls = ZWNJ
        elif gcb[cp] == "Regional_Indicator":
            cls = RI
        elif cp in modifier:
            cls = MODIFIER
        elif cp in pictographic:
            cls = MOD_BASE if cp in modifier_base else PICTO
        elif cp in linkers:
            cls = LINKER
        elif cp in consonants:
            cls = CONSONANT
        else:
            cls = GCB_CLASS.get(gcb[cp], OTHER)

        cat = gc[cp]
        if cat in ("Mn", "Me", "Cf", "Cc", "Cs") or gcb[cp] in ("V", "T"):
            width = 0
        elif eaw[cp] in ("W", "F"):
            width = 2
        elif eaw[cp] == "A" or cat == "Co":
            width = 3
        else:
            width = 1
        # The copyright sign varies between text and emoji presentation just
        # like the registered sign, which the width data marks ambiguous;
        # give both the same class.
        if cp == 0x00A9:
            width = 3

        flag = 1 if (cp in emoji and cp >= 0x100) else 0
        table[cp] = cls | (width << 5) | (flag << 7)
    return table, consonants, linkers


def two_stage(table):
    blocks, index, stage1 = [], {}, []
    for hi in range(MAX_CP >> 8):
        block = bytes(table[hi << 8:(hi + 1) << 8])
        if block not in index:
            index[block] = len(blocks)
            blocks.append(block)
        stage1.append(index[block])
    if len(blocks) > 128:
        sys.exit(f"gen_width_tables: {len(blocks)} distinct blocks, the table holds 128")
    while len(blocks) < 128:
        blocks.append(bytes(256))
    return stage1, blocks


def emit(stage1, blocks, version):
    out = []
    out.append("// Generated by tools/gen_width_tables.py from the Unicode Character Database")
    out.append(f"// {version}; do not edit. Regenerate with the script instead.")
    out.append("")
    out.append('#include "pemu/term/grid/unicode.hpp"')
    out.append("")
    out.append("namespace pemu::term {")
    out.append("")
    out.append("const std::array<std::uint8_t, 4352> STAGE1 = {")
    for i in range(0, len(stage1), 24):
        out.append("    " + ", ".join(str(v) for v in stage1[i:i + 24]) + ",")
    out.append("};")
    out.append("")
    out.append("const std::array<std::uint8_t, 128 * 256> STAGE2 = {")
    for n, block in enumerate(blocks):
        out.append(f"    // block {n}")
        for i in range(0, 256, 16):
            out.append("    " + ", ".join(f"0x{v:02x}" for v in block[i:i + 16]) + ",")
    out.append("};")
    out.append("")
    out.append("}  // namespace pemu::term")
    out.append("")
    return "\n".join(out)


def check(table, consonants, linkers):
    """The facts of the width tables that the terminal's rules are built on."""
    def cls(cp): return table[cp] & 0x1F
    def width(cp): return (table[cp] >> 5) & 3
    def emoji(cp): return table[cp] >> 7
    facts = [
        ("240 Indic conjunct consonants", len(consonants) == 240),
        ("six Indic conjunct linkers", sorted(linkers) == [0x094D, 0x09CD, 0x0ACD, 0x0B4D, 0x0C4D, 0x0D4D]),
        ("U+0061 width 1", width(0x61) == 1),
        ("U+3000, U+4E00 width 2", width(0x3000) == 2 and width(0x4E00) == 2),
        ("U+00A9, U+2640 ambiguous", width(0xA9) == 3 and width(0x2640) == 3),
        ("U+0301, U+200B, U+00AD, U+1160 width 0",
         all(width(c) == 0 for c in (0x301, 0x200B, 0xAD, 0x1160))),
        ("U+1F600, U+1F3FB width 2", width(0x1F600) == 2 and width(0x1F3FB) == 2),
        ("U+1F1E6 width 1", width(0x1F1E6) == 1),
        ("U+2764 width 1 with the emoji flag", width(0x2764) == 1 and emoji(0x2764) == 1),
        ("emoji flags", all(emoji(c) for c in (0x203C, 0x231A, 0x2640, 0x1F004, 0x1F600, 0x1F1E6, 0x1F3FB))),
        ("no emoji flag on U+00A9, U+00AE, #, digits",
         not any(emoji(c) for c in (0xA9, 0xAE, 0x23, 0x30, 0x39))),
        ("classes", cls(0x200D) == ZWJ and cls(0x200C) == ZWNJ and cls(0x1F1E6) == RI
         and cls(0x1F3FB) == MODIFIER and cls(0x1F44B) == MOD_BASE and cls(0x1F600) == PICTO
         and cls(0xFE0F) == EXTEND and cls(0x20E3) == EXTEND and cls(0x094D) == LINKER
         and cls(0x0915) == CONSONANT and cls(0x1100) == L and cls(0x1160) == V
         and cls(0x11A8) == T and cls(0xAC00) == LV and cls(0xAC01) == LVT),
    ]
    ok = True
    for name, holds in facts:
        print(f"{'ok  ' if holds else 'FAIL'} {name}")
        ok = ok and holds
    return ok


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser()
    ap.add_argument("--ucd", default="/usr/share/unicode")
    ap.add_argument("--out", default=os.path.join(here, "..", "src", "unicode_data.cpp"))
    ap.add_argument("--check", action="store_true")
    args = ap.parse_args()

    table, consonants, linkers = build(args.ucd)
    if args.check:
        sys.exit(0 if check(table, consonants, linkers) else 1)
    if not check(table, consonants, linkers):
        sys.exit("gen_width_tables: the derived tables lack a fact the terminal relies on")
    stage1, blocks = two_stage(table)
    version = "version " + version_of(os.path.join(args.ucd, "extracted", "DerivedGeneralCategory.txt"))
    with open(args.out, "w", encoding="utf-8") as f:
        f.write(emit(stage1, blocks, version))


if __name__ == "__main__":
    main()
