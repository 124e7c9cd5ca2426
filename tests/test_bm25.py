"""BM25 tokens against the regex module, and scores against a transcription in Python floats."""

import math
import random
import subprocess

import regex

from helpers import needs_tool, tool_path

TOOL = tool_path("WISP_TEXT_PROBE", "text_probe")

pytestmark = needs_tool(TOOL)

# The token pattern with \b and \d spelled out in the engine's Unicode meaning.
WORD = r"[\p{Alphabetic}\p{M}\p{Nd}\p{Pc}\p{Join_Control}]"
TOKEN = regex.compile(
    r"[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}"
    rf"|(?<!{WORD})\p{{Nd}}{{4,}}(?!{WORD})"
    r"|[a-zA-Z0-9_]+")

# Characters whose properties are the same in Unicode 15.0 and in the regex module's version.
ATOMS = (list("abcdefxyzABCDEFXYZ0123456789_- .,:;'\"/\t\n")
         + ["\u00e9", "\u0130", "\u212a", "\u03a3", "\u0301", "\u200d", "\u200c", "\u203f",
            "\u00b2", "\u00b7", "\u0663", "\u0664", "\uff10", "\U0001d7ce", "\u4e00", "\U0001f600",
            "\u00a0", "\u2028", "\u00df", "\u0345",
            "1234", "98765", "\u0661\u0662\u0663\u0664", "12\u0663\u0664",
            "123e4567-e89b-12d3-a456-426614174000", "ABCDEF01-2345-6789-abcd-ef0123456789",
            "0123456-89ab-cdef-0123-456789abcdef"])


def run(mode, lines):
    text = "".join(line.encode("utf-8").hex() + "\n" for line in lines)
    return subprocess.run([TOOL, mode], input=text, capture_output=True, text=True,
                          check=True).stdout.splitlines()


def py_tokens(text):
    return TOKEN.findall(text.lower()) if text else []


def random_texts(seed, count, max_atoms):
    rng = random.Random(seed)
    return ["".join(rng.choice(ATOMS) for _ in range(rng.randrange(0, max_atoms)))
            for _ in range(count)]


def test_tokens_match_regex_module():
    texts = random_texts(1, 4000, 20)
    got = run("bm25_tokens", texts)
    for text, line in zip(texts, got):
        tokens = [bytes.fromhex(t).decode() for t in line.split()]
        assert tokens == py_tokens(text), ascii(text)


# Bytes on either side of the ASCII token classes, runs of every length around a word of
# eight bytes, and mixed-case UUIDs.
EDGE_ATOMS = list("/09:@AZ[_`az{\x7f~^") + ["q" * k for k in range(5, 18)] + [
    "Z" * 9, "_" * 8, "9" * 8, "123E4567-E89B-12D3-A456-426614174000", "\u00e9", "\u212a"]


def test_tokens_at_ascii_class_edges():
    rng = random.Random(4)
    texts = ["".join(rng.choice(EDGE_ATOMS) for _ in range(rng.randrange(0, 12)))
             for _ in range(3000)]
    got = run("bm25_tokens", texts)
    for text, line in zip(texts, got):
        tokens = [bytes.fromhex(t).decode() for t in line.split()]
        assert tokens == py_tokens(text), ascii(text)


LN2 = 0.6931471805599453


def term_score(doc, query_counts, k1, b, avgdl):
    if not doc or not query_counts:
        return 0.0, []
    dl = float(len(doc))
    avg = avgdl if avgdl > 0 else dl
    tf = {}
    for t in doc:
        tf[t] = tf.get(t, 0) + 1
    norm = ((dl * b) / avg + (1 - b)) * k1
    score, matched = 0.0, []
    for t in sorted(query_counts, key=lambda s: s.encode()):
        f = tf.get(t, 0)
        if f > 0:
            matched.append(t)
            score += query_counts[t] * (((k1 + 1) * f * LN2) / (f + norm))
    return score, matched


def adjust(s, matched):
    s = min(s / 10.0, 1.0)
    if any(len(t.encode()) > 7 for t in matched):
        s = min(s + 0.3, 1.0)
    return max(0.0, min(s, 1.0))


def counts(tokens):
    out = {}
    for t in tokens:
        out[t] = out.get(t, 0) + 1
    return out


def parse(line):
    fields = line.split(" ")
    return (float(fields[0]), bytes.fromhex(fields[1]).decode(),
            [bytes.fromhex(t).decode() for t in fields[2:]])


WORDS = ["error", "timeout", "database", "connection", "user", "id", "5001", "12345", "a", "b",
         "refused", "x1", "internal_server_error"]


def random_docs(rng, n, width):
    return [" ".join(rng.choice(WORDS) for _ in range(rng.randrange(0, width))) for _ in range(n)]


def test_batch_scores_bit_for_bit():
    rng = random.Random(2)
    for _ in range(30):
        context = " ".join(rng.choice(WORDS) for _ in range(rng.randrange(0, 8)))
        items = random_docs(rng, rng.randrange(1, 40), 30)
        got = [parse(line) for line in run("bm25_batch", [context] + items)]
        query = counts(py_tokens(context))
        if not query:
            assert all(g == (0.0, "BM25: empty context", []) for g in got)
            continue
        docs = [py_tokens(i) for i in items]
        avgdl = sum(len(d) for d in docs) / len(docs)
        for doc, (score, reason, matched) in zip(docs, got):
            s, m = term_score(doc, query, 1.5, 0.75, avgdl)
            assert score == adjust(s, m)
            assert reason == (f"BM25: {len(m)} terms" if m else "BM25: no matches")
            assert matched == m[:5]


def test_batch_scores_of_mixed_case_and_unicode_items():
    rng = random.Random(5)
    for _ in range(40):
        items = random_texts(rng.random(), rng.randrange(1, 30), 25)
        words = [t for i in items for t in TOKEN.findall(i)] or ["x"]
        context = " ".join(rng.choice(words).upper() if rng.random() < 0.3 else rng.choice(words)
                           for _ in range(rng.randrange(1, 6)))
        got = [parse(line) for line in run("bm25_batch", [context] + items)]
        query = counts(py_tokens(context))
        docs = [py_tokens(i) for i in items]
        avgdl = sum(len(d) for d in docs) / len(docs)
        for doc, (score, _, matched) in zip(docs, got):
            s, m = term_score(doc, query, 1.5, 0.75, avgdl)
            assert score == adjust(s, m)
            assert matched == m[:5]


def test_single_scores_bit_for_bit():
    rng = random.Random(3)
    lines = []
    for _ in range(500):
        lines += [" ".join(rng.choice(WORDS) for _ in range(rng.randrange(0, 8))),
                  random_docs(rng, 1, 30)[0]]
    got = [parse(line) for line in run("bm25_single", lines)]
    for (context, item), (score, reason, matched) in zip(zip(lines[::2], lines[1::2]), got):
        s, m = term_score(py_tokens(item), counts(py_tokens(context)), 1.5, 0.75, 0.0)
        assert score == adjust(s, m)
        assert matched == m[:10]
        if len(m) >= 2:
            assert reason == f"BM25: matched {len(m)} terms ({', '.join(m[:3])}" + \
                ("...)" if len(m) >= 4 else ")")


def test_timeout_example():
    (score, reason, matched), = [parse(line) for line in run("bm25_single", ["timeout", "timeout"])]
    assert math.isclose(score, LN2 / 10)
    assert (reason, matched) == ("BM25: matched 'timeout'", ["timeout"])
