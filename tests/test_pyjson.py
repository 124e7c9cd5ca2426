"""The engine's JSON writer and item hashes against Python's json.dumps and hashlib.

tests/probes/pyjson_dump reads one document per line and prints the eight option combinations of
py_json_dumps and the item_hash; every form must equal what json.dumps writes for the same
value (numbers come from Python's own text, so they agree too).
"""

import hashlib
import json
import random
import subprocess

from helpers import needs_tool, tool_path

TOOL = tool_path("WISP_PYJSON_DUMP", "pyjson_dump")

pytestmark = needs_tool(TOOL)

# Characters that stress escaping: controls, DEL, quote, backslash, solidus, Latin-1, BMP edge,
# astral, U+2028, and keys whose byte order differs from UTF-16 order (U+FFFF vs astral).
TRICKY = ["\x00", "\x01", "\x08", "\t", "\n", "\x0b", "\x0c", "\r", "\x1f", "\x7f", '"', "\\",
           "/", "\x80", "\xa0", "é", "ÿ", "\u0100", "\u2028", "\ufeff", "\ufffd", "\uffff",
           "\U00010000", "\U0001f600", "\U0010ffff", " ", "~"]
KEYS = ["B", "a", "é", "ab", "a\x00", "\uffff", "\U0001f600", "", " ", "A", "z", "\x7f", "/"]


def rand_string(rng):
    n = rng.randrange(0, 8) if rng.random() < 0.7 else rng.randrange(8, 40)
    out = []
    for _ in range(n):
        r = rng.random()
        if r < 0.4:
            out.append(rng.choice(TRICKY))
        elif r < 0.8:
            out.append(chr(rng.randrange(0x20, 0x7f)))
        else:
            cp = rng.randrange(0x80, 0x110000)
            if 0xD800 <= cp <= 0xDFFF:
                cp = 0xE000
            out.append(chr(cp))
    return "".join(out)


def rand_value(rng, depth=0):
    r = rng.random()
    if depth < 4 and r < 0.2:
        return [rand_value(rng, depth + 1) for _ in range(rng.randrange(0, 5))]
    if depth < 4 and r < 0.4:
        d = {}
        for _ in range(rng.randrange(0, 6)):
            k = rng.choice(KEYS) if rng.random() < 0.5 else rand_string(rng)
            d[k] = rand_value(rng, depth + 1)
        return d
    if r < 0.5:
        return rng.choice([None, True, False])
    if r < 0.6:
        return rng.randrange(-10**20, 10**20)
    if r < 0.7:
        return rng.choice([0.0, -0.0, 1.5, 1e16, 1e-7, 123.456, 2.5e-300, 1.7976931348623157e308])
    return rand_string(rng)


def python_forms(v):
    forms = []
    for bits in range(8):
        forms.append(json.dumps(v, sort_keys=bool(bits & 1),
                                separators=(",", ":") if bits & 2 else (", ", ": "),
                                ensure_ascii=bool(bits & 4)))
    canonical = json.dumps(v, sort_keys=True)
    forms.append(hashlib.md5(canonical.encode()).hexdigest()[:16])
    return forms


def run_tool(docs):
    text = "".join(d + "\n" for d in docs)
    proc = subprocess.run([TOOL], input=text.encode(), capture_output=True, check=True)
    return proc.stdout.decode("utf-8").split("\n")[:-1]


def test_random_values_match_python():
    rng = random.Random(20261214)
    values = [rand_value(rng) for _ in range(3000)]
    # Input text: Python's own (either escaping), so number texts match what json.dumps writes.
    docs = [json.dumps(v, ensure_ascii=bool(i % 2)) for i, v in enumerate(values)]
    lines = run_tool(docs)
    assert len(lines) == 9 * len(values)
    for i, v in enumerate(values):
        got = lines[9 * i: 9 * i + 9]
        assert got == python_forms(v), docs[i]


def test_long_strings_match_python():
    # Escapes from every few bytes to none over texts longer than the writer's 4 kB pieces,
    # so blocks and characters meet the pieces' ends at every offset.
    rng = random.Random(15)
    values = []
    for density in (0.0, 0.01, 0.1, 0.3, 0.9):
        for n in (15, 16, 17, 31, 33, 100, 4095, 4097, 9000):
            out = []
            for _ in range(n):
                r = rng.random()
                if r < density:
                    out.append(rng.choice(TRICKY))
                elif r < density + (1 - density) * 0.05:
                    out.append(rng.choice(["é", "\u20ac", "\U0001f600"]))
                else:
                    out.append(chr(rng.randrange(0x20, 0x7f)))
            values.append("".join(out))
            values.append({"t": values[-1], "u": [values[-1][:50]]})
    lines = run_tool([json.dumps(v) for v in values])
    for i, v in enumerate(values):
        assert lines[9 * i: 9 * i + 9] == python_forms(v), i


def test_part_examples_match_python():
    values = [{"b": 1, "a": [True, None]}, {"B": 1, "a": 2, "é": 3}, "é\U0001f600\x7f\x0b",
              {"a": 1, "b": 2}, [], {}, [[]], {"": {}}, "/"]
    lines = run_tool([json.dumps(v) for v in values])
    for i, v in enumerate(values):
        assert lines[9 * i: 9 * i + 9] == python_forms(v)


def test_refused_documents_report_errors():
    lines = run_tool(['"\\ud800"', "[1,]", "[" * 200])
    assert lines == ["ERROR lone leading surrogate in hex escape at line 1 column 2",
                     "ERROR trailing comma at line 1 column 4",
                     "ERROR recursion limit exceeded at line 1 column 129"]
