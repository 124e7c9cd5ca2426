"""Text segmentation and the secret keep rail against readings written with the regex module."""

import math
import random

import pytest
import regex

from helpers import needs_tool, run_hex_lines, tool_path

TOOL = tool_path("WISP_TEXT_SEGMENTS", "text_segments")

pytestmark = needs_tool(TOOL)

SENTENCE, HEADING, LIST_ITEM, CODE_FENCE = 0, 1, 2, 3

LEAD_WS = regex.compile(r"[\p{White_Space}]*")
TRAIL_WS = regex.compile(r"[\p{White_Space}]*\Z")
FENCE = regex.compile(r"`{3,}|~{3,}")
HEADING_RE = regex.compile(r"#{1,6}(?:[ \t]|\Z)")
LIST_RE = regex.compile(r"(?:[*+\-]|[0-9]{1,3}[.)])[ \t]")
ASCII_WS = regex.compile(r"[\t\n\f\r ]*")
# A sentence ends after terminators and closers at the end of the paragraph, or before ASCII
# white space that is not followed by a lower-case ASCII letter.
SENTENCE_END = regex.compile(r"[.!?]+[\"')\]]*+(?:\Z|(?=[\t\n\f\r ]++(?![a-z])))")


def rstrip_ws(text, start, end):
    m = TRAIL_WS.search(text, start, end)
    return m.start()


def sentences(text, start, end, out):
    b = ASCII_WS.match(text, start, end).end()
    if b == end:
        return
    for m in SENTENCE_END.finditer(text, b, end):
        if m.start() < b:
            continue
        out.append((SENTENCE, b, m.end()))
        b = ASCII_WS.match(text, m.end(), end).end()
        if b == end:
            return
    e = rstrip_ws(text, b, end)
    if e > b:
        out.append((SENTENCE, b, e))


def segments(text):
    """Segments with character offsets."""
    lines = []
    pos = 0
    for piece in text.split("\n"):
        lines.append((pos, pos + len(piece)))
        pos += len(piece) + 1
    out = []
    para = None
    i = 0

    def flush():
        nonlocal para
        if para is not None:
            sentences(text, para[0], para[1], out)
        para = None

    while i < len(lines):
        s, e = lines[i]
        t = LEAD_WS.match(text, s, e).end()
        fence = FENCE.match(text, t, e)
        if t == e:
            flush()
        elif fence:
            flush()
            ch, n = fence.group()[0], len(fence.group())
            close = regex.compile(regex.escape(ch) + "{%d,}[\\p{White_Space}]*\\Z" % n)
            last = len(lines) - 1
            for j in range(i + 1, len(lines)):
                s2, e2 = lines[j]
                if close.match(text, LEAD_WS.match(text, s2, e2).end(), e2):
                    last = j
                    break
            out.append((CODE_FENCE, t, rstrip_ws(text, t, lines[last][1])))
            i = last + 1
            continue
        elif HEADING_RE.match(text, t, e):
            flush()
            out.append((HEADING, t, rstrip_ws(text, t, e)))
        elif LIST_RE.match(text, t, e):
            flush()
            out.append((LIST_ITEM, t, rstrip_ws(text, t, e)))
        else:
            para = (para[0] if para else s, e)
        i += 1
    flush()
    return out


NOT_AFTER_WORD = r"(?<![A-Za-z0-9])"
SECRET_PATTERNS = [
    regex.compile(r"-----BEGIN "),
    regex.compile(NOT_AFTER_WORD + r"AKIA[A-Z0-9]{16}"),
    regex.compile(NOT_AFTER_WORD + r"(?:ghp_|gho_|ghu_|ghs_|ghr_|github_pat_)[A-Za-z0-9_]{20}"),
    regex.compile(NOT_AFTER_WORD + r"sk-[A-Za-z0-9_\-]{20}"),
    regex.compile(NOT_AFTER_WORD + r"eyJ[A-Za-z0-9_\-]{5,}\.[A-Za-z0-9_\-]{8,}\.[A-Za-z0-9_\-]{8}"),
]


def entropy(run):
    data = run.encode()
    total = len(data)
    h = 0.0
    for byte in range(256):
        c = data.count(byte)
        if c:
            p = c / total
            h += -p * math.log2(p)
    return h


def looks_like_secret(text):
    if any(p.search(text) for p in SECRET_PATTERNS):
        return True
    for run in regex.findall(r"[A-Za-z0-9+/=_\-]+", text):
        if (len(run) >= 40 and regex.search("[A-Z]", run) and regex.search("[a-z]", run)
                and regex.search("[0-9]", run) and entropy(run) >= 4.0):
            return True
        for hexrun in regex.findall(r"[0-9A-Fa-f]+", run):
            if (len(hexrun) >= 32 and regex.search("[0-9]", hexrun)
                    and regex.search("[A-Fa-f]", hexrun) and entropy(hexrun) >= 3.0):
                return True
    return False


def expected(text):
    offsets = [0]
    for ch in text:
        offsets.append(offsets[-1] + len(ch.encode()))
    segs = " ".join("%d:%d:%d" % (k, offsets[s], offsets[e]) for k, s, e in segments(text))
    return "%s|%d" % (segs, 1 if looks_like_secret(text) else 0)


def run(texts):
    out = run_hex_lines(TOOL, texts)
    return out.split("\n")[: len(texts)]


def check(texts):
    for text, got in zip(texts, run(texts)):
        assert got == expected(text), repr(text)


# Characters whose White_Space property agrees between Unicode 15.0 and the regex module.
SEGMENT_ATOMS = ["\n", "\n", " ", " ", "\t", "\r", "\x0b", "\x0c", "\u00a0", "\u2003", "\u0085",
                 ".", ".", "!", "?", "\"", "'", ")", "]", "a", "b", "z", "A", "Q", "1", "12",
                 "1234", "1234. ", "12. ", "#", "# ", "## ", "###", "####### ", "- ", "-", "* ", "+\t", "1. ", "2) ", "999.",
                 "```", "~~~", "````", "``", "\u00e9", "\u00c9", "e.g. ", "3.50", "Wait..."]

SECRET_ATOMS = ["AKIA", "ghp_", "gho_", "github_pat_", "sk-", "eyJ", "-----BEGIN ", ".", ".", "-",
                "_", " ", " ", " ", "x", "A", "Z", "0", "9", "f", "F", "+", "/", "=", "\u00e9",
                "ABCDEFGH", "abcdefgh", "0123456789", "Zq8", "deadbeef", "9e107d9d372bb682"]


def test_hand_picked():
    check(["", "One. Two? Three!", "See e.g. this. And 3.50 more.", "He said \"stop!\" Then.",
           "# T\n- a\n1) b\n```\nx\n```\npara\ntext. Next", "###\r\nx", "### T\r\n",
           "````\n```\n````", "~~~\n```", "  ## indented", "\u00a0\n\u2003",
           "AKIA" + "A1" * 8, "ghp_" + "a" * 20, "x sk-" + "a-" * 10, "eyJhbGciOi.abcdefgh.abcdefgh",
           "9e107d9d372bb6826bd81d3542a419d6", "-----BEGIN RSA"])


@pytest.mark.parametrize("seed", range(4))
def test_random_segments(seed):
    rng = random.Random(seed)
    texts = ["".join(rng.choice(SEGMENT_ATOMS) for _ in range(rng.randint(0, 40)))
             for _ in range(3000)]
    check(texts)


@pytest.mark.parametrize("seed", range(4))
def test_random_secrets(seed):
    rng = random.Random(100 + seed)
    texts = ["".join(rng.choice(SECRET_ATOMS) for _ in range(rng.randint(0, 30)))
             for _ in range(3000)]
    # Random base64 and hexadecimal runs around the length and entropy thresholds.
    b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=_-"
    for _ in range(1000):
        alphabet = rng.choice([b64, "0123456789abcdef", "0123456789ABCDEFabcdef", b64[:8] + "01"])
        texts.append("".join(rng.choice(alphabet) for _ in range(rng.randint(28, 44))))
    # Credential prefixes with bodies around their length thresholds, from alphabets of at most
    # five characters, so that the entropy test cannot decide them.
    for _ in range(3000):
        before = rng.choice(["", " ", "x", "Q", "7", "_", "-", "\u00e9"])
        alphabet = rng.choice(["AB12", "AB12", "AB1a", "ab_-", "a1.", "Z9_"])
        body = lambda lo, hi: "".join(rng.choice(alphabet) for _ in range(rng.randint(lo, hi)))
        prefix = rng.choice(["AKIA", "ghp_", "ghs_", "github_pat_", "sk-", "eyJ", "eyJ"])
        if prefix == "eyJ":
            token = prefix + body(3, 7) + "." + body(6, 9) + "." + body(6, 9)
        else:
            token = prefix + body(14, 22)
        texts.append(before + token + rng.choice(["", " ", "a", "."]))
    check(texts)
