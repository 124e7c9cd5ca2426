"""detect_content_type: the diff rules, the result object, lock release and shutdown."""

import random
import subprocess
import sys
import textwrap

import pytest
import regex

import wisp_ctx._core as core
from helpers import check_lock_released

MINIMAL = "--- a\n+++ b\n@@ -1 +1 @@\n-x\n+y\n"


@pytest.mark.parametrize("text, expected", [
    ("", "text"),
    ("   \n\t\n", "text"),
    ("Plain prose.\nA line - with a dash and a + sign.\n", "text"),
    (MINIMAL, "diff"),
    ("--- a\n+++ b\n@@ -1,3 +1,3 @@", "diff"),  # hunk header on the last line
    ("--- a\n+++ b\n@@ -1,10 +1,12 @@\n x\n", "diff"),  # body shorter than announced
    ("--- a\n+++ b\n", "text"),  # file headers without a hunk
    ("@@ -1 +1 @@\n-x\n+y\n", "text"),  # hunk without file headers
    ("--- a\n+++ b\n+++ c\n@@ -1 +1 @@\n-x\n", "text"),  # "+++" twice
    ("+++ b\n--- a\n+++ b\n@@ -1 +1 @@\n-x\n", "text"),  # "+++" first
    ("diff --git a/x b/x\n--- a/x\n+++ b/x\n@@ -1,2 +1,2 @@\n a\n-b\n+c\n"
     "diff --git a/y b/y\n--- a/y\n+++ b/y\n@@ -5 +5,2 @@ def f():\n q\n+r\n", "diff"),
    ("@@@ -1,2 -1,2 +1,3 @@@\n  x\n", "text"),  # combined-diff header only
    (MINIMAL.replace("\n", "\r\n"), "diff"),
    ("--- a\n+++ b\n@@ -\u0661 +1 @@\n-x\n+y\n", "text"),  # Arabic-Indic digit one
    ("--- a\n+++ b\n@@ -1,\uff15 +1 @@\n-x\n+y\n", "text"),  # fullwidth five as a length
    ("--- a\n+++ b\n@@ -18446744073709551616 +1 @@\n-x\n+y\n", "text"),  # 2**64
    ("--- a\n+++ b\n@@ -1 +1,99999999999999999999 @@\n-x\n+y\n", "text"),
    ("--- a\n+++ b\n@@ -18446744073709551615 +1 @@\n-x\n+y\n", "diff"),  # 2**64 - 1
    # A start near the maximum must neither overflow nor end the hunk early: five source
    # lines are announced, so the "+++ c" line is still part of the body.
    ("--- a\n+++ b\n@@ -18446744073709551615,5 +1 @@\n x\n+++ c\n", "diff"),
    ("--- a\n+++ b\n@@ -1 +1 @@\n x\n+++ c\n", "text"),  # body done: "+++" with a section open
])
def test_table(text, expected):
    result = core.detect_content_type(text)
    assert result.content_type == expected
    assert result.confidence == 1.0


def test_result_object():
    result = core.detect_content_type(content="hello")
    assert type(result) is core.DetectionResult
    assert repr(result) == 'DetectionResult(content_type="text", confidence=1, metadata=<0 keys>)'
    assert repr(core.detect_content_type(MINIMAL)) == \
        'DetectionResult(content_type="diff", confidence=1, metadata=<0 keys>)'
    first, second = result.metadata, result.metadata
    assert first == {} and second == {} and first is not second
    first["x"] = 1
    assert result.metadata == {}
    assert type(result.confidence) is float and type(result.content_type) is str
    with pytest.raises(AttributeError):
        result.content_type = "diff"
    with pytest.raises(TypeError):
        core.DetectionResult()
    assert core.detect_content_type.__text_signature__ == "(content)"


@pytest.mark.parametrize("call, error", [
    (lambda: core.detect_content_type(b"--- a"), TypeError),
    (lambda: core.detect_content_type(None), TypeError),
    (lambda: core.detect_content_type(), TypeError),
    (lambda: core.detect_content_type("a", "b"), TypeError),
    (lambda: core.detect_content_type(text="a"), TypeError),
    (lambda: core.detect_content_type("\ud800"), UnicodeEncodeError),
])
def test_bad_arguments(call, error):
    with pytest.raises(error):
        call()


# A transcription of the rules with the header patterns as regular expressions, to compare
# with the engine's hand-written scanners on random diff-like texts.
SOURCE = regex.compile(r"^--- (?P<filename>[^\t\n]+)(?:\t(?P<timestamp>[^\n]+))?")
TARGET = regex.compile(r"^\+\+\+ (?P<filename>[^\t\n]+)(?:\t(?P<timestamp>[^\n]+))?")
HUNK = regex.compile(r"^@@ -(?P<source_start>\d+)(?:,(?P<source_length>\d+))? "
                     r"\+(?P<target_start>\d+)(?:,(?P<target_length>\d+))? @@[ ]?(?P<section_header>.*)")


def reference_is_diff(text):
    if not text:
        return False
    parts = text.split("\n")
    last = parts.pop()  # the text after the final "\n": a line of its own unless empty
    lines = [p[:-1] if p.endswith("\r") else p for p in parts] + ([last] if last else [])
    seen_source, open_section, hunks, found = False, False, 0, False
    i = 0
    while i < len(lines):
        line = lines[i]
        i += 1
        if SOURCE.match(line):
            seen_source = True
            found = found or (open_section and hunks > 0)
            open_section = False
        elif TARGET.match(line):
            if open_section or not seen_source:
                return False
            open_section, hunks = True, 0
        elif m := HUNK.match(line):
            if not open_section:
                return False
            numbers = []
            for name, default in (("source_start", None), ("source_length", "1"),
                                  ("target_start", None), ("target_length", "1")):
                value = m.group(name) or default
                if not value.isascii() or int(value) >= 2 ** 64:
                    return False
                numbers.append(int(value))
            _, source_length, _, target_length = numbers
            source_seen = target_seen = 0
            while i < len(lines):
                kind = lines[i][:1]
                i += 1
                if kind == "-":
                    source_seen += 1
                elif kind == "+":
                    target_seen += 1
                elif kind != "\\":
                    source_seen += 1
                    target_seen += 1
                if source_seen >= source_length and target_seen >= target_length:
                    break
            hunks += 1
    return found or (open_section and hunks > 0)


LINE_ATOMS = ["--- a", "--- \t", "---\tx", "--- ", "+++ b", "+++ ", "+++ \tx", "@@ -1 +1 @@",
              "@@ -1,2 +1,3 @@ def f():", "@@ -1,0 +1,0 @@", "@@ -1, +1 @@", "@@ -\u0661 +1 @@",
              "@@ -3 +4,1 @@x", "@@@ -1 -1 +1 @@@", "@@ -18446744073709551616 +1 @@",
              "@@ -18446744073709551615,2 +1 @@", "-x", "+y", " z", "", "\\ No newline",
              "diff --git a/x b/x", "prose line", "\r", "--- a\r", "@@ -1 +1 @@\r"]


def test_matches_reference_on_random_texts():
    rng = random.Random(9)
    texts = []
    body = ["-x", "+y", " z", "", "\\ No newline", "--- a", "+++ b", "@@ -1 +1 @@"]
    for _ in range(3000):
        lines = []
        for _ in range(rng.randrange(0, 6)):
            block = rng.random()
            if block < 0.3:
                lines += ["--- a", "+++ b"]
            elif block < 0.7:
                lines += [rng.choice(LINE_ATOMS[7:16])]
                lines += [rng.choice(body) for _ in range(rng.randrange(0, 5))]
            else:
                lines += [rng.choice(LINE_ATOMS)]
        sep = rng.choice(["\n", "\r\n"])
        texts.append(sep.join(lines) + rng.choice(["", "\n", "\r", "\r\n"]))
    for text in texts:
        want = "diff" if reference_is_diff(text) else "text"
        assert core.detect_content_type(text).content_type == want, repr(text)


def test_lock_is_released_during_a_long_call():
    # One hunk whose body is tens of megabytes of context lines: one call takes a while.
    big = "--- a\n+++ b\n@@ -1,999999999 +1,999999999 @@\n" + " x\n" * 15_000_000

    def call():
        assert core.detect_content_type(big).content_type == "diff"

    check_lock_released(call)


def test_daemon_thread_inside_the_call_at_exit():
    script = textwrap.dedent("""
        import threading
        import wisp_ctx._core as core

        big = "--- a\\n+++ b\\n@@ -1,999999999 +1,999999999 @@\\n" + " x\\n" * 4_000_000
        started = threading.Event()

        def work():
            started.set()
            while True:
                core.detect_content_type(big)

        threading.Thread(target=work, daemon=True).start()
        started.wait()
        for _ in range(3):
            core.detect_content_type("warm")
    """)
    for _ in range(3):
        proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                              timeout=120)
        assert proc.returncode == 0, proc.stderr
        assert proc.stderr == ""
