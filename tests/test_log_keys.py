"""Log line normalisation, rarity and warning keys against the regex module."""

import random

import pytest
import regex

from helpers import needs_tool, run_hex_lines, tool_path

TOOL = tool_path("WISP_LOG_KEYS", "log_keys")

pytestmark = needs_tool(TOOL)

# \w and \d spelled out in the engine's Unicode meaning.
W = r"\p{Alphabetic}\p{M}\p{Nd}\p{Pc}\p{Join_Control}"
HEX = regex.compile(r"0x[0-9a-fA-F]+")
NUMBER = regex.compile(r"\p{Nd}+")
PATH = regex.compile(rf"/[{W}/]+/")
TIMESTAMP = regex.compile(r"[0-9]{4}-[0-9]{2}-[0-9]{2}[T ][0-9]{2}:[0-9]{2}:[0-9]{2}[0-9+\-.:Z]*")
UUID = regex.compile(r"[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}")
HEX_TOKEN = regex.compile(r"[0-9a-fA-F]{12,}")
LEADING_SPACE = regex.compile(r"^[\p{White_Space}]+")


def normalize(line):
    m = TIMESTAMP.match(line)
    if m:
        rest = line[m.end():]
    else:
        token = regex.split(r"[ \t\n\f\r]", line, maxsplit=1)[0]
        if not (UUID.fullmatch(token) or HEX_TOKEN.fullmatch(token)):
            return line
        rest = line[len(token):]
    return "<TS> " + LEADING_SPACE.sub("", rest)


def generalize(text):
    return PATH.sub("/PATH/", NUMBER.sub("N", HEX.sub("ADDR", text)))


def expected(line):
    n = normalize(line)
    # The keys never look at a trailing "\r" (a CRLF line end).
    k = normalize(line[:-1] if line.endswith("\r") else line)
    cut = regex.search(r"[:=]", k)
    split = cut.start() if cut else len(k)
    return n, generalize(k), k[:split] + generalize(k[split:])


def run(lines):
    out = run_hex_lines(TOOL, lines)
    return [tuple(bytes.fromhex(f).decode() for f in row.split(" ")) for row in out.splitlines()]


def check(lines):
    got = run(lines)
    assert len(got) == len(lines)
    for line, row in zip(lines, got):
        assert row == expected(line), repr(line)


def test_hand_picked():
    check([
        "", "2024-01-02T03:04:05.123Z  started /var/log/app/x.log", "2024-01-02 03:04:05,12 ok",
        "deadbeefcafebabe worker 0x1f at /a/b/c", "123e4567-e89b-12d3-a456-426614174000 req 12",
        "src/a.c:10: warning: unused 0xFF in /usr/lib/x/", "x=1 warn \u0661\u0662 /caf\u00e9/d",
        "///", "//", "/a//b", "00x12 0X12", "\u00a0deadbeefcafe x", "abcdefabcdef\u3000x",
        "2024-01-02 03:04:05\u2003\u2003x", "/a\u200db/c/ /\u2014/",
    ])


# Characters whose properties agree between Unicode 15.0 and the regex module's tables.
ATOMS = list("aAfFzZ09x_-/.:= \t\r\u000b\u000c") + [
    "0x", "0x1F", "/usr/", "2024-01-02", "T", " 03:04:05", ".5Z", "+01:00", "deadbeefcafe",
    "123e4567-e89b-12d3-a456-426614174000", "\u0661", "\uff13", "\u00e9", "\u0301", "\u200d",
    "\u2014", "\u00a0", "\u3000", "\u4e00", "warning: ", "ERROR ",
]


@pytest.mark.parametrize("seed", range(4))
def test_random(seed):
    rng = random.Random(seed)
    heads = ["", "", "2024-01-02 03:04:05", "2024-01-02T03:04:05", "deadbeefcafe",
             "123e4567-e89b-12d3-a456-426614174000", "abc"]
    lines = [rng.choice(heads) + "".join(rng.choice(ATOMS) for _ in range(rng.randint(0, 40)))
             for _ in range(3000)]
    check(lines)


@pytest.mark.parametrize("seed", range(2))
def test_random_dense(seed):
    # Few atoms, densely mixed: hex values, digit runs and paths touching each other.
    atoms = list("0x1/a/9 _") + ["\u0661", "0x", "//", "\u00e9", "\u2014", "x0", "\u0301"]
    rng = random.Random(seed)
    check(["".join(rng.choice(atoms) for _ in range(rng.randint(0, 30))) for _ in range(3000)])


def test_random_sparse():
    # Long plain runs with a digit, slash or multi-byte character at any offset: the scan for
    # the next such byte goes over whole blocks and a last, partial one.
    rng = random.Random(7)
    specials = ["7", "/", "/a/", "\u0661", "\u00e9", "0x1f"]
    lines = []
    for _ in range(3000):
        chars = [rng.choice("abc .:-") for _ in range(rng.randint(0, 70))]
        for _ in range(rng.randint(0, 2)):
            chars.insert(rng.randint(0, len(chars)), rng.choice(specials))
        lines.append("".join(chars))
    check(lines)


@pytest.mark.parametrize("seed", range(2))
def test_random_long_paths(seed):
    # Runs of word bytes and slashes longer than a block of sixteen, with slashes at every
    # offset and now and then a character past ASCII (a word character or not) inside the run.
    rng = random.Random(seed)
    atoms = list("abcXYZ019_") * 4 + ["/"] * 8 + ["\u00e9", "\u0661", "\u200d", "\u2014", " ", "."]
    lines = []
    for _ in range(3000):
        head = rng.choice(["", "x ", "at ", "/"])
        lines.append(head + "".join(rng.choice(atoms) for _ in range(rng.randint(0, 100))))
    check(lines)
