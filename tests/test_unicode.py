"""The Unicode tables of the engine against Python's unicodedata and the regex module.

The engine follows Unicode 15.0. Python 3.11's unicodedata is 14.0, so code points assigned
in 15.0 are skipped for the comparisons with it; the regex module follows a later version, so
a disagreement with it is accepted only where the 15.0 data file agrees with the engine.
"""

import pathlib
import random
import subprocess
import unicodedata

import pytest
import regex

from helpers import needs_tool, tool_path

TOOL = tool_path("WISP_UNICODE_DUMP", "unicode_dump")
UCD = pathlib.Path("/usr/share/unicode")

FLAGS = {
    "White_Space": 0x01,
    "Alphabetic": 0x02,
    "Uppercase": 0x04,
    "Cased": 0x08,
    "Case_Ignorable": 0x10,
    "Join_Control": 0x20,
}
WORD = 0x40

pytestmark = needs_tool(TOOL)


def run_tool(*args, input_text=None):
    proc = subprocess.run([TOOL, *args], input=input_text, capture_output=True, text=True,
                          check=True)
    return proc.stdout


@pytest.fixture(scope="module")
def table():
    rows = []
    for line in run_tool().splitlines():
        cp, cat, flags, lower, fold = line.split()
        rows.append((cat, int(flags, 16), lower, int(fold, 16)))
    assert len(rows) == 0x110000
    return rows


def ranges_of(path, value):
    """Code points listed in a UCD file for the given property or value (second field)."""
    out = set()
    for line in path.read_text(encoding="utf-8").splitlines():
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        rng, prop = [x.strip() for x in line.split(";")[:2]]
        if prop == value:
            lo, _, hi = rng.partition("..")
            out.update(range(int(lo, 16), int(hi or lo, 16) + 1))
    return out


@pytest.fixture(scope="module")
def new_in_15():
    return ranges_of(UCD / "DerivedAge.txt", "15.0")


def test_data_files_are_15_0():
    for name in ("PropList.txt", "DerivedCoreProperties.txt", "DerivedAge.txt"):
        assert "15.0.0" in (UCD / name).read_text(encoding="utf-8").splitlines()[0]


def test_category_lower_and_fold_match_unicodedata(table, new_in_15):
    assert unicodedata.unidata_version == "14.0.0"
    compared = 0
    for cp in range(0x110000):
        if cp in new_in_15:
            continue
        cat, _, lower, fold = table[cp]
        ch = chr(cp)
        assert cat == unicodedata.category(ch), hex(cp)
        if 0xD800 <= cp <= 0xDFFF:
            continue
        assert lower == "+".join(f"{ord(x):X}" for x in ch.lower()), hex(cp)
        folded = ch.casefold()
        # A one-character full folding is the simple folding; longer ones have no simple match
        # in Python to compare with.
        if len(folded) == 1:
            assert fold == ord(folded), hex(cp)
        compared += 1
    assert compared > 1_000_000


def test_properties_match_regex_module(table):
    # Code points unassigned in 15.0 are left out: later versions assign some of them.
    assigned = [cp for cp in range(0x110000)
                if table[cp][0] not in ("Cn", "Cs")]
    later_changes = {}
    for name, bit in FLAGS.items():
        pattern = regex.compile(rf"\p{{{name}}}")
        differs = [cp for cp in assigned
                   if bool(pattern.match(chr(cp))) != bool(table[cp][1] & bit)]
        if differs:
            source = "PropList.txt" if name in ("White_Space", "Join_Control") else \
                "DerivedCoreProperties.txt"
            listed = ranges_of(UCD / source, name)
            for cp in differs:
                assert (cp in listed) == bool(table[cp][1] & bit), (name, hex(cp))
            later_changes[name] = differs
    # Only a handful of properties changed after 15.0 (e.g. combining Latin letters became
    # Alphabetic in 16.0); a large count would mean a broken table, not a newer version.
    assert sum(len(v) for v in later_changes.values()) < 100, later_changes


def test_word_class_is_alphabetic_mark_nd_pc_join_control(table):
    for cp, (cat, flags, _, _) in enumerate(table):
        want = bool(flags & (FLAGS["Alphabetic"] | FLAGS["Join_Control"])) or \
            cat in ("Mn", "Mc", "Me", "Nd", "Pc")
        assert bool(flags & WORD) == want, hex(cp)


@pytest.mark.parametrize("cp, prop, expected", [
    (0x0085, "White_Space", True),
    (0x00A0, "White_Space", True),
    (0x200B, "White_Space", False),
    (0x180E, "White_Space", False),
    (0x24B6, "Alphabetic", True),
    (0x24B6, "Uppercase", True),
    (0x200D, "Join_Control", True),
])
def test_named_code_points(table, cp, prop, expected):
    assert bool(table[cp][1] & FLAGS[prop]) == expected


def lower_via_tool(texts):
    hexed = "".join(t.encode("utf-8", "surrogateescape").hex() + "\n" for t in texts)
    return [bytes.fromhex(h).decode("utf-8", "surrogateescape")
            for h in run_tool("lower", input_text=hexed).splitlines()]


FINAL_SIGMA = regex.compile(r"(?<=\p{Cased}\p{Case_Ignorable}*)\u03a3(?!\p{Case_Ignorable}*\p{Cased})")


def unicode_lower(text):
    """Full lower-casing with Unicode's Final_Sigma context (Python's own lower() skips a
    character that is both cased and case-ignorable instead of counting it as cased)."""
    final = {m.start() for m in FINAL_SIGMA.finditer(text)}
    return "".join("\u03c2" if i in final else c.lower() for i, c in enumerate(text))


def test_lower_explicit_cases():
    cases = {
        "\u0130": "i\u0307",
        "\u039f\u03a3": "\u03bf\u03c2",
        "\u039f\u03a3\u039f": "\u03bf\u03c3\u03bf",
        "\u212a": "k",
        "\u03a3": "\u03c3",
        "\u02b0\u03a3": "\u02b0\u03c2",
    }
    assert lower_via_tool(list(cases)) == list(cases.values())


def test_lower_on_random_text():
    rng = random.Random(4)
    pool = ("aZ9_ .'-:\u00b7\u2019\u0130\u212a\u03a3\u03c3\u039f\u0391\u0301\u0345\u02b0\u00ad"
            "\u1e9e\u0049\u00df\u1f88\u10a0\U00010400\u0660\u4e00\udc80\udcff")
    texts = ["".join(rng.choice(pool) for _ in range(rng.randrange(0, 12))) for _ in range(3000)]
    got = lower_via_tool(texts)
    for text, lowered in zip(texts, got):
        assert lowered == unicode_lower(text), ascii(text)
        if not any(c in text for c in "\u0345\u02b0"):
            assert lowered == text.lower(), ascii(text)


def test_utf8_counts_on_random_bytes():
    rng = random.Random(5)
    pieces = [b"a", b"\xc3\xa9", b"\xe2\x82\xac", b"\xf0\x9f\x98\x80", b"\x80", b"\xc3",
              b"\xe2\x82", b"\xed\xa0\x80", b"\xf4\x90\x80\x80", b"\xff", b"\xc0\xaf"]
    samples = [b"".join(rng.choice(pieces) for _ in range(rng.randrange(0, 10)))
               for _ in range(2000)]
    out = run_tool("utf8", input_text="".join(s.hex() + "\n" for s in samples)).splitlines()
    for sample, line in zip(samples, out):
        count, valid = line.split()
        assert int(count) == len(sample.decode("utf-8", "surrogateescape")), sample
        try:
            sample.decode("utf-8")
            ok = True
        except UnicodeDecodeError:
            ok = False
        assert valid == ("1" if ok else "0"), sample
