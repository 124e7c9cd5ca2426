"""detect_content_type against a pure-Python line parser with the same header patterns.

Run after installing the module: python3 bench/content_type_side_by_side.py
Prints the time of each and the ratio, measured in one run.
"""

import time

import regex

import wisp_ctx._core as core

SOURCE = regex.compile(r"^--- (?P<filename>[^\t\n]+)(?:\t(?P<timestamp>[^\n]+))?")
TARGET = regex.compile(r"^\+\+\+ (?P<filename>[^\t\n]+)(?:\t(?P<timestamp>[^\n]+))?")
HUNK = regex.compile(r"^@@ -(?P<s>\d+)(?:,(?P<sl>\d+))? \+(?P<t>\d+)(?:,(?P<tl>\d+))? @@[ ]?(.*)")


def python_is_diff(text):
    parts = text.split("\n")
    last = parts.pop()
    lines = [p[:-1] if p.endswith("\r") else p for p in parts] + ([last] if last else [])
    seen_source = open_section = found = False
    hunks = i = 0
    while i < len(lines):
        line = lines[i]
        i += 1
        if SOURCE.match(line):
            seen_source, found, open_section = True, found or (open_section and hunks > 0), False
        elif TARGET.match(line):
            if open_section or not seen_source:
                return False
            open_section, hunks = True, 0
        elif m := HUNK.match(line):
            if not open_section:
                return False
            sl, tl = int(m.group("sl") or 1), int(m.group("tl") or 1)
            s = t = 0
            while i < len(lines):
                kind = lines[i][:1]
                i += 1
                if kind == "-":
                    s += 1
                elif kind == "+":
                    t += 1
                elif kind != "\\":
                    s += 1
                    t += 1
                if s >= sl and t >= tl:
                    break
            hunks += 1
    return found or (open_section and hunks > 0)


def make_diff(size):
    out, n = [], 0
    f = 0
    while n < size:
        name = f"src/module_{f}.py"
        block = [f"diff --git a/{name} b/{name}", f"--- a/{name}", f"+++ b/{name}"]
        for h in range(8):
            block += [f"@@ -{h * 40 + 1},7 +{h * 40 + 1},8 @@ def handler(request):",
                      "     context = build_context(request)", "     user = context.user",
                      "-    result = process(user, context.payload)",
                      "+    result = process(user, context.payload, timeout=30)",
                      "+    log.debug(\"processed %s\", user.id)", "     if result.failed:",
                      "         raise HandlerError(result.reason)", "     return result"]
        chunk = "\n".join(block) + "\n"
        out.append(chunk)
        n += len(chunk)
        f += 1
    return "".join(out)


def timed(fn, text, repeat=3):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn(text)
        best = min(best, time.perf_counter() - start)
    return best


def main():
    cases = {
        "diff 20 MB": make_diff(20 << 20),
        "prose 20 MB": "The service answered every request - see the notes below.\n" * 350_000,
    }
    for name, text in cases.items():
        assert (core.detect_content_type(text).content_type == "diff") == python_is_diff(text)
        native = timed(core.detect_content_type, text)
        python = timed(python_is_diff, text)
        mb = len(text.encode()) / 1e6
        print(f"{name}: native {native * 1e3:.1f} ms ({mb / native:.0f} MB/s), "
              f"python {python * 1e3:.1f} ms, ratio {python / native:.1f}x")


if __name__ == "__main__":
    main()
