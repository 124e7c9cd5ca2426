"""Deterministic JSON test data shared by bench_json.py and the C++ benchmarks."""

import json
import random

WORDS = ["alpha", "beta", "gamma", "delta", "error", "timeout", "user", "order", "café",
         "naïve", "Zürich", "東京", "🚀", "release", "build", "deploy", "check"]


def row(rng, i):
    return {
        "id": i,
        "uuid": "%08x-%04x-4%03x-a%03x-%012x" % (rng.getrandbits(32), rng.getrandbits(16),
                                                 rng.getrandbits(12), rng.getrandbits(12),
                                                 rng.getrandbits(48)),
        "name": "user_%d" % rng.randrange(100000),
        "email": "person%d@example.com" % rng.randrange(100000),
        "active": rng.random() < 0.8,
        "score": round(rng.uniform(0, 100), 2),
        "count": rng.randrange(0, 10**6),
        "tags": rng.sample(WORDS, rng.randrange(0, 4)),
        "created_at": "2024-%02d-%02dT%02d:%02d:%02dZ" % (rng.randrange(1, 13), rng.randrange(1, 29),
                                                         rng.randrange(24), rng.randrange(60),
                                                         rng.randrange(60)),
        "address": {"city": rng.choice(WORDS), "zip": "%05d" % rng.randrange(100000),
                    "geo": [round(rng.uniform(-90, 90), 6), round(rng.uniform(-180, 180), 6)]},
        "description": " ".join(rng.choice(WORDS) for _ in range(rng.randrange(3, 15))),
        "parent": None if rng.random() < 0.5 else rng.randrange(i + 1),
    }


def array_of_size(target_bytes, seed=1):
    """A list of rows whose compact JSON text is about target_bytes long."""
    rng = random.Random(seed)
    rows, size = [], 2
    while size < target_bytes:
        r = row(rng, len(rows))
        rows.append(r)
        size += len(json.dumps(r, separators=(",", ":"), ensure_ascii=False).encode()) + 1
    return rows


def rows(n, seed=2):
    rng = random.Random(seed)
    return [row(rng, i) for i in range(n)]
