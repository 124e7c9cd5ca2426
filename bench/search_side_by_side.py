"""SearchCompressor.compress against a pure-Python line parser with Python's `re` (the parse
step alone, no scoring or selection) over the same grep-style output.

Run after installing the module: python3 bench/search_side_by_side.py
Prints the time of each and the ratio, measured in one run.
"""

import re
import time

import wisp_ctx._core as core

LINE = {sep: re.compile(rf"^(.+?)(?<![:-]){sep}([0-9]+){sep}(.*)$", re.S) for sep in ":-"}


def python_parse(text):
    files, unparsed = {}, 0
    for raw in text.split("\n"):
        line = raw.strip()
        if not line:
            continue
        for sep in ":-":
            m = LINE[sep].match(line)
            if m:
                files.setdefault(m.group(1), []).append((int(m.group(2)), m.group(3)))
                break
        else:
            unparsed += 1
    return files, unparsed


def grep_output(target):
    lines, size, i = [], 0, 0
    while size < target:
        sep = "-" if i % 5 == 0 else ":"
        body = ["    raise ValueError(\"request %d failed\")  # error" % i,
                "    # TODO: handle the retry budget for worker %d" % (i % 16),
                "    logger.warning(\"slow upstream: %s\", elapsed)"][i % 9] if i % 9 < 3 else (
            "    result = compute_value(items[%d], timeout=30)" % (i % 1000))
        line = f"src/pkg{i % 37}/module_{i % 311}.py{sep}{1 + (i * 7) % 4000}{sep}{body}"
        lines.append(line)
        size += len(line) + 1
        i += 1
    return "\n".join(lines)


def best_of(fn, runs=3):
    best = float("inf")
    for _ in range(runs):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def main():
    text = grep_output(16 << 20)
    compressor = core.SearchCompressor(core.SearchCompressorConfig(context_keywords=["raise"]))
    context = "retry budget upstream timeout compute_value worker"
    ours = best_of(lambda: compressor.compress(text, context))
    theirs = best_of(lambda: python_parse(text))
    print(f"input {len(text.encode()) / 2**20:.1f} MiB")
    print(f"SearchCompressor.compress (parse, score, select, render): {ours * 1000:.1f} ms")
    print(f"Python re parse alone:                                    {theirs * 1000:.1f} ms")
    print(f"ratio (Python parse / compress): {theirs / ours:.2f}")


if __name__ == "__main__":
    main()
