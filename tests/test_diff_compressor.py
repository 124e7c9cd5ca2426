"""DiffCompressor, DiffCompressionResult: output texts, attributes, reprs, errors, hostile
input, and differential tests of the line scanners and of the whole compressor
against a direct model over the regex module."""

import hashlib
import random

import pytest
import regex

import wisp_ctx._core as core
from helpers import check_error, needs_tool, run_hex_lines, tool_path

SCAN_TOOL = tool_path("WISP_DIFF_SCAN", "diff_scan")

# \b, \d and the word class spelled out in the engine's Unicode meaning.
W = r"\p{Alphabetic}\p{M}\p{Nd}\p{Pc}\p{Join_Control}"
B = rf"(?:(?<=[{W}])(?![{W}])|(?<![{W}])(?=[{W}]))"


def rx(pattern):
    return regex.compile(pattern.replace(r"\b", B).replace(r"\d", r"\p{Nd}"))


GIT = rx(r"^diff --git a/(.+) b/(.+)$")
COMBINED = rx(r"^diff --combined (.+)$")
CC = rx(r"^diff --cc (.+)$")
BINARY = rx(r"^Binary files (.+ )?differ\r?$")
OLD_FILE = rx(r"^--- (a/(.+)|/dev/null)$")
NEW_FILE = rx(r"^\+\+\+ (b/(.+)|/dev/null)$")
HUNK = rx(r"^(?:@@ -\d+(?:,\d+)? \+\d+(?:,\d+)? @@|@@@ -\d+(?:,\d+)? -\d+(?:,\d+)? \+\d+(?:,\d+)? @@@"
          r"|@@@@ -\d+(?:,\d+)? -\d+(?:,\d+)? -\d+(?:,\d+)? \+\d+(?:,\d+)? @@@@)(.*)$")
NEW_START = rx(r"\+(\d+)")
PRIORITY = [
    rx(r"(?i)\b(error|exception|fail(?:ed|ure)?|fatal|critical|crash|panic)\b"),
    rx(r"(?i)\b(important|note|todo|fixme|hack|xxx|bug|fix)\b"),
    rx(r"(?i)\b(security|auth|password|secret|token)\b"),
]


def key_of(text):
    return hashlib.md5(text.encode()).hexdigest()[:24]


def compressor(**kwargs):
    return core.DiffCompressor(core.DiffCompressorConfig(**kwargs))


FIELDS = ["compressed", "original_line_count", "compressed_line_count", "files_affected",
          "additions", "deletions", "hunks_kept", "hunks_removed", "cache_key"]


def fields(result):
    return {name: getattr(result, name) for name in FIELDS}


# ---------------------------------------------------------------------------------------
# Output texts


EXAMPLE = (
    "Fix the parser\n"
    "\n"
    "diff --git a/src/p.py b/src/p.py\n"
    "index 83db48f..bf269f4 100644\n"
    "--- a/src/p.py\n"
    "+++ b/src/p.py\n"
    "@@ -1,10 +1,10 @@ def parse():\n"
    + "".join(f" keep {i}\n" for i in range(4))
    + "-    raise error\n"
    "+    return None\n"
    + "".join(f" keep {i}\n" for i in range(4, 8))
    + "@@ -40 +40,2 @@\n"
    "+x = 1\n"
    "+y = 2\n"
    "diff --git a/yarn.lock b/yarn.lock\n"
    "--- a/yarn.lock\n"
    "+++ b/yarn.lock\n"
    "@@ -1 +1 @@\n"
    "-a@1\n"
    "+a@2"
)


def test_worked_example_with_noise_and_retrieval():
    r = compressor(min_lines_for_ccr=0, drop_noise_hunks=True).compress(EXAMPLE, "parser")
    rendered = (
        "Fix the parser\n"
        "\n"
        "diff --git a/src/p.py b/src/p.py\n"
        "--- a/src/p.py\n"
        "+++ b/src/p.py\n"
        "@@ -1,10 +1,10 @@ def parse():\n"
        " keep 2\n"
        " keep 3\n"
        "-    raise error\n"
        "+    return None\n"
        " keep 4\n"
        " keep 5\n"
        "@@ -40 +40,2 @@\n"
        "+x = 1\n"
        "+y = 2\n"
        "diff --git a/yarn.lock b/yarn.lock\n"
        "--- a/yarn.lock\n"
        "+++ b/yarn.lock\n"
        "[noise hunk elided: yarn.lock (+1/-1)]\n"
        "[2 files changed, +3 -1 lines, 1 hunks omitted]"
    )
    assert r.compressed == rendered + (
        f"\n[26 lines compressed to 20. Retrieve full diff: hash={key_of(EXAMPLE)}]")
    assert fields(r) | {"compressed": None} == {
        "compressed": None, "original_line_count": 26, "compressed_line_count": 20,
        "files_affected": 2, "additions": 3, "deletions": 1, "hunks_kept": 2,
        "hunks_removed": 1, "cache_key": key_of(EXAMPLE)}
    assert repr(r) == (
        f"DiffCompressionResult(compressed=<{len(r.compressed.encode())} chars>, "
        "original_line_count=26, compressed_line_count=20, files_affected=2, additions=3, "
        f'deletions=1, hunks_kept=2, hunks_removed=1, cache_key=Some("{key_of(EXAMPLE)}"))')
    assert r.compression_ratio() == 20 / 26
    assert r.tokens_saved_estimate() == 60

    off = compressor(min_lines_for_ccr=0, drop_noise_hunks=True, enable_ccr=False)
    r = off.compress(EXAMPLE, "parser")
    assert r.compressed == rendered and r.cache_key is None
    assert repr(r).endswith(", cache_key=None)")


def test_passthrough_and_empty():
    forty_nine = "\n".join(["diff --git a/x b/x", "@@ -1 +1 @@"] + ["+x"] * 47)
    for c, text, lines in [(core.DiffCompressor(), forty_nine, 49),
                           (compressor(min_lines_for_ccr=0), "", 1),
                           (compressor(min_lines_for_ccr=0), "--- a/x\n+++ b/x\n@@ -1 +1 @@\n-a", 4)]:
        r = c.compress(text)
        assert fields(r) == {"compressed": text, "original_line_count": lines,
                             "compressed_line_count": lines, "files_affected": 0,
                             "additions": 0, "deletions": 0, "hunks_kept": 0,
                             "hunks_removed": 0, "cache_key": None}
    r = core.DiffCompressor().compress("")
    assert (r.compression_ratio(), r.tokens_saved_estimate()) == (1.0, 0)


def test_ratio_and_savings_from_line_counts():
    # 200 input lines; the index lines before the hunk are dropped, so 50 are rendered.
    text = "\n".join(["diff --git a/x b/x"] + ["index 0..1"] * 151 + ["--- a/x", "+++ b/x",
                     "@@ -1 +1 @@"] + ["+a"] * 45)
    r = compressor(enable_ccr=False).compress(text)
    assert (r.original_line_count, r.compressed_line_count) == (200, 50)
    assert (r.compression_ratio(), r.tokens_saved_estimate()) == (0.25, 1500)
    # Header-like lines inside a hunk are kept twice: 50 input lines, 60 rendered.
    text = "\n".join(["diff --git a/x b/x", "@@ -1 +1 @@"] + ["rename from y"] * 9 + ["+a"] * 39)
    r = compressor(max_context_lines=100).compress(text)
    assert (r.original_line_count, r.compressed_line_count) == (50, 60)
    assert (r.compression_ratio(), r.tokens_saved_estimate()) == (1.2, 0)


def test_result_repr_counts_utf8_bytes():
    r = compressor(min_lines_for_ccr=2).compress("\u00e9")
    assert repr(r) == (
        "DiffCompressionResult(compressed=<2 chars>, original_line_count=1, "
        "compressed_line_count=1, files_affected=0, additions=0, deletions=0, hunks_kept=0, "
        "hunks_removed=0, cache_key=None)")


# ---------------------------------------------------------------------------------------
# The Python surface


@pytest.mark.parametrize("call, kind, message, note", [
    (lambda c: c.compress(EXAMPLE, bias=0.5), TypeError,
     "DiffCompressor.compress() got an unexpected keyword argument 'bias'", None),
    (lambda c: c.compress(), TypeError,
     "DiffCompressor.compress() missing 1 required positional argument: 'content'", None),
    (lambda c: c.compress("a", "b", "c"), TypeError,
     "DiffCompressor.compress() takes from 1 to 2 positional arguments but 3 were given", None),
    (lambda c: c.compress("a", content="b"), TypeError,
     "DiffCompressor.compress() got multiple values for argument 'content'", None),
    (lambda c: c.compress(None), TypeError, "'None' is not an instance of 'str'",
     "while processing 'content'"),
    (lambda c: c.compress("a", 5), TypeError, "'int' object is not an instance of 'str'",
     "while processing 'context'"),
    (lambda c: c.compress("\udc80"), UnicodeEncodeError, None, "while processing 'content'"),
    (lambda c: core.DiffCompressor(5), TypeError,
     "'int' object is not an instance of 'DiffCompressorConfig'", "while processing 'config'"),
    (lambda c: core.DiffCompressor(core.SmartCrusherConfig()), TypeError,
     "'SmartCrusherConfig' object is not an instance of 'DiffCompressorConfig'",
     "while processing 'config'"),
    (lambda c: core.DiffCompressor(None, None), TypeError,
     "DiffCompressor.__new__() takes from 0 to 1 positional arguments but 2 were given", None),
    (lambda c: c.compress("a").compression_ratio(1), TypeError, None, None),
    (lambda c: c.compress("a").tokens_saved_estimate(x=1), TypeError, None, None),
    (lambda c: core.DiffCompressionResult(), TypeError, None, None),
    (lambda c: setattr(c.compress("a"), "compressed", "x"), AttributeError, None, None),
    (lambda c: setattr(c, "x", 1), AttributeError, None, None),
])
def test_errors(call, kind, message, note):
    check_error(lambda: call(core.DiffCompressor()), kind, message, note)


def test_attributes_are_read_anew():
    r = compressor(min_lines_for_ccr=0, min_compression_ratio_for_ccr=1.0).compress(EXAMPLE)
    assert r.compressed is not r.compressed and r.compressed == r.compressed
    assert type(r.hunks_kept) is int and type(r.cache_key) is str


def test_hostile_inputs():
    top = 2**64 - 1
    wide = compressor(max_context_lines=top, max_hunks_per_file=top, max_files=top,
                      min_lines_for_ccr=top, min_compression_ratio_for_ccr=float("inf"))
    assert wide.compress("x").compressed == "x"  # below the gate
    wide = compressor(max_context_lines=top, max_hunks_per_file=top, max_files=top,
                      min_lines_for_ccr=0, drop_noise_hunks=True)
    one_line = "diff --git a/x b/x\n@@ -1 +1 @@\n+" + "\u00e9" * 500_000
    many_lines = "diff --git a/x b/x\r\n@@ -1 +1 @@\r\n" + "+a\rb\r\n" * 1_000_000
    headers = "".join(f"diff --git a/{i} b/Cargo.lock\n@@ -1 +1 @@\n+ \n" for i in range(100_000))
    for c in (wide, core.DiffCompressor()):
        r = c.compress(one_line, "\u00e9" * 1000 + " x" * 100_000)
        assert r.original_line_count == 3 and r.compressed.startswith(one_line)
        r = c.compress(many_lines, "a b")
        assert r.original_line_count == 1_000_003
        assert "+a\rb\r" in r.compressed
        r = c.compress(headers)
        assert r.files_affected == (100_000 if c is wide else 20)
    r = wide.compress(headers)
    assert r.hunks_kept == 0 and r.hunks_removed == 100_000


# ---------------------------------------------------------------------------------------
# Differential: the line scanners against the regex module

ATOMS = ["diff --git ", "diff --combined ", "diff --cc ", "a/", "b/", " b/", "Binary files ",
         " differ", "differ", "\r", "--- ", "+++ ", "/dev/null", "@@ ", "@@@ ", "@@@@ ", " @@",
         " @@@", "-", "+", ",", "1", "23", "\u0663", "x", " ", "  ", "error", "ERROR", "fail",
         "failed", "failures", "\u017fecret", "to\u212aen", "\u00e9", "_", "\u0301", "\u200d",
         "\u3000", "\u00a0", "note", "FixMe", "xxx", "hack", "auth", ":", "\u4e00", "panic"]


def scan_expected(line):
    m = GIT.search(line)
    git = "%s,%s" % (m.group(1).encode().hex(), m.group(2).encode().hex()) if m else "-"
    groups = [(P.search(line) or None) for P in (COMBINED, CC)]
    flags = " ".join("1" if P.search(line) else "0" for P in (BINARY, OLD_FILE, NEW_FILE, HUNK))
    start = NEW_START.search(line)
    mask = sum(1 << i for i, P in enumerate(PRIORITY) if P.search(line))
    return "|".join([git] + [g.group(1).encode().hex() if g else "-" for g in groups]
                    + [flags, start.group(1).encode().hex() if start else "-", str(mask)])


def random_line(rng):
    prefix = rng.choice(["", "", "diff --git a/", "diff --combined ", "diff --cc ", "@@ -",
                         "@@@ -", "@@@@ -", "--- a/", "+++ b/", "Binary files "])
    return prefix + "".join(rng.choice(ATOMS) for _ in range(rng.randint(0, 12)))


@needs_tool(SCAN_TOOL)
@pytest.mark.parametrize("seed", range(3))
def test_line_scanners_match_regex(seed):
    rng = random.Random(seed)
    lines = ["diff --git a/x b/ b/", "@@ -1,2 +3,4 @@ tail", "@@@ -1 -2 +3 @@@",
             "@@@@ -1 -2 -3 +4,5 @@@@", "Binary files  differ", "--- /dev/null\r"]
    lines += [random_line(rng) for _ in range(4000)]
    out = run_hex_lines(SCAN_TOOL, lines).split("\n")
    for line, got in zip(lines, out):
        assert got == scan_expected(line), repr(line)


# ---------------------------------------------------------------------------------------
# Differential: the whole compressor against a direct model


def new_start(header):
    m = NEW_START.search(header)
    if not m or not m.group(1).isascii():
        return 0
    value = int(m.group(1))
    return value if value < 2**64 else 0


def model(content, context, cfg):
    lines = content.split("\n")
    n = len(lines)
    passthrough = {"compressed": content, "original_line_count": n, "compressed_line_count": n,
                   "files_affected": 0, "additions": 0, "deletions": 0, "hunks_kept": 0,
                   "hunks_removed": 0, "cache_key": None}
    if n < cfg["min_lines_for_ccr"]:
        return passthrough
    preamble, sections, sec, hunk = [], [], None, None
    for line in lines:
        if GIT.search(line) or COMBINED.search(line) or CC.search(line):
            if hunk is not None:
                sec["hunks"].append(hunk)
            if sec is not None:
                sections.append(sec)
            sec = {"header": line, "old": "", "new": "", "hunks": [], "extra": [],
                   "old_mode": None, "new_mode": None, "noise": None, "binary": False,
                   "is_new": False, "is_deleted": False}
            hunk = None
            continue
        if sec is None:
            preamble.append(line)
            continue
        if line.startswith("new file mode"):
            sec["is_new"] = True
        elif line.startswith("deleted file mode"):
            sec["is_deleted"] = True
        elif line.startswith(("rename ", "similarity ", "copy ", "dissimilarity ")):
            sec["extra"].append(line)
        elif BINARY.search(line):
            sec["binary"] = True
        elif line.startswith("old mode "):
            sec["old_mode"] = line
        elif line.startswith("new mode "):
            sec["new_mode"] = line
        if OLD_FILE.search(line):
            sec["old"] = line
        elif NEW_FILE.search(line):
            sec["new"] = line
        elif HUNK.search(line):
            if hunk is not None:
                sec["hunks"].append(hunk)
            hunk = {"header": line, "lines": [], "add": 0, "rem": 0}
        elif hunk is not None:
            hunk["lines"].append(line)
            if line.startswith("-") and not line.startswith("---"):
                hunk["rem"] += 1
            if line.startswith("+") and not line.startswith("+++"):
                hunk["add"] += 1
    if hunk is not None:
        sec["hunks"].append(hunk)
    if sec is not None:
        sections.append(sec)
    if not sections:
        return passthrough

    if cfg["drop_noise_hunks"]:
        for s in sections:
            m = GIT.search(s["header"])
            path = m.group(2) if m else (COMBINED.search(s["header"]) or CC.search(s["header"])).group(1)
            base = regex.split(r"[/\\]", path)[-1]
            lock = base in ("uv.lock", "yarn.lock", "Cargo.lock", "package-lock.json")

            def noise(h):
                if h["add"] + h["rem"] == 0:
                    return False
                return all(regex.fullmatch(r"[\p{White_Space}]*", l[1:])
                           for l in h["lines"] if l[:1] in ("+", "-")
                           and not (l.startswith("+++") or l.startswith("---")))
            gone = [h for h in s["hunks"] if lock or noise(h)]
            if gone:
                s["hunks"] = [h for h in s["hunks"] if not (lock or noise(h))]
                s["noise"] = (path, len(gone), sum(h["add"] for h in gone),
                              sum(h["rem"] for h in gone))

    words = [w for w in regex.split(r"[\p{White_Space}]+", context.lower()) if w]
    for s in sections:
        for h in s["hunks"]:
            text = "\n".join(h["lines"]).lower()
            score = min(0.3, 0.03 * (h["add"] + h["rem"]))
            for w in words:
                if len(w.encode()) > 2 and w in text:
                    score += 0.2
            if any(P.search(text) for P in PRIORITY):
                score += 0.3
            h["score"] = min(1.0, score)

    kept = sections
    if len(sections) > cfg["max_files"]:
        kept = sorted(sections, key=lambda s: -sum(h["add"] + h["rem"] for h in s["hunks"]))
        kept = kept[:cfg["max_files"]]
    out = list(preamble)
    adds = dels = hk = hr = 0
    c = cfg["max_context_lines"]
    for s in kept:
        hs = s["hunks"]
        adds += sum(h["add"] for h in hs)
        dels += sum(h["rem"] for h in hs)
        if len(hs) <= cfg["max_hunks_per_file"]:
            chosen = hs
        else:
            middle = sorted(hs[1:-1], key=lambda h: -h["score"])
            chosen = [hs[0]] + middle[:max(cfg["max_hunks_per_file"] - 2, 0)]
            if len(hs) >= 2:
                chosen.append(hs[-1])
            chosen = sorted(chosen, key=lambda h: new_start(h["header"]))
        hk += len(chosen)
        hr += len(hs) + (s["noise"][1] if s["noise"] else 0) - len(chosen)
        out.append(s["header"])
        out += s["extra"]
        if s["is_new"]:
            out.append("new file mode 100644")
        elif s["is_deleted"]:
            out.append("deleted file mode 100644")
        out += [m for m in (s["old_mode"], s["new_mode"]) if m is not None]
        if s["binary"]:
            out.append("Binary files differ")
            continue
        out += [f for f in (s["old"], s["new"]) if f]
        for h in chosen:
            out.append(h["header"])
            ls = h["lines"]
            changes = [i for i, l in enumerate(ls) if l[:1] in ("+", "-")]
            if not changes:
                out += ls[:c]
            else:
                out += [l for i, l in enumerate(ls)
                        if any(abs(i - j) <= c for j in changes) or l.startswith("\\")]
        if s["noise"]:
            out.append("[noise hunk elided: %s (+%d/-%d)]" % (s["noise"][0], s["noise"][2],
                                                              s["noise"][3]))
    if kept or hr:
        summary = [f"{len(kept)} files changed", f"+{adds} -{dels} lines"]
        if hr:
            summary.append(f"{hr} hunks omitted")
        out.append("[" + ", ".join(summary) + "]")
    text = "\n".join(out)
    count = text.count("\n") + 1
    key = None
    if cfg["enable_ccr"] and cfg["min_compression_ratio_for_ccr"] * float(n) > float(count):
        key = key_of(content)
        text += f"\n[{n} lines compressed to {count}. Retrieve full diff: hash={key}]"
    return {"compressed": text, "original_line_count": n, "compressed_line_count": count,
            "files_affected": len(kept), "additions": adds, "deletions": dels,
            "hunks_kept": hk, "hunks_removed": hr, "cache_key": key}


LINE_KINDS = [
    lambda r: "diff --git a/%s b/%s" % ((p := r.choice(["x.py", "d/y.c", "yarn.lock", "e\u00e9"])), p),
    lambda r: r.choice(["diff --cc m.c", "diff --combined sub\\uv.lock", "diff --git x y"]),
    lambda r: r.choice(["index 1..2", "new file mode 100755", "deleted file mode 100644",
                        "rename from a", "similarity index 9%", "copy to b", "old mode 100644",
                        "new mode 100755", "Binary files a/x and b/x differ", "commit text"]),
    lambda r: r.choice(["--- a/x", "+++ b/x", "--- /dev/null", "+++ /dev/null\r", "--- a/"]),
    lambda r: "@@ -%d,%d +%d @@%s" % (r.randint(0, 9), r.randint(0, 9), r.randint(0, 30),
                                       r.choice(["", " def f():", " error"])),
    lambda r: r.choice(["@@@ -1 -2 +%d @@@" % r.randint(0, 9), "@@ -a +1 @@", "@@ -1 +\u0663 @@"]),
    lambda r: r.choice("+- ") + " ".join(r.choice(
        ["code", "Error", "todo", "widget", "\t", "", "secret", "a", "wid", "\u03a3x", "fixes"])
        for _ in range(r.randint(0, 4))),
    lambda r: r.choice(["", " ", "\\ No newline at end of file", "+", "-", "+ \u3000", "+++",
                        "---", "-- a/zz"]),
]


@pytest.mark.parametrize("seed", range(4))
def test_compressor_matches_model(seed):
    rng = random.Random(seed)
    for _ in range(300):
        weights = [rng.random() for _ in LINE_KINDS]
        lines = [rng.choices(LINE_KINDS, weights)[0](rng) for _ in range(rng.randint(0, 120))]
        content = "\n".join(lines) + rng.choice(["", "\n"])
        context = rng.choice(["", "widget", "Widget code wid", "secret a todo", "\u03c3x wid"])
        cfg = {"max_context_lines": rng.choice([0, 1, 2, 5]),
               "max_hunks_per_file": rng.choice([0, 1, 2, 3, 10]),
               "max_files": rng.choice([0, 1, 2, 20]),
               "enable_ccr": rng.random() < 0.8,
               "min_lines_for_ccr": rng.choice([0, 10, 50]),
               "min_compression_ratio_for_ccr": rng.choice([0.5, 0.8, 1.0, 2.0]),
               "drop_noise_hunks": rng.random() < 0.5}
        got = fields(core.DiffCompressor(core.DiffCompressorConfig(**cfg)).compress(content, context))
        assert got == model(content, context, cfg), (content, context, cfg)
