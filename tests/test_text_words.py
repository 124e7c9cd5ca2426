"""The text crusher's words, shapes and capitals term against readings with the regex module."""

import random

import regex

from helpers import needs_tool, run_hex_lines, tool_path

TOOL = tool_path("WISP_TEXT_WORDS", "text_words")

pytestmark = needs_tool(TOOL)

WHITE_SPACE = regex.compile(r"\p{White_Space}+")
NOT_KEPT = regex.compile(r"[^\p{Alphabetic}\p{N}]+")
DIGITS = regex.compile(r"[0-9]+")
UPPER = regex.compile(r"\p{Uppercase}")
ALPHA = regex.compile(r"\p{Alphabetic}")

# Characters whose properties and case mappings are the same in every Unicode version the
# oracles may follow: white space of several kinds, letters with one- and two-character
# lower-case forms, title-case letters, final-sigma contexts, marks, letter numbers and other
# numbers, symbols and punctuation.
POOL = (
    list("abcXYZ019 .,-_#'\"!?") * 3
    + list("\t\n\r\x0b\x0c\u00a0\u1680\u2028\u2029\u3000\u0085\u200b")
    + list("\u00c0\u00c9\u00df\u00e4\u00f8\u00c6\u0153\u0130\u0131\u0149")
    + list("\u03a3\u03c3\u03c2\u039f\u0394\u0391\u0416\u0436\u0401\u4e2d\u6587")
    + list("\u0663\u0664\u0915\u094d\u0301\u216b\u00b2\u2460\u00bd\u01c5\u1fbc\u2126\u212a")
    + ["\U0001d400", "\U0001f600", "\u00ad", "\u2019"]
)


def words(text):
    out = []
    for piece in WHITE_SPACE.split(text):
        kept = NOT_KEPT.sub("", piece)
        if kept:
            out.append(kept.lower())
    return out


def capitals(text):
    pieces = [p for p in WHITE_SPACE.split(text) if p][1:]
    count = sum(1 for p in pieces if len(p) >= 2 and UPPER.match(p[0]) and ALPHA.match(p[1]))
    return count >= 2


def probe(texts):
    out = run_hex_lines(TOOL, texts)
    rows = []
    for line in out.splitlines():
        w, s, c = line.split("|")
        rows.append((bytes.fromhex(w).decode(), bytes.fromhex(s).decode(), c == "1"))
    return rows


def expected(text):
    ws = words(text)
    return (" ".join(ws), " ".join(DIGITS.sub("#", w) for w in ws), capitals(text))


def test_fixed_cases():
    texts = [
        "",
        "Hello, World!",
        "on 2024-05-01 at 10:30, v1.2.3",
        "see \u00c9lan \u00dcber",
        "\u039f\u0394\u039f\u03a3 \u03a3 A\u03a3\u0301b",
        "\u0130stanbul \u212a \u216b\u00b2\u2460",
        "x Ab Cd",
        "Ab Cd",
        "x A b C1 \u01c5a",
    ]
    assert probe(texts) == [expected(t) for t in texts]


def test_random_texts():
    rng = random.Random(20240517)
    texts = ["".join(rng.choice(POOL) for _ in range(rng.randrange(0, 40))) for _ in range(3000)]
    got = probe(texts)
    for text, row in zip(texts, got):
        assert row == expected(text), ascii(text)


# ASCII only (the crusher's quick walk): white space of every ASCII kind, bytes next to the
# letter and digit ranges, and words shorter and longer than eight bytes.
ASCII_POOL = (list("abcXYZ019 .,-_#'\"!?\t\n\r\x0b\x0c\x1c\x7f@[`{/:") * 2
              + ["Alpha", "BETA9", "x" * 9, "Q" * 8, "ab12cd345ef", "Mid.Dot", "a-b-c-d-e-f-g-h"])


def test_random_ascii_texts():
    rng = random.Random(20261215)
    texts = ["".join(rng.choice(ASCII_POOL) for _ in range(rng.randrange(0, 30)))
             for _ in range(4000)]
    got = probe(texts)
    for text, row in zip(texts, got):
        assert row == expected(text), ascii(text)
