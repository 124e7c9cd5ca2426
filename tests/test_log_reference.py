"""Log classification, selection and rendering against a plain Python model of the rules,
over random logs and settings (the budget k is read from the engine, which computes it with
the shared sizer)."""

import random
import struct
import subprocess

import pytest
import regex

from test_log_keys import generalize, normalize
from helpers import needs_tool, tool_path

TOOL = tool_path("WISP_LOG_PROBE", "log_probe")

pytestmark = needs_tool(TOOL)

ERROR, FAIL, WARN, INFO, DEBUG, TRACE, NONE = range(7)
LEVEL_WORDS = {
    ERROR: ["ERROR", "error", "Error", "FATAL", "fatal", "Fatal", "CRITICAL", "critical"],
    FAIL: ["FAIL", "FAILED", "fail", "failed", "Fail", "Failed"],
    WARN: ["WARN", "WARNING", "warn", "warning", "Warn", "Warning"],
    INFO: ["INFO", "info", "Info"],
    DEBUG: ["DEBUG", "debug", "Debug"],
    TRACE: ["TRACE", "trace", "Trace"],
}
LEVEL_OF = {w: lvl for lvl, words in LEVEL_WORDS.items() for w in words}
# Fixed words: an alternation longest first matches leftmost-longest.
LEVEL_RE = regex.compile("|".join(sorted(LEVEL_OF, key=len, reverse=True)))
WEIGHT = {ERROR: 1.0, FAIL: 1.0, WARN: 0.5, INFO: 0.1, DEBUG: 0.05, TRACE: 0.02, NONE: 0.1}
LEAD = regex.compile(r"^[\p{White_Space}]+")


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def word_byte(ch):
    return ch.isascii() and (ch.isalnum() or ch == "_")


def without_line_end(line):
    """A trailing "\r" is a line end, never looked at."""
    return line[:-1] if line.endswith("\r") else line


def level_of(line):
    line = without_line_end(line)
    for m in LEVEL_RE.finditer(line):
        before = line[m.start() - 1] if m.start() > 0 else ""
        after = line[m.end()] if m.end() < len(line) else ""
        if not word_byte(before) and not word_byte(after):
            return LEVEL_OF[m.group()]
    return NONE


def t_of(line):
    return LEAD.sub("", line)


def is_summary(line):
    line = without_line_end(line)
    if line.startswith(("===", "---")):
        return True
    m = regex.match(r"[0-9]+ (passed|failed|skipped|error|warning)", line)
    if m:
        return True
    for p in ["Test ", "Test:", "Tests ", "Tests:", "Suite ", "Suite:", "Suites ", "Suites:"]:
        if line.startswith(p):
            rest = t_of(line[len(p):])
            return rest[:1] in list("0123456789")
    if line.startswith(("TOTAL", "Total", "Summary")):
        return True
    if line.startswith(("Build", "Compile", "Test")):
        return any(w in line for w in ["succeeded", "failed", "complete"])
    return False


LOCATION = regex.compile(r":[0-9]+:[0-9]")


def frame_kind(line):
    t = t_of(without_line_end(line))
    if t.startswith("Traceback (most recent call last)"):
        return "python"
    if t.startswith('File "') and '", line ' in t and t[-1:] in list("0123456789"):
        return "python"
    if t.startswith("at "):
        if "(" in t and ")" in t and LOCATION.search(t):
            return "at_location"
        if "(" in t and regex.fullmatch(r"[A-Za-z0-9$._]+", t[3:t.index("(")]):
            return "at_symbol"
        return None
    if t.startswith("--> ") and LOCATION.search(t):
        return "arrow"
    if regex.match(r"[0-9]+: *0x[0-9a-fA-F]", t):
        return "numbered"
    return None


def trace_step(kind, line):
    line = without_line_end(line)
    if line == "":
        return "continues"
    t = t_of(line)
    if kind == "python":
        if line[0] in " \t" or t.startswith(("Traceback", "File ", "During handling",
                                             "The above exception")):
            return "continues"
        return "ends" if regex.match(r"\p{Uppercase}", t) else "outside"
    prefix = {"at_location": "at ", "at_symbol": "at ", "arrow": "--> "}.get(kind)
    if prefix is not None:
        return "continues" if t.startswith(prefix) else "outside"
    return "continues" if t[:1] in list("0123456789") else "outside"


def chained(lines, start):
    for line in lines[start:]:
        t = t_of(line)
        if t:
            return t.startswith(("During handling", "The above exception"))
    return False


def classify(lines, cap):
    out = []
    open_kind, passed, count = None, None, 0
    for i, line in enumerate(lines):
        flagged = False

        def start():
            nonlocal open_kind, count, flagged
            open_kind = frame_kind(line)
            count = 1 if open_kind else 0
            flagged = open_kind is not None

        if open_kind is None:
            if passed is None:
                start()
            else:
                step = trace_step(passed, line)
                if step == "ends" and not chained(lines, i + 1):
                    passed = None
                elif step == "outside":
                    passed = None
                    start()
        elif count < cap:
            step = trace_step(open_kind, line)
            if step == "continues":
                count += 1
                flagged = True
            elif step == "ends":
                flagged = True
                if chained(lines, i + 1):
                    count += 1
                else:
                    open_kind, count = None, 0
            else:
                start()
        else:
            step = trace_step(open_kind, line)
            if step == "continues":
                passed, open_kind, count = open_kind, None, 0
            elif step == "ends":
                passed = open_kind if chained(lines, i + 1) else None
                open_kind, count = None, 0
            else:
                start()
        lvl = level_of(line)
        summ = is_summary(line)
        score = f32(f32(f32(0.3 if flagged else 0.0) + f32(WEIGHT[lvl])) + f32(0.4 if summ else 0.0))
        out.append((lvl, summ, flagged, min(score, 1.0)))
    return out


def dedup_key(line):
    n = normalize(without_line_end(line))
    cut = regex.search(r"[:=]", n)
    split = cut.start() if cut else len(n)
    return n[:split] + generalize(n[split:])


def top_by_score(recs, cands, cap, first, last):
    if len(cands) <= cap:
        return list(cands)
    result = []
    if first:
        result.append(cands[0])
    if last and cands[-1] not in result:
        result.append(cands[-1])
    if len(result) >= cap:
        return result
    for i in sorted(cands, key=lambda i: (-recs[i][3], i)):
        if len(result) >= cap:
            break
        if i not in result:
            result.append(i)
    return result


def select(cfg, lines, recs, k):
    n = len(lines)
    errors = [i for i in range(n) if recs[i][0] == ERROR]
    fails = [i for i in range(n) if recs[i][0] == FAIL]
    warns = [i for i in range(n) if recs[i][0] == WARN]
    summaries = [i for i in range(n) if recs[i][1]]
    runs = []
    for i in range(n):
        if recs[i][2]:
            if i == 0 or not recs[i - 1][2]:
                runs.append([])
            runs[-1].append(i)
    counters = [len(runs), 0, 0, 0]
    sel = set()
    for lst in (errors, fails):
        sel |= set(top_by_score(recs, lst, cfg["max_errors"], cfg["keep_first_error"],
                                cfg["keep_last_error"]))
    if cfg["dedupe_warnings"]:
        seen, kept = set(), []
        for i in warns:
            key = dedup_key(lines[i])
            if key not in seen:
                seen.add(key)
                kept.append(i)
        counters[2] = len(warns) - len(kept)
    else:
        kept = warns
    sel |= set(kept[: cfg["max_warnings"]])
    if cfg["max_stack_traces"] > 0:
        for run in runs[: cfg["max_stack_traces"]]:
            counters[1] += 1
            sel |= set(run[: cfg["stack_trace_max_lines"]])
    if cfg["keep_summary_lines"]:
        sel |= set(summaries)
    keys = [generalize(normalize(without_line_end(line))) for line in lines]
    occurrences = {}
    for key in keys:
        occurrences[key] = occurrences.get(key, 0) + 1
    cands = [i for i in range(n) if recs[i][0] in (INFO, DEBUG, TRACE, NONE) and not recs[i][1]
             and not recs[i][2] and occurrences[keys[i]] <= cfg["unique_log_threshold"]]
    cands.sort(key=lambda i: occurrences[keys[i]])
    taken = set()
    for i in cands:
        if counters[3] >= cfg["max_unique_logs"]:
            break
        if keys[i] in taken:
            continue
        taken.add(keys[i])
        sel.add(i)
        counters[3] += 1
    c = cfg["error_context_lines"]
    context = set()
    for i in sel:
        context |= set(range(max(0, i - c), min(n - 1, i + c) + 1))
    sel |= context
    chosen = sorted(sel)
    if len(chosen) > k:
        chosen = sorted(sorted(chosen, key=lambda i: (-recs[i][3], i))[:k])
    return chosen, counters


def render(lines, recs, kept):
    groups = {ERROR: 0, FAIL: 0, WARN: 1, INFO: 2}
    omitted = [0, 0, 0, 0]
    for i in range(len(lines)):
        if i not in kept:
            omitted[groups.get(recs[i][0], 3)] += 1
    out = [lines[i] for i in kept]
    if sum(omitted):
        parts = [f"{c} {g}" for c, g in zip(omitted, ["ERROR", "WARN", "INFO", "OTHER"]) if c]
        out.append(f"[{sum(omitted)} lines omitted: {', '.join(parts)}]")
    count = lambda lvl: sum(1 for r in recs if r[0] == lvl)
    stats = [count(ERROR), count(FAIL), count(INFO), len(kept), len(lines), count(WARN)]
    return "\n".join(out), stats


KEYS = ["max_errors", "error_context_lines", "keep_first_error", "keep_last_error",
        "max_stack_traces", "stack_trace_max_lines", "max_warnings", "dedupe_warnings",
        "keep_summary_lines", "max_total_lines", "max_unique_logs", "unique_log_threshold"]

POOL = [
    "", " ", "\r", "  ", "\t", "INFO starting worker {n}", "DEBUG cache {n} hit", "TRACE enter f",
    "ERROR: request {n} failed", "error[E0308]: mismatched types", "FAILED tests/t.py::test_{n}",
    "WARNING: deprecated call in /usr/lib/py{n}/x.py", "src/a.c:{n}: warning: unused x",
    "src/b.c:{n}: warning: unused x", "warn 0x{n}f at =", "CRITICAL disk", "3 errors generated",
    "Traceback (most recent call last):", '  File "/srv/app/{n}.py", line {n}, in run',
    '  File "x.py", line {n}', "    return f(x)", "ValueError: bad value {n}", "oops lower",
    "", "During handling of the above exception, another exception occurred:",
    "The above exception was the direct cause of the following exception:",
    "\tat com.example.Svc.step(Svc.java:{n})", "    at run (/srv/app.js:{n}:5)",
    "at nothing here", "Caused by: java.io.IOException", "  --> src/main.rs:{n}:7", "   |",
    "  {n}: 0x7ffd{n} main", "  {n}: main", "=== 3 passed in 0.1s ===", "---", "12 passed",
    "12  passed", "Tests: {n} passed", "Test suite failed", "Testing complete", "Summary",
    "2024-01-0{d} 10:00:0{d} INFO tick {n}", "deadbeefcafe{d}{d} worker up", "Info: é ☃ {n}",
    "Éclair: x", "plain text line", "plain text line", "make[1]: Leaving directory",
]


def random_log(rng):
    lines = []
    for _ in range(rng.randint(0, 70)):
        line = rng.choice(POOL)
        lines.append(line.format(n=rng.randint(0, 30), d=rng.randint(0, 9)))
    end = rng.choice(["\n", "\n", "\r\n"])
    return end.join(lines) + rng.choice(["", end])


def random_config(rng):
    small = lambda: rng.choice([0, 1, 2, 3, 5, 20])
    return {
        "max_errors": small(), "error_context_lines": rng.choice([0, 1, 3]),
        "keep_first_error": rng.random() < 0.7, "keep_last_error": rng.random() < 0.7,
        "max_stack_traces": small(), "stack_trace_max_lines": small(), "max_warnings": small(),
        "dedupe_warnings": rng.random() < 0.7, "keep_summary_lines": rng.random() < 0.7,
        "max_total_lines": rng.choice([5, 10, 30, 100]), "max_unique_logs": small(),
        "unique_log_threshold": rng.choice([0, 1, 3]),
    }


def run(cases):
    rows = []
    for cfg, text in cases:
        values = [str(int(cfg[k])) for k in KEYS]
        rows.append(" ".join(values + [text.encode().hex() or "-"]))
    out = subprocess.run([TOOL], input="\n".join(rows) + "\n", capture_output=True, text=True,
                         check=True).stdout.split("\n")
    return [(out[2 * i], out[2 * i + 1]) for i in range(len(cases))]


@pytest.mark.parametrize("seed", range(6))
def test_against_model(seed):
    rng = random.Random(seed)
    cases = [(random_config(rng), random_log(rng)) for _ in range(400)]
    for (cfg, text), (classified, selected) in zip(cases, run(cases)):
        lines = text.split("\n")
        recs = classify(lines, cfg["stack_trace_max_lines"])
        levels, summary, trace, scores = classified.split(" ")
        assert levels == "".join(str(r[0]) for r in recs), (cfg, text)
        assert summary == "".join("1" if r[1] else "0" for r in recs), (cfg, text)
        assert trace == "".join("1" if r[2] else "0" for r in recs), (cfg, text)
        assert scores.split(",") == ["%x" % struct.unpack("<I", struct.pack("<f", r[3]))[0]
                                     for r in recs], (cfg, text)

        fields = selected.split(" ")
        k = int(fields[0])
        chosen, counters = select(cfg, lines, recs, k)
        assert fields[1] == (",".join(map(str, chosen)) or "-"), (cfg, text)
        assert list(map(int, fields[2:6])) == counters, (cfg, text)
        body, stats = render(lines, recs, chosen)
        assert fields[6] == (body.encode().hex() or "-"), (cfg, text)
        assert list(map(int, fields[7:])) == stats, (cfg, text)
