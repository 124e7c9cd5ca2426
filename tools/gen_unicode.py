#!/usr/bin/env python3
"""Generates core/src/util/unicode_tables.cc from the Unicode Character Database 15.0.

Reads UnicodeData.txt, PropList.txt, DerivedCoreProperties.txt, SpecialCasing.txt and
CaseFolding.txt (Debian package unicode-data, /usr/share/unicode) and writes a two-stage
lookup table: every code point maps to one record holding its general category, its
property flags and the deltas of its simple lower-case mapping and simple case folding.
Lower-case mappings of more than one character (SpecialCasing, unconditional entries only)
go into a short sorted list.

Re-run (from the repository root) after changing the record layout or the data version:
    python3 tools/gen_unicode.py [--ucd /usr/share/unicode] [--out core/src/util/unicode_tables.cc]
The output is deterministic; commit it together with any change to this script.
"""

import argparse
import os
import re
import sys

UCD_VERSION = "15.0.0"
MAX_CP = 0x10FFFF
BLOCK_SHIFT = 7
BLOCK = 1 << BLOCK_SHIFT

# Order must match wisp::unicode::GeneralCategory.
CATEGORIES = ["Lu", "Ll", "Lt", "Lm", "Lo", "Mn", "Mc", "Me", "Nd", "Nl", "No", "Pc", "Pd",
              "Ps", "Pe", "Pi", "Pf", "Po", "Sm", "Sc", "Sk", "So", "Zs", "Zl", "Zp", "Cc",
              "Cf", "Cs", "Co", "Cn"]
CAT_INDEX = {name: i for i, name in enumerate(CATEGORIES)}

# Flag bits; must match the constants in unicode_tables.h.
FLAG_WHITE_SPACE = 1 << 0
FLAG_ALPHABETIC = 1 << 1
FLAG_UPPERCASE = 1 << 2
FLAG_CASED = 1 << 3
FLAG_CASE_IGNORABLE = 1 << 4
FLAG_JOIN_CONTROL = 1 << 5
FLAG_WORD = 1 << 6
FLAG_SPECIAL_LOWER = 1 << 7


def read_lines(path):
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if line:
                yield line


def check_version(path):
    with open(path, encoding="utf-8") as f:
        first = f.readline()
    if UCD_VERSION not in first:
        sys.exit(f"{path}: expected Unicode {UCD_VERSION}, found header {first.strip()!r}")


def parse_range(text):
    if ".." in text:
        lo, hi = text.split("..")
        return int(lo, 16), int(hi, 16)
    return int(text, 16), int(text, 16)


def read_unicode_data(ucd):
    category = [CAT_INDEX["Cn"]] * (MAX_CP + 1)
    lower = list(range(MAX_CP + 1))
    first = None
    for line in read_lines(os.path.join(ucd, "UnicodeData.txt")):
        fields = line.split(";")
        cp = int(fields[0], 16)
        name, cat = fields[1], fields[2]
        if name.endswith(", First>"):
            first = cp
            continue
        lo = first if name.endswith(", Last>") else cp
        first = None
        for c in range(lo, cp + 1):
            category[c] = CAT_INDEX[cat]
        if fields[13]:
            lower[cp] = int(fields[13], 16)
    return category, lower


def read_properties(path, wanted):
    result = {name: set() for name in wanted}
    for line in read_lines(path):
        rng, prop = [x.strip() for x in line.split(";")[:2]]
        if prop in result:
            lo, hi = parse_range(rng)
            result[prop].update(range(lo, hi + 1))
    return result


def read_special_lower(ucd):
    """Unconditional full lower-case mappings of more than one character."""
    special = {}
    for line in read_lines(os.path.join(ucd, "SpecialCasing.txt")):
        fields = [x.strip() for x in line.split(";")]
        if len(fields) > 4 and fields[4]:
            continue  # conditional (final sigma, language-specific): handled in code or not at all
        cp = int(fields[0], 16)
        mapped = [int(x, 16) for x in fields[1].split()]
        if mapped != [cp]:
            special[cp] = mapped
    return special


def read_simple_fold(ucd):
    fold = {}
    for line in read_lines(os.path.join(ucd, "CaseFolding.txt")):
        code, status, mapping = [x.strip() for x in line.split(";")[:3]]
        if status in ("C", "S"):
            fold[int(code, 16)] = int(mapping, 16)
    return fold


def build(ucd):
    for name in ("UnicodeData.txt", "PropList.txt", "DerivedCoreProperties.txt",
                 "SpecialCasing.txt", "CaseFolding.txt"):
        if name != "UnicodeData.txt":
            check_version(os.path.join(ucd, name))
    category, lower = read_unicode_data(ucd)
    props = read_properties(os.path.join(ucd, "PropList.txt"), ["White_Space", "Join_Control"])
    props.update(read_properties(os.path.join(ucd, "DerivedCoreProperties.txt"),
                                 ["Alphabetic", "Uppercase", "Cased", "Case_Ignorable"]))
    special = read_special_lower(ucd)
    fold = read_simple_fold(ucd)
    # Single-character entries repeat the simple mapping; anything else would need a new path.
    for cp, mapped in list(special.items()):
        if len(mapped) == 1:
            if mapped[0] != lower[cp]:
                sys.exit(f"special lower mapping of U+{cp:04X} differs from the simple one")
            del special[cp]
        elif len(mapped) > 3:
            sys.exit(f"special lower mapping of U+{cp:04X} is longer than 3 characters")

    flag_sets = [(FLAG_WHITE_SPACE, props["White_Space"]), (FLAG_ALPHABETIC, props["Alphabetic"]),
                 (FLAG_UPPERCASE, props["Uppercase"]), (FLAG_CASED, props["Cased"]),
                 (FLAG_CASE_IGNORABLE, props["Case_Ignorable"]),
                 (FLAG_JOIN_CONTROL, props["Join_Control"])]
    flags = [0] * (MAX_CP + 1)
    for bit, members in flag_sets:
        for c in members:
            flags[c] |= bit
    word_cats = {CAT_INDEX[c] for c in ("Mn", "Mc", "Me", "Nd", "Pc")}
    for c in range(MAX_CP + 1):
        if flags[c] & (FLAG_ALPHABETIC | FLAG_JOIN_CONTROL) or category[c] in word_cats:
            flags[c] |= FLAG_WORD
    for c in special:
        flags[c] |= FLAG_SPECIAL_LOWER

    records = []
    record_index = {}
    per_cp = [0] * (MAX_CP + 1)
    for c in range(MAX_CP + 1):
        rec = (category[c], flags[c], lower[c] - c, fold.get(c, c) - c)
        idx = record_index.get(rec)
        if idx is None:
            idx = record_index[rec] = len(records)
            records.append(rec)
        per_cp[c] = idx

    blocks = []
    block_index = {}
    stage1 = []
    for start in range(0, MAX_CP + 1, BLOCK):
        blk = tuple(per_cp[start:start + BLOCK])
        idx = block_index.get(blk)
        if idx is None:
            idx = block_index[blk] = len(blocks)
            blocks.append(blk)
        stage1.append(idx)
    return records, stage1, blocks, special


def emit_array(out, ctype, name, values, per_line=16):
    out.append(f"const {ctype} {name}[{len(values)}] = {{")
    for i in range(0, len(values), per_line):
        out.append("    " + ", ".join(str(v) for v in values[i:i + per_line]) + ",")
    out.append("};")


def render(records, stage1, blocks, special):
    # Both stages hold 8-bit indexes; widen them in unicode_tables.h if the data outgrows that.
    if len(records) > 0x100 or len(blocks) > 0x100:
        sys.exit(f"{len(records)} records / {len(blocks)} blocks outgrow the 8-bit indexes")
    out = [
        "// Generated by tools/gen_unicode.py from the Unicode Character Database "
        f"{UCD_VERSION}. Do not edit.",
        "// Re-run: python3 tools/gen_unicode.py (see the script's header).",
        "#include \"util/unicode_tables.h\"",
        "",
        "namespace wisp::unicode::internal {",
        "",
        f"static_assert(kBlockShift == {BLOCK_SHIFT});",
        f"static_assert(kRecordCount == {len(records)});",
        f"static_assert(kStage1Size == {len(stage1)});",
        f"static_assert(kStage2Size == {len(blocks) * BLOCK});",
        f"static_assert(kSpecialLowerCount == {len(special)});",
        "",
        "const Record kRecords[kRecordCount] = {",
    ]
    for cat, fl, lo, fo in records:
        out.append(f"    {{{lo}, {fo}, {cat}, {fl}}},")
    out.append("};")
    out.append("")
    emit_array(out, "uint8_t", "kStage1", stage1, per_line=24)
    out.append("")
    stage2 = [v for blk in blocks for v in blk]
    emit_array(out, "uint8_t", "kStage2", stage2, per_line=24)
    out.append("")
    out.append("const SpecialLower kSpecialLower[kSpecialLowerCount] = {")
    for cp in sorted(special):
        mapped = special[cp] + [0] * (3 - len(special[cp]))
        out.append(f"    {{0x{cp:04X}, {len(special[cp])}, {{{', '.join(f'0x{m:04X}' for m in mapped)}}}}},")
    out.append("};")
    out.append("")
    out.append("}  // namespace wisp::unicode::internal")
    out.append("")
    return "\n".join(out)


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--ucd", default="/usr/share/unicode")
    parser.add_argument("--out", default=os.path.join(root, "core/src/util/unicode_tables.cc"))
    args = parser.parse_args()
    records, stage1, blocks, special = build(args.ucd)
    text = render(records, stage1, blocks, special)
    with open(args.out, "w", encoding="utf-8") as f:
        f.write(text)
    print(f"{len(records)} records, {len(blocks)} blocks of {BLOCK}, "
          f"{len(special)} special lower mappings -> {args.out}")


if __name__ == "__main__":
    main()
