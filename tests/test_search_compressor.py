"""SearchCompressor from Python: output texts, attributes, gates, the CCR key and marker,
binding errors, hostile input, and differential tests of the line parser and of the whole
compressor against a direct model over the regex module and the sizer's model. What the four
compressors share is tested in test_compressor_surfaces.py."""

import hashlib
import random
import struct

import pytest
import regex

import sizer_model
import wisp_ctx._core as core
from helpers import check_error

RESULT_ATTRIBUTES = [
    "compressed", "original", "original_match_count", "compressed_match_count",
    "files_affected", "compression_ratio", "cache_key", "summaries", "lines_unparsed",
    "files_dropped", "ccr_emitted", "ccr_skip_reason",
]


def key_of(text):
    return hashlib.md5(text.encode()).hexdigest()[:24]


def marker(total, kept, text):
    return f"\n[{total} matches compressed to {kept}. Retrieve more: hash={key_of(text)}]"


def fields(result):
    return {name: getattr(result, name) for name in RESULT_ATTRIBUTES}


def compressor(**kwargs):
    return core.SearchCompressor(core.SearchCompressorConfig(**kwargs))


# ---------------------------------------------------------------------------------------
# Output texts and attributes

EXAMPLE = "\n".join([
    "src/app.py:1:import os",
    "src/app.py:3:raise ValueError('bad')  # error path",
    "src/app.py:5:x = 1",
    "src/app.py:9:log.error('again')",
    "src/util.py-2-context line",
    "src/util.py:4:helper()",
    "Binary file img.png matches",
    "",
])


def test_worked_example_flat():
    c = compressor(max_matches_per_file=2, always_keep_first=False, always_keep_last=False,
                   min_matches_for_ccr=6, min_compression_ratio_for_ccr=1.0)
    r = c.compress(EXAMPLE)
    body = ("src/app.py:3:raise ValueError('bad')  # error path\n"
            "src/app.py:9:log.error('again')\n"
            "[... and 2 more matches in src/app.py]\n"
            "src/util.py-2-context line\n"
            "src/util.py:4:helper()")
    assert fields(r) == {
        "compressed": body + marker(6, 4, EXAMPLE),
        "original": EXAMPLE,
        "original_match_count": 6,
        "compressed_match_count": 4,
        "files_affected": 2,
        "compression_ratio": len(body) / len(EXAMPLE),
        "cache_key": key_of(EXAMPLE),
        "summaries": {"src/app.py": "[... and 2 more matches in src/app.py]"},
        "lines_unparsed": 1,
        "files_dropped": 0,
        "ccr_emitted": True,
        "ccr_skip_reason": None,
    }


def test_worked_example_grouped():
    c = compressor(max_matches_per_file=2, always_keep_first=False, always_keep_last=False,
                   group_by_file=True, enable_ccr=False)
    r = c.compress(EXAMPLE)
    assert r.compressed == (
        "src/app.py:\n"
        "  3:raise ValueError('bad')  # error path\n"
        "  9:log.error('again')\n"
        "  [... and 2 more matches in src/app.py]\n"
        "src/util.py:\n"
        "  2-context line\n"
        "  4:helper()")
    assert r.summaries == {"src/app.py": "  [... and 2 more matches in src/app.py]"}
    assert r.ccr_skip_reason == "ccr disabled in config" and r.cache_key is None


@pytest.mark.parametrize("text, unparsed", [
    ("", 0), ("\n\n  \n\r\n", 0), ("plain words\n:12:no file\n-3-x\n", 3), ("a::5:x", 1),
])
def test_passthrough(text, unparsed):
    r = core.SearchCompressor().compress(text, "error")
    assert fields(r) == {
        "compressed": text, "original": text, "original_match_count": 0,
        "compressed_match_count": 0, "files_affected": 0, "compression_ratio": 1.0,
        "cache_key": None, "summaries": {}, "lines_unparsed": unparsed, "files_dropped": 0,
        "ccr_emitted": False, "ccr_skip_reason": None,
    }


def forty_matches():
    return "\n".join(f"lib/mod{i % 4}.rs:{i}:let v{i} = compute({i * 7});" for i in range(1, 41))


@pytest.mark.parametrize("kwargs, reason", [
    ({}, None),
    ({"enable_ccr": False}, "ccr disabled in config"),
    ({"enable_ccr": False, "min_matches_for_ccr": 1000}, "ccr disabled in config"),
    ({"min_matches_for_ccr": 41}, "below min_matches_for_ccr"),
    ({"min_matches_for_ccr": 40}, None),
    ({"min_compression_ratio_for_ccr": 0.0}, "compression ratio too high"),
    ({"min_compression_ratio_for_ccr": float("nan")}, None),
])
def test_ccr_gate(kwargs, reason):
    text = forty_matches()
    r = compressor(**kwargs).compress(text)
    assert r.ccr_skip_reason == reason
    assert r.ccr_emitted is (reason is None)
    if reason is None:
        assert r.cache_key == key_of(text) and len(r.cache_key) == 24
        assert r.compressed.endswith(marker(40, r.compressed_match_count, text))
        body = r.compressed[: r.compressed.rindex("\n[40 matches")]
    else:
        assert r.cache_key is None and "Retrieve more" not in r.compressed
        body = r.compressed
    assert r.compression_ratio == len(body.encode()) / len(text.encode())


def test_ratio_equal_to_the_limit_is_refused():
    text = forty_matches()
    ratio = core.SearchCompressor().compress(text).compression_ratio
    assert compressor(min_compression_ratio_for_ccr=ratio).compress(text).ccr_skip_reason == (
        "compression ratio too high")


def test_keywords_copied_into_the_config():
    words = ["helper"]
    config = core.SearchCompressorConfig(context_keywords=words, max_matches_per_file=1,
                                         always_keep_first=False, always_keep_last=False)
    words[0] = "nothing"
    words.append("x")
    r = core.SearchCompressor(config).compress("f:1:a\nf:2:helper()\nf:3:b")
    assert r.compressed.startswith("f:2:helper()\n")
    tuple_config = core.SearchCompressorConfig(context_keywords=("helper",),
                                               max_matches_per_file=1, always_keep_first=False,
                                               always_keep_last=False)
    assert fields(core.SearchCompressor(tuple_config).compress("f:1:a\nf:2:helper()\nf:3:b")) == (
        fields(r))


@pytest.mark.parametrize("call, kind, message, note", [
    (lambda c: c.compress("x", 1.0), TypeError, "'float' object is not an instance of 'str'",
     "while processing 'context'"),
    (lambda c: c.compress("x", "y", "1"), TypeError, None, "while processing 'bias'"),
    (lambda c: c.compress(5), TypeError, "'int' object is not an instance of 'str'",
     "while processing 'content'"),
    (lambda c: c.compress(None), TypeError, "'None' is not an instance of 'str'",
     "while processing 'content'"),
    (lambda c: c.compress("\ud800"), UnicodeEncodeError, None, "while processing 'content'"),
    (lambda c: c.compress("x", "\udfff"), UnicodeEncodeError, None,
     "while processing 'context'"),
    (lambda c: c.compress("x", "", 1.0, 2), TypeError,
     "SearchCompressor.compress() takes from 1 to 3 positional arguments but 4 were given",
     None),
    (lambda c: c.compress(), TypeError,
     "SearchCompressor.compress() missing 1 required positional argument: 'content'", None),
    (lambda c: c.compress("x", query="y"), TypeError,
     "SearchCompressor.compress() got an unexpected keyword argument 'query'", None),
    (lambda c: c.compress("x", content="y"), TypeError,
     "SearchCompressor.compress() got multiple values for argument 'content'", None),
    (lambda c: core.SearchCompressor(5), TypeError,
     "'int' object is not an instance of 'SearchCompressorConfig'", "while processing 'config'"),
    (lambda c: core.SearchCompressor(core.LogCompressorConfig()), TypeError,
     "'LogCompressorConfig' object is not an instance of 'SearchCompressorConfig'",
     "while processing 'config'"),
    (lambda c: core.SearchCompressor(None, None), TypeError,
     "SearchCompressor.__new__() takes from 0 to 1 positional arguments but 2 were given", None),
    (lambda c: core.SearchCompressorConfig(max_files=-1), OverflowError, None,
     "while processing 'max_files'"),
    (lambda c: core.SearchCompressorConfig(max_total_matches=2**64), OverflowError, None,
     "while processing 'max_total_matches'"),
])
def test_binding_errors(call, kind, message, note):
    check_error(lambda: call(core.SearchCompressor()), kind, message, note)


def test_hostile_input():
    big = 2**64 - 1
    huge = compressor(max_matches_per_file=big, max_total_matches=big, max_files=big,
                      min_matches_for_ccr=big, context_keywords=["", "e" * 10_000],
                      min_compression_ratio_for_ccr=float("nan"))
    zero = compressor(max_matches_per_file=0, max_total_matches=0, max_files=0,
                      min_matches_for_ccr=0, always_keep_first=False, always_keep_last=False)
    wide = "x" + ":1-2::" * 180_000 + "f:3:" + "é" * 1000
    many = "\n".join(f"d/f{i % 1000}.c:{i}:val\r{i % 7}" for i in range(1_000_000))
    returns = "\r".join(["a:1:b"] * 1000) + "\n" + "\r\n" * 100
    for engine in [core.SearchCompressor(), huge, zero]:
        assert engine.compress(wide, wide).original_match_count == 1
        r = engine.compress(many, "val " * 100_000)
        assert r.original_match_count == 1_000_000 and r.files_affected == 1000
        assert engine.compress(returns).original_match_count == 1
        assert engine.compress("").original == ""
    # Every file dropped: an empty output, which still gets the marker.
    r = zero.compress("a:1:x\nb:2:y")
    assert r.compressed == marker(2, 0, "a:1:x\nb:2:y") and r.files_dropped == 2
    assert r.compression_ratio == 0.0 and r.ccr_emitted


# ---------------------------------------------------------------------------------------
# Differential tests

WS = regex.compile(r"^\p{White_Space}+|\p{White_Space}+$")
BARE = regex.compile(r"^[:-][0-9]+[:-]")
DRIVE = regex.compile(r"^[A-Za-z]:[/\\]")
FIELD = {sep: regex.compile(rf"(?<![:-]){sep}([0-9]+){sep}") for sep in ":-"}


def parse_line(line):
    """(file, line_text, content, separator) of one line, None when it does not parse, or
    "blank"."""
    line = WS.sub("", line)
    if not line:
        return "blank"
    if BARE.match(line):
        return None
    start = 2 if DRIVE.match(line) else 0
    for sep in ":-":
        m = FIELD[sep].search(line, start)
        if m is None or m.start() == 0 or int(m.group(1)) >= 2**64:
            continue
        return line[: m.start()], m.group(1), line[m.end():], sep
    return None


PIECES = ["a", "B", "C", ":", "-", "::", "-:", "1", "07", "42", "/", "\\", " ", "\t", "\r",
          "é", "\u00a0", "\u3000", "\x1c", "\u2028", "18446744073709551616", "9" * 25, ".py",
          "error", "Note", "x"]


def random_line(rng):
    pieces = [rng.choice(PIECES) for _ in range(rng.randint(0, 12))]
    if rng.random() < 0.6:  # mostly near the shape of a match line
        at = rng.randint(0, len(pieces))
        pieces[at:at] = [rng.choice(":-"), rng.choice(["1", "07", "42", "9" * 20]),
                         rng.choice(":-")]
    return "".join(pieces)


def grouped_split(c, line):
    r = c.compress(line)
    if r.original_match_count == 0:
        assert r.compressed == line
        return "blank" if r.lines_unparsed == 0 else None
    header, rest = r.compressed.split("\n", 1)
    assert header.endswith(":") and rest.startswith("  ")
    m = regex.match(r"([0-9]+)([:-])(.*)", rest[2:], flags=regex.S)
    return header[:-1], m.group(1), m.group(3), m.group(2)


def test_line_parser_against_regex():
    c = compressor(group_by_file=True, enable_ccr=False)
    rng = random.Random(7)
    lines = [random_line(rng) for _ in range(20_000)]
    lines += ["C:\\x\\a.py:3:t", "C:/x:3:t", "a-1-b:2:c", "my-file-2-x.py-5-t", "a::b:5:x",
              "f:99999999999999999999:x-5-y", "f:000000000000000000018446744073709551615:x",
              "\x1cf:1:x\x1c"]
    for line in lines:
        assert grouped_split(c, line) == parse_line(line), repr(line)


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def ascii_lower(text):
    return "".join(ch.lower() if "A" <= ch <= "Z" else ch for ch in text)


WEIGHT = {"error": 0.5, "warning": 0.4, "importance": 0.3}


def model(text, context, cfg, bias=1.0, budgets=None):
    """The whole compressor; its budget comes from the sizer's model (and is appended, with
    the number of matches it was taken over, to `budgets` when given)."""
    files, unparsed = {}, 0
    for raw in text.split("\n"):
        p = parse_line(raw)
        if p == "blank":
            continue
        if p is None:
            unparsed += 1
            continue
        files.setdefault(p[0], []).append(p)
    if not files:
        return text, {}, unparsed
    words = [w for w in regex.split(r"\p{White_Space}+", ascii_lower(context))
             if len(w.encode()) >= 3]
    scores = {}
    for name, matches in files.items():
        for i, (_, _, content, _) in enumerate(matches):
            lowered, s = ascii_lower(content), 0.0
            for w in words:
                if w in lowered:
                    s = f32(s + f32(0.3))
            if cfg["boost_errors"]:
                s = f32(s + f32(WEIGHT.get(core.score_line(content, "search")[0], 0.0)))
            for kw in cfg["context_keywords"]:
                if ascii_lower(kw) in lowered:
                    s = f32(s + f32(0.4))
            scores[name, i] = min(s, 1.0)
    order = sorted(files, key=lambda n: n.encode())
    totals = {}
    for name in order:
        t = 0.0
        for i in range(len(files[name])):
            t = f32(t + scores[name, i])
        totals[name] = t
    order.sort(key=lambda n: -totals[n])
    order = order[: cfg["max_files"]]
    contents = [m[2] for name in order for m in files[name]]
    k = sizer_model.optimal_k(contents, 5, cfg["max_total_matches"], bias)[0]
    if budgets is not None:
        budgets.append((len(contents), k))
    total, kept = 0, {}
    for name in order:
        if total >= k:
            break
        matches = files[name]
        allowance = min(cfg["max_matches_per_file"], k - total)
        ranked = sorted(range(len(matches)), key=lambda i: (-scores[name, i], int(matches[i][1])))
        chosen, seen = [], set()

        def admit(i):
            ident = (int(matches[i][1]), matches[i][2])
            if ident not in seen:
                seen.add(ident)
                chosen.append(i)

        if cfg["always_keep_first"] and allowance > 0:
            admit(0)
        if cfg["always_keep_last"] and len(matches) >= 2 and len(chosen) < allowance:
            admit(len(matches) - 1)
        for i in ranked:
            if len(chosen) >= allowance:
                break
            admit(i)
        chosen.sort(key=lambda i: int(matches[i][1]))
        total += len(chosen)
        kept[name] = chosen
    out, notes = [], {}
    for name in sorted(kept, key=lambda s: s.encode()):
        if cfg["group_by_file"]:
            out.append(name + ":")
        for i in kept[name]:
            f, digits, content, sep = files[name][i]
            out.append(f"  {digits}{sep}{content}" if cfg["group_by_file"]
                       else f"{f}{sep}{digits}{sep}{content}")
        omitted = len(files[name]) - len(kept[name])
        if omitted:
            note = ("  " if cfg["group_by_file"] else "") + (
                f"[... and {omitted} more matches in {name}]")
            out.append(note)
            notes[name] = note
    return "\n".join(out), notes, unparsed


MATCH_TEXTS = ["plain", "an error here", "WARNING: slow", "todo later", "same", "same",
               "Error", "needle", "NEEDLE in hay", "password", "ünï", ""]


def random_search_output(rng, fewest=0, most=8):
    lines = []
    for _ in range(rng.randint(fewest, most)):
        if rng.random() < 0.15:
            lines.append(random_line(rng))
            continue
        name = rng.choice(["a.py", "b/c.go", "Z.txt", "ü.rs", "a-b"])
        number = rng.choice(["1", "2", "2", "3", "03", "10", "7"])
        sep = rng.choice(":-")
        lines.append(f"{name}{sep}{number}{sep}{rng.choice(MATCH_TEXTS)}")
    return "\n".join(lines)


def test_compressor_against_model():
    rng = random.Random(11)
    for _ in range(3000):
        cfg = {
            "max_matches_per_file": rng.choice([0, 1, 2, 3, 5, 2**64 - 1]),
            "always_keep_first": rng.random() < 0.5,
            "always_keep_last": rng.random() < 0.5,
            "max_total_matches": rng.choice([0, 1, 3, 4, 30, 2**64 - 1]),
            "max_files": rng.choice([0, 1, 2, 15]),
            "context_keywords": rng.sample(["", "ERR", "hay", "é", "same"], rng.randint(0, 2)),
            "boost_errors": rng.random() < 0.7,
            "group_by_file": rng.random() < 0.5,
        }
        text = random_search_output(rng)
        context = rng.choice(["", "needle", "Needle needle hay", "ab error", "SAME plain"])
        body, notes, unparsed = model(text, context, cfg)
        r = compressor(enable_ccr=False, **cfg).compress(text, context)
        assert (r.compressed, r.summaries, r.lines_unparsed) == (body, notes, unparsed), (
            text, context, cfg)


def test_budgeted_selection_against_model():
    # Nine matches or more: the sizer decides the budget, from the contents of the files that
    # go on, with minimum 5 and the caller's bias.
    rng = random.Random(12)
    budgets = []
    for _ in range(800):
        cfg = {
            "max_matches_per_file": rng.choice([1, 3, 5, 2**64 - 1]),
            "always_keep_first": rng.random() < 0.5,
            "always_keep_last": rng.random() < 0.5,
            "max_total_matches": rng.choice([3, 7, 12, 30, 2**64 - 1]),
            "max_files": rng.choice([2, 3, 15]),
            "context_keywords": rng.sample(["ERR", "hay", "same"], rng.randint(0, 2)),
            "boost_errors": rng.random() < 0.7,
            "group_by_file": rng.random() < 0.5,
        }
        text = random_search_output(rng, 12, 60)
        context = rng.choice(["", "needle", "SAME plain"])
        bias = rng.choice([1.0, 1.0, 0.5, 2.0, 0.0])
        body, notes, unparsed = model(text, context, cfg, bias, budgets)
        r = compressor(enable_ccr=False, **cfg).compress(text, context, bias)
        assert (r.compressed, r.summaries, r.lines_unparsed) == (body, notes, unparsed), (
            text, context, cfg, bias)
    # Most budgets were the sizer's own, below both the match count and the maximum.
    assert sum(n >= 9 for n, _ in budgets) >= 600, budgets
    assert sum(5 < k < n for n, k in budgets) >= 100, budgets
