"""Query-anchor scanners against the regex module, on random and hand-picked queries."""

import random

import pytest
import regex

from helpers import needs_tool, run_hex_lines, tool_path

TOOL = tool_path("WISP_ANCHOR_SCAN", "anchor_scan")

pytestmark = needs_tool(TOOL)

# \b and \d spelled out in the engine's Unicode meaning.
W = r"\p{Alphabetic}\p{M}\p{Nd}\p{Pc}\p{Join_Control}"
B = rf"(?:(?<=[{W}])(?![{W}])|(?<![{W}])(?=[{W}]))"
PATTERNS = {
    "U": r"\b[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}\b",
    "N": r"\b\p{Nd}{4,}\b",
    "H": r"\b[a-zA-Z0-9][-a-zA-Z0-9]*\.[a-zA-Z0-9][-a-zA-Z0-9]*(?:\.[a-zA-Z]{2,})?\b",
    "Q": r"""['"]([^'"]{1,50})['"]""",
    "E": r"\b[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Z|a-z]{2,}\b",
}
COMPILED = {k: regex.compile(v.replace(r"\b", B)) for k, v in PATTERNS.items()}

# Characters whose properties agree between Unicode 15.0 and the regex module's tables.
ATOMS = list("aAbeFzZ09-._@|'\" %+x1") + [
    "\u00e9", "\u0661", "\u00a0", "_", "\u0301", "\u200d", "\u3000", "\u0130", "\u4e00",
    "1234", "e.g", "i.e", "a.b", "x@y.co", "12345678-1234-1234-1234-123456789abc"]


def expected(text):
    line = ""
    for key in "UNHQE":
        line += key
        for m in COMPILED[key].finditer(text):
            s, e = m.span(1) if key == "Q" else m.span()
            line += " %d:%d" % (len(text[:s].encode()), len(text[s:e].encode()))
        line += "|"
    anchors = set()
    if text:
        anchors |= {m.group().lower() for m in COMPILED["U"].finditer(text)}
        anchors |= {m.group() for m in COMPILED["N"].finditer(text)}
        anchors |= {m.group().lower() for m in COMPILED["H"].finditer(text)} - {"e.g", "i.e"}
        anchors |= {m.group(1).lower() for m in COMPILED["Q"].finditer(text)
                    if len(regex.sub(r"^[\p{White_Space}]+|[\p{White_Space}]+$", "", m.group(1))) >= 2}
        anchors |= {m.group().lower() for m in COMPILED["E"].finditer(text)}
    return line, " ".join(sorted(a.encode().hex() for a in anchors))


def run(texts):
    out = run_hex_lines(TOOL, texts)
    lines = out.split("\n")
    return [(lines[2 * i], lines[2 * i + 1]) for i in range(len(texts))]


def check(texts):
    for text, got in zip(texts, run(texts)):
        assert got == expected(text), repr(text)


def test_hand_picked():
    check(["", "order 12345 from Jane@Example.COM", "see e.g. config.yaml", "a.b-c_d",
           "u@d.com|x", ".u@d.com", "'it\"s' \"ok'", "'" + "x" * 50 + "'", "'" + "x" * 51 + "'",
           "id 123E4567-E89B-12D3-A456-426614174000 ok", "\u0661\u0662\u0663\u0664 x",
           "\"  Ab \"", "first.last@mail.example.org", "a-" * 50 + ".b_"])


@pytest.mark.parametrize("seed", range(4))
def test_random(seed):
    rng = random.Random(seed)
    texts = ["".join(rng.choice(ATOMS) for _ in range(rng.randint(0, 60))) for _ in range(3000)]
    check(texts)
