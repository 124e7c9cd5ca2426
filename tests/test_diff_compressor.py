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
    # Nothing dropped, and the summary line added: 5 input lines, 6 rendered.
    text = "diff --git a/x b/x\n--- a/x\n+++ b/x\n@@ -1 +0,0 @@\n-a"
    r = compressor(min_lines_for_ccr=0).compress(text)
    assert (r.original_line_count, r.compressed_line_count) == (5, 6)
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
    many_lines = "diff --git a/x b/x\r\n@@ -1 +1,1000000 @@\r\n" + "+a\rb\r\n" * 1_000_000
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


TOP = 2**64 - 1
HUNK_RANGES = rx(r"^(@@@@|@@@|@@) ((?:-\d+(?:,(\d+))? )+)\+\d+(?:,(\d+))? \1")
ESCAPES = {"\\": b"\\", '"': b'"', "a": b"\a", "b": b"\b", "t": b"\t", "n": b"\n", "v": b"\v",
           "f": b"\f", "r": b"\r"}
QUOTED = r'"(?:[^"\\]|\\.)*"'


def count_of(digits):
    if digits is None:
        return 1
    return min(int(digits), TOP) if digits.isascii() else TOP


def hunk_counts(line):
    """(old counts, new count) of a hunk header, or None."""
    if not HUNK.search(line):
        return None
    m = HUNK_RANGES.search(line)
    olds = [count_of(r.group(1)) for r in regex.finditer(r"-\p{Nd}+(?:,(\p{Nd}+))? ", m.group(2))]
    assert len(olds) == len(m.group(1)) - 1
    return olds, count_of(m.group(4))


def unquote(text):
    """The bytes of a C-quoted name, or None when `text` is not exactly one."""
    if len(text) < 2 or text[0] != '"' or text[-1] != '"':
        return None
    body, out, i = text[1:-1], b"", 0
    while i < len(body):
        if body[i] == '"':
            return None
        if body[i] != "\\":
            out += body[i].encode()
            i += 1
        elif body[i + 1:i + 2] in ESCAPES:
            out += ESCAPES[body[i + 1]]
            i += 2
        elif regex.fullmatch(r"[0-3][0-7]{2}", body[i + 1:i + 4]):
            out += bytes([int(body[i + 1:i + 4], 8)])
            i += 4
        else:
            return None
    return out


def shown(path, written):
    try:
        text = path.decode()
    except UnicodeDecodeError:
        return written
    return written if regex.search(r"[\x00-\x1f\x7f]", text) else text


def header_path(header):
    """(path bytes for the lock-file test, path as the noise note shows it)."""
    bare = header[:-1] if header.endswith("\r") else header
    if bare.startswith("diff --git "):
        rest = bare[len("diff --git "):]
        first = second = None
        m = regex.fullmatch(rf"({QUOTED}) (.+)", rest, flags=regex.S)
        if m:
            first, second = unquote(m.group(1)), m.group(2)
        elif '"' in rest:
            i = rest.index('"')
            if i >= 2 and rest[i - 1] == " ":
                first, second = rest[:i - 1].encode(), rest[i:]
        if first is not None:
            path = unquote(second) if second.startswith('"') else second.encode()
            if path is not None:
                if first.startswith(b"a/") and path.startswith(b"b/"):
                    path = path[2:]
                return path, shown(path, second) if second.startswith('"') else path.decode()
        m = GIT.search(bare)
        group = m.group(2) if m else rest
        return group.encode(), group
    group = (COMBINED.search(bare) or CC.search(bare)).group(1)
    path = unquote(group) if group.startswith('"') else None
    return (path, shown(path, group)) if path is not None else (group.encode(), group)


def file_line(bare, lead, prefix, plain):
    if plain.search(bare):
        return True
    if not bare.startswith(lead):
        return False
    name = bare[len(lead):]
    name = name[:-1] if name.endswith("\t") else name
    path = unquote(name)
    return path is not None and path.startswith(prefix) and len(path) > len(prefix)


def columns(line, k):
    """The k marker columns (bytes, as git writes them; spaces where the line is short)."""
    return (line.encode() + b" " * k)[:k].decode("latin-1")


def blank_content(line, k):
    try:
        return regex.fullmatch(r"[\p{White_Space}]*", line.encode()[k:].decode()) is not None
    except UnicodeDecodeError:
        return False


def is_change(line, k):
    return line[:1] != "\\" and any(c in "+-" for c in columns(line, k))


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
        if hunk is not None:
            left = hunk["old_left"] + [hunk["new_left"]]
            k = hunk["k"]
            if any(left):
                if line in ("", "\r") or line[0] in " +-\\":
                    hunk["lines"].append(line)
                    cols = " " * k if line in ("", "\r") else columns(line, k)
                    if line[:1] == "\\":
                        continue
                    hunk["add"] += "+" in cols
                    hunk["rem"] += "-" in cols
                    if "-" in cols:
                        hunk["old_left"] = [max(o - (c == "-"), 0)
                                            for o, c in zip(hunk["old_left"], cols)]
                    else:
                        hunk["new_left"] = max(hunk["new_left"] - 1, 0)
                        hunk["old_left"] = [max(o - (c == " "), 0)
                                            for o, c in zip(hunk["old_left"], cols)]
                    continue
            elif line.startswith("\\"):
                hunk["lines"].append(line)
                continue
            sec["hunks"].append(hunk)
            hunk = None
        bare = line[:-1] if line.endswith("\r") else line
        if bare.startswith("diff --git ") or COMBINED.search(bare) or CC.search(bare):
            sec = {"header": line, "old": "", "new": "", "hunks": [], "extra": [],
                   "old_mode": None, "new_mode": None, "noise": None, "binary": False,
                   "is_new": None, "is_deleted": None}
            sections.append(sec)
            continue
        if sec is None:
            preamble.append(line)
            continue
        if line.startswith("new file mode"):
            sec["is_new"] = line
        elif line.startswith("deleted file mode"):
            sec["is_deleted"] = line
        elif line.startswith(("rename ", "similarity ", "copy ", "dissimilarity ")):
            sec["extra"].append(line)
        elif BINARY.search(bare):
            sec["binary"] = True
        elif line.startswith("old mode "):
            sec["old_mode"] = line
        elif line.startswith("new mode "):
            sec["new_mode"] = line
        if file_line(bare, "--- ", b"a/", OLD_FILE):
            sec["old"] = line
        elif file_line(bare, "+++ ", b"b/", NEW_FILE):
            sec["new"] = line
        elif (counts := hunk_counts(bare)) is not None:
            hunk = {"header": line, "lines": [], "add": 0, "rem": 0, "k": len(counts[0]),
                    "old_left": counts[0], "new_left": counts[1]}
    if hunk is not None:
        sec["hunks"].append(hunk)
    if not sections:
        return passthrough

    if cfg["drop_noise_hunks"]:
        for s in sections:
            path, note = header_path(s["header"])
            lock = regex.split(rb"[/\\]", path)[-1] in (b"uv.lock", b"yarn.lock", b"Cargo.lock",
                                                         b"package-lock.json")

            def noise(h):
                if h["add"] + h["rem"] == 0:
                    return False
                return all(blank_content(l, h["k"]) for l in h["lines"] if is_change(l, h["k"]))
            gone = [h for h in s["hunks"] if lock or noise(h)]
            if gone:
                s["hunks"] = [h for h in s["hunks"] if not (lock or noise(h))]
                s["noise"] = (note, len(gone), sum(h["add"] for h in gone),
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
    omitted = len(sections) - len(kept)
    out = list(preamble)
    adds = dels = hk = hr = 0
    c = cfg["max_context_lines"]
    for s in kept:
        hs = s["hunks"]
        adds += sum(h["add"] for h in hs)
        dels += sum(h["rem"] for h in hs)
        if s["binary"]:
            chosen = []
        elif len(hs) <= cfg["max_hunks_per_file"]:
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
        mode = s["is_new"] if s["is_new"] is not None else s["is_deleted"]
        out += [mode] if mode is not None else []
        out += [m for m in (s["old_mode"], s["new_mode"]) if m is not None]
        if s["binary"]:
            out.append("Binary files differ")
            continue
        out += [f for f in (s["old"], s["new"]) if f]
        for h in chosen:
            out.append(h["header"])
            ls = h["lines"]
            changes = [i for i, l in enumerate(ls) if is_change(l, h["k"])]
            if not changes:
                out += ls[:c]
            else:
                out += [l for i, l in enumerate(ls)
                        if any(abs(i - j) <= c for j in changes) or l.startswith("\\")]
        if s["noise"]:
            out.append("[noise hunk elided: %s (+%d/-%d)]" % (s["noise"][0], s["noise"][2],
                                                              s["noise"][3]))
    if kept or hr or omitted:
        summary = [f"{len(kept)} files changed", f"+{adds} -{dels} lines"]
        if hr:
            summary.append(f"{hr} hunks omitted")
        if omitted:
            summary.append(f"{omitted} files omitted")
        out.append("[" + ", ".join(summary) + "]")
    text = "\n".join(out)
    count = text.count("\n") + 1
    key = None
    if cfg["enable_ccr"] and (omitted or cfg["min_compression_ratio_for_ccr"] * float(n) > float(count)):
        key = key_of(content)
        text += f"\n[{n} lines compressed to {count}. Retrieve full diff: hash={key}]"
    return {"compressed": text, "original_line_count": n, "compressed_line_count": count,
            "files_affected": len(kept), "additions": adds, "deletions": dels,
            "hunks_kept": hk, "hunks_removed": hr, "cache_key": key}


LINE_KINDS = [
    lambda r: "diff --git a/%s b/%s" % ((p := r.choice(["x.py", "d/y.c", "yarn.lock", "e\u00e9"])), p),
    lambda r: r.choice(["diff --cc m.c", "diff --combined sub\\uv.lock", "diff --git x y",
                        'diff --cc "\\303\\274/uv.lock"', 'diff --combined "a\\tb"']),
    lambda r: r.choice(['diff --git "a/\\303\\251.txt" "b/\\303\\251.txt"',
                        'diff --git "a/\\303\\251" b/yarn.lock', 'diff --git a/x "b/Cargo\\056lock"',
                        'diff --git "a/x\\ny" "b/x\\ny"', 'diff --git "a/\\377" "b/\\377"',
                        'diff --git "a/\\q" "b/\\q"', 'diff --git "a/x" y', "diff --git "]),
    lambda r: r.choice(["index 1..2", "new file mode 100755", "deleted file mode 120000",
                        "rename from a", "similarity index 9%", "copy to b", "old mode 100644",
                        "new mode 100755", "Binary files a/x and b/x differ", "commit text"]),
    lambda r: r.choice(["--- a/x", "+++ b/x", "--- /dev/null", "+++ /dev/null\r", "--- a/",
                        '--- "a/\\303\\251"', '+++ "b/\\303\\251 x"\t', '--- "a/\\x"']),
    lambda r: "@@ -%d,%d +%d%s @@%s" % (r.randint(0, 9), r.randint(0, 4), r.randint(0, 30),
                                         r.choice(["", ",0", ",1", ",3", ",99999999999999999999"]),
                                         r.choice(["", " def f():", " error"])),
    lambda r: r.choice(["@@@ -1 -2 +%d @@@" % r.randint(0, 9), "@@ -a +1 @@", "@@ -1 +\u0663 @@",
                        "@@@ -1,%d -1,%d +1,%d @@@" % (r.randint(0, 3), r.randint(0, 3),
                                                      r.randint(0, 3)),
                        "@@@@ -1 -1,2 -1,0 +1,2 @@@@", "@@ -1,\u0663 +1 @@"]),
    lambda r: r.choice("+- ") + " ".join(r.choice(
        ["code", "Error", "todo", "widget", "\t", "", "secret", "a", "wid", "\u03a3x", "fixes"])
        for _ in range(r.randint(0, 4))),
    lambda r: r.choice(["", " ", "\\ No newline at end of file", "+", "-", "+ \u3000", "+++",
                        "---", "-- a/zz", "\r", " \r", "+x\r", "++", "--", " -", " +y", "- ",
                        "+-", "  ", "   "]),
]


@pytest.mark.parametrize("seed", range(4))
def test_compressor_matches_model(seed):
    rng = random.Random(seed)
    for _ in range(300):
        weights = [rng.random() for _ in LINE_KINDS]
        lines = [rng.choices(LINE_KINDS, weights)[0](rng) for _ in range(rng.randint(0, 120))]
        if rng.random() < 0.2:
            lines = [line + "\r" for line in lines]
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
