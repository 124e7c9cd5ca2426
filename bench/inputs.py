"""Deterministic, realistic inputs for the benchmarks and the output-hash check.

Every generator takes a target size in bytes and a seed and returns text (or, for the JSON
generators, Python values) of about that size; the same arguments always give the same result.
The git inputs come from this repository's own history up to a fixed commit, so they are real
`git log -p` and `grep -rn` output and the same on every clone.
"""

import json
import pathlib
import random
import subprocess

from bench_json_data import row as api_row

ROOT = pathlib.Path(__file__).resolve().parent.parent
# A commit every clone of main has; its history and tree are fixed.
HISTORY_COMMIT = "be94795"

LEVELS = ["INFO"] * 14 + ["DEBUG"] * 4 + ["WARN"] * 2 + ["ERROR"]
SERVICES = ["api", "auth", "billing", "search", "worker", "gateway"]
PATHS = ["/api/items", "/api/users", "/api/orders", "/health", "/api/search", "/login"]
WORDS = ("the of and to in is for that on with as by this be from at or are an it not which "
         "request cache server client timeout retry connection database query index value "
         "user order build deploy release config error warning module function result").split()


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def _fill(make, target, seed):
    rng = random.Random(seed)
    items, size = [], 2
    while size < target:
        item = make(rng, len(items))
        items.append(item)
        size += len(compact(item).encode()) + 1
    return items


def log_rows(target, seed=11):
    def make(rng, i):
        level = rng.choice(LEVELS)
        status = 500 if level == "ERROR" else rng.choice([200, 200, 200, 201, 204, 304, 404])
        return {
            "timestamp": "2026-03-%02dT%02d:%02d:%02d.%03dZ" % (
                1 + i // 86400 % 28, i // 3600 % 24, i // 60 % 60, i % 60, rng.randrange(1000)),
            "level": level,
            "service": rng.choice(SERVICES),
            "message": ("upstream timeout after %d ms" % rng.randrange(1000, 30000)
                        if level == "ERROR" else
                        "%s %s/%d %d" % (rng.choice(["GET", "POST"]), rng.choice(PATHS),
                                         rng.randrange(10**6), status)),
            "request_id": "%016x" % rng.getrandbits(64),
            "duration_ms": rng.randrange(1, 900),
            "status": status,
            "host": "web-%02d" % rng.randrange(12),
        }
    return _fill(make, target, seed)


def api_rows(target, seed=12):
    return _fill(api_row, target, seed)


def metric_rows(target, seed=13):
    def make(rng, i):
        return {
            "ts": 1767225600 + i * 10,
            "metric": rng.choice(["cpu.usage", "mem.rss", "disk.io", "net.rx", "net.tx"]),
            "host": "node-%03d" % rng.randrange(64),
            "value": round(rng.gauss(50, 12) + (400 if rng.random() < 0.001 else 0), 3),
            "unit": "percent",
            "tags": {"region": rng.choice(["eu-west-1", "us-east-1"]), "env": "prod"},
        }
    return _fill(make, target, seed)


def social_feed(target, seed=14):
    """A document like a social network's search response: statuses with users, entities and
    media."""
    def make(rng, i):
        sid = 1_850_000_000_000_000_000 + rng.getrandbits(40)
        words = [rng.choice(WORDS) for _ in range(rng.randrange(6, 30))]
        tags = [rng.choice(WORDS) for _ in range(rng.randrange(0, 3))]
        status = {
            "created_at": "Mon Mar %02d %02d:%02d:%02d +0000 2026" % (
                1 + i % 28, i % 24, i % 60, rng.randrange(60)),
            "id": sid, "id_str": str(sid),
            "text": " ".join(words) + "".join(" #" + t for t in tags),
            "truncated": False,
            "entities": {
                "hashtags": [{"text": t, "indices": [k * 5, k * 5 + len(t) + 1]}
                             for k, t in enumerate(tags)],
                "symbols": [], "urls": [],
                "user_mentions": [{"screen_name": "user%d" % rng.randrange(5000),
                                   "id": rng.randrange(10**9), "indices": [0, 9]}]
                if rng.random() < 0.3 else [],
            },
            "user": {
                "id": rng.randrange(10**9), "name": "Person %d" % rng.randrange(5000),
                "screen_name": "user%d" % rng.randrange(5000),
                "location": rng.choice(["", "Berlin", "東京", "São Paulo", "Kyiv"]),
                "description": " ".join(rng.choice(WORDS) for _ in range(rng.randrange(0, 12))),
                "followers_count": rng.randrange(10**6), "friends_count": rng.randrange(5000),
                "verified": rng.random() < 0.05,
                "profile_image_url_https": "https://img.example.com/p/%016x.jpg" % rng.getrandbits(64),
            },
            "retweet_count": rng.randrange(500), "favorite_count": rng.randrange(2000),
            "lang": rng.choice(["en", "en", "de", "ja", "uk"]),
        }
        if rng.random() < 0.2:
            status["extended_entities"] = {"media": [{
                "id": rng.getrandbits(50), "type": "photo",
                "media_url_https": "https://img.example.com/m/%016x.jpg" % rng.getrandbits(64),
                "sizes": {"small": {"w": 680, "h": 383}, "large": {"w": 1280, "h": 720}},
            }]}
        return status
    statuses = _fill(make, target, seed)
    return {"statuses": statuses,
            "search_metadata": {"count": len(statuses), "query": "release", "max_id": 0}}


def markdown_doc(target, seed=15):
    rng = random.Random(seed)
    out, size, n = [], 0, 0
    while size < target:
        n += 1
        parts = ["## Section %d: %s %s\n\n" % (n, rng.choice(WORDS).title(), rng.choice(WORDS))]
        for _ in range(rng.randrange(1, 4)):
            sentences = []
            for _ in range(rng.randrange(2, 6)):
                s = " ".join(rng.choice(WORDS) for _ in range(rng.randrange(6, 20)))
                sentences.append(s[0].upper() + s[1:] + ".")
            parts.append(" ".join(sentences) + "\n\n")
        if rng.random() < 0.4:
            parts.append("```python\ndef handler_%d(request):\n    return cache.get(request.id)\n```\n\n" % n)
        if rng.random() < 0.3:
            parts.append("".join("- %s %s\n" % (rng.choice(WORDS), rng.choice(WORDS))
                                 for _ in range(rng.randrange(2, 6))) + "\n")
        if rng.random() < 0.05:
            parts.append("Note: the connection error on retry is raised as TimeoutError.\n\n")
        text = "".join(parts)
        out.append(text)
        size += len(text.encode())
    return "".join(out)


def build_log(target, seed=16):
    """A mixed build and test log: compiler lines, pytest progress, failures with tracebacks."""
    rng = random.Random(seed)
    out, size, n = [], 0, 0
    while size < target:
        n += 1
        r = rng.random()
        if r < 0.3:
            line = "[%d/%d] Building CXX object src/mod%d/file%d.cc.o\n" % (n % 900, 900, n % 40, n)
        elif r < 0.6:
            line = "tests/test_mod%d.py::test_case_%d PASSED [%3d%%]\n" % (n % 50, n, n % 100)
        elif r < 0.75:
            line = "%s [%s] %s: %s\n" % ("2026-03-01 12:00:%02d" % (n % 60), rng.choice(LEVELS),
                                          rng.choice(SERVICES), " ".join(rng.choice(WORDS) for _ in range(8)))
        elif r < 0.8:
            line = "warning: unused variable 'x%d' [-Wunused-variable]\n" % n
        elif r < 0.805:
            line = ("Traceback (most recent call last):\n"
                    '  File "/srv/app/mod%d.py", line %d, in handler\n'
                    "    return compute(x)\n"
                    "ValueError: invalid value %d\n" % (n % 50, n % 400, n))
        elif r < 0.81:
            line = "FAILED tests/test_mod%d.py::test_case_%d - AssertionError: %d != %d\n" % (
                n % 50, n, n, n + 1)
        else:
            line = "collected %d items / running step %d\n" % (n % 1000, n)
        out.append(line)
        size += len(line)
    return "".join(out)


def access_log(lines, seed=17):
    """A server access log of one pattern with varying numbers."""
    rng = random.Random(seed)
    return "".join("INFO GET /api/items/%d %d %dms\n" % (rng.randrange(10**9),
                                                      rng.choice([200, 200, 200, 404]),
                                                      rng.randrange(1, 500)) for _ in range(lines))


def _git(*args):
    return subprocess.run(["git", "-C", str(ROOT), *args], capture_output=True, check=True).stdout


def git_log_p(target):
    """Real `git log -p` output of this repository's history, repeated up to the size."""
    text = _git("log", "-p", "--no-color", "--no-ext-diff", HISTORY_COMMIT).decode("utf-8", "replace")
    return _repeat(text, target)


def grep_output(target):
    """Real `grep -rn` style output (path:line:text) over this repository's tree at a fixed
    commit, repeated up to the size."""
    raw = _git("grep", "-n", "--no-color", "-e", "return", "-e", "error", "-e", "std::",
               HISTORY_COMMIT, "--", "core", "py").decode("utf-8", "replace")
    prefix = HISTORY_COMMIT + ":"
    text = "".join(line[len(prefix):] if line.startswith(prefix) else line
                   for line in raw.splitlines(keepends=True))
    return _repeat(text, target)


def _repeat(text, target):
    """The text repeated and cut at a line end so that it is about target bytes long."""
    data = text.encode()
    whole, rest = divmod(target, len(data))
    cut = data[:rest]
    cut = cut[:cut.rfind(b"\n") + 1]
    return text * whole + cut.decode()


JSON_KINDS = {"log_rows": log_rows, "api_rows": api_rows, "metric_rows": metric_rows,
              "social_feed": social_feed}
TEXT_KINDS = {"markdown": markdown_doc, "build_log": build_log, "git_log_p": git_log_p,
              "grep": grep_output}


if __name__ == "__main__":
    for name, make in {**JSON_KINDS, **TEXT_KINDS}.items():
        v = make(100_000)
        print(name, len((v if isinstance(v, str) else compact(v)).encode()))
    print("access_log", len(access_log(1000)))
