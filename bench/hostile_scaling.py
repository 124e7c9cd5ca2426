#!/usr/bin/env python3
"""Hostile shapes through every Python entry point at size n and 4n: is each path linear?

For every (entry point, shape) the script times the call at n and at 4n (best of three) and
prints the ratio of the CPU times (so other load on the machine matters less); a linear path
reads about 4, a quadratic one about 16, and cache misses push large hash-heavy shapes a little
above 4. Rows whose ratio is above --limit (default 7) are flagged with "!!". Needs the module
importable:

    python3 -m pip install -q --no-build-isolation .    # or PYTHONPATH=<build>/python
    python3 bench/hostile_scaling.py [--scale 1.0] [--only text]
"""

import argparse
import json
import time

import wisp_ctx._core as core


def rows(n, width=4):
    return json.dumps([{f"c{j}": (i * 7 + j) % 97 for j in range(width)} | {"id": i}
                       for i in range(n)])


# name -> (n, builder of the input text of size about n)
SHAPES = {
    "deep arrays (refused past the budget)": (50_000, lambda n: "[" * n + "]" * n),
    "one long line": (400_000, lambda n: "word " * n),
    "one line, no spaces": (1_000_000, lambda n: "x" * n),
    "tiny lines": (100_000, lambda n: "x\n" * n),
    "cr only": (200_000, lambda n: "\r" * n),
    "error lines": (20_000, lambda n: "".join(f"ERROR failure {i}\n" for i in range(n))),
    "same warning": (40_000, lambda n: "WARNING: disk low\n" * n),
    "stack traces": (5_000, lambda n: "Traceback (most recent call last):\n  at x\n" * n),
    "distinct keys": (50_000, lambda n: json.dumps({f"k{i}": i for i in range(n)})),
    "rows of distinct keys": (10_000, lambda n: json.dumps([{f"k{i}": i} for i in range(n)])),
    "uniform rows": (10_000, rows),
    "wide rows": (300, lambda n: rows(40, width=n)),
    "long number array": (100_000, lambda n: json.dumps(list(range(n)))),
    "distinct strings": (20_000, lambda n: json.dumps([f"s{i}" for i in range(n)])),
    "same string": (20_000, lambda n: json.dumps(["same"] * n)),
    "huge numbers": (20_000, lambda n: "[" + ",".join(["1e999", "-0", "1" + "0" * 40] * n) + "]"),
    "json in strings": (2_000, lambda n: json.dumps([{"id": i, "p": rows(3)} for i in range(n)])),
    "angle brackets": (100_000, lambda n: json.dumps(["<a>" * n, "<" * n])),
    "tag placeholders": (20_000, lambda n: "{{WISP_TAG_0}} <x>y</x> " * n),
    "code fences": (20_000, lambda n: "```\ncode\n" * n),
    "one hunk": (50_000, lambda n: "--- a\n+++ b\n@@ -1 +1 @@\n" + "-x\n+y\n" * n),
    "many files": (5_000, lambda n: "--- a\n+++ b\n@@ -1 +1 @@\n-x\n+y\n" * n),
    "matches in one file": (20_000, lambda n: "".join(f"a.py:{i}:hit {i}\n" for i in range(n))),
    "matches in many files": (20_000, lambda n: "".join(f"f{i}.py:1:hit\n" for i in range(n))),
    "sentences": (20_000, lambda n: "".join(f"Sentence {i} says a thing. " for i in range(n))),
    "same sentence": (40_000, lambda n: "The same words again. " * n),
}

CRUSHER = core.SmartCrusher()
TEXT = core.TextCrusher()
LOG = core.LogCompressor()
DIFF = core.DiffCompressor()
SEARCH = core.SearchCompressor() if "SearchCompressor" in core.__all__ else None


def entry_points():
    yield "crush", lambda s, q: CRUSHER.crush(s, q)
    yield "crush_array_json", lambda s, q: CRUSHER.crush_array_json(s, q)
    yield "compact_document_json_typed", lambda s, q: CRUSHER.compact_document_json_typed(s)
    yield "text", lambda s, q: TEXT.compress(s, q)
    yield "log", lambda s, q: LOG.compress(s)
    yield "diff", lambda s, q: DIFF.compress(s, q)
    if SEARCH is not None:
        yield "search", lambda s, q: SEARCH.compress(s, q)
    yield "detect_content_type", lambda s, q: core.detect_content_type(s)
    yield "content_has_error_indicators", lambda s, q: core.content_has_error_indicators(s)
    yield "score_line", lambda s, q: core.score_line(s)


def best(call, text, query):
    times = []
    for _ in range(3):
        t0 = time.process_time()
        try:
            call(text, query)
        except (ValueError, RuntimeError):
            pass
        times.append(time.process_time() - t0)
    return min(times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--scale", type=float, default=1.0)
    parser.add_argument("--limit", type=float, default=7.0)
    parser.add_argument("--only", default="")
    args = parser.parse_args()
    print(f"{'entry point':30} {'shape':40} {'t(n) ms':>9} {'t(4n) ms':>9} ratio")
    cases = [(name, int(n * args.scale), build, "") for name, (n, build) in SHAPES.items()]
    # Long queries against a fixed content.
    fixed = rows(200) + "\n" + "".join(f"a.py:{i}:ERROR a-a {i}\n" for i in range(200))
    cases.append(("query a-a-a-", int(20_000 * args.scale), None, fixed))
    for label, call in entry_points():
        if args.only and args.only not in label:
            continue
        for name, n, build, content in cases:
            if build is None:
                small, large, q1, q4 = content, content, "a-a-a-" * n, "a-a-a-" * (4 * n)
            else:
                small, large, q1, q4 = build(n), build(4 * n), "ERROR", "ERROR"
            t1 = best(call, small, q1)
            t4 = best(call, large, q4)
            ratio = t4 / t1 if t1 > 1e-4 else float("nan")
            flag = " !!" if ratio > args.limit and t4 > 0.02 else ""
            print(f"{label:30} {name:40} {t1 * 1e3:9.2f} {t4 * 1e3:9.2f} {ratio:5.1f}{flag}",
                  flush=True)


if __name__ == "__main__":
    main()
