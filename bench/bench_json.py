"""Side-by-side timing of the engine's JSON reader/writer and item hashes against Python.

Usage: python3 bench/bench_json.py [path/to/wisp_bench]
(build it with -DWISP_BUILD_BENCH=ON; default build/bench/bench/wisp_bench).

Measured in one run on the same data: reading and compact-writing a 10 MB array of realistic
rows (json.loads + json.dumps(separators=(",", ":"), ensure_ascii=False), orjson.loads +
orjson.dumps) and the item hash of 100k rows (json.dumps(sort_keys=True) + hashlib.md5), one
item_hash call per row and one item_hashes call for all rows.
Every figure is the best of several rounds; each round runs every contender once, so that
load from other processes falls on all of them alike.
"""

import hashlib
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import bench_json_data  # noqa: E402

try:
    import orjson
except ImportError:  # orjson is optional
    orjson = None

ROOT = pathlib.Path(__file__).resolve().parent.parent
ROUNDS = 7


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def cpp_times(tool, doc_path, rows_path):
    env = dict(os.environ, WISP_BENCH_JSON_DOC=doc_path, WISP_BENCH_JSON_ROWS=rows_path)
    out = subprocess.run(
        [tool, "--benchmark_filter=BM_Json|BM_ItemHash", "--benchmark_format=json"],
        env=env, capture_output=True, text=True, check=True).stdout
    times = {}
    for b in json.loads(out)["benchmarks"]:
        assert b["time_unit"] == "ms"
        times[b["name"]] = b["real_time"] / 1000.0
    return times


def main():
    tool = sys.argv[1] if len(sys.argv) > 1 else str(ROOT / "build" / "bench" / "bench" / "wisp_bench")
    doc = bench_json_data.array_of_size(10 << 20)
    text = json.dumps(doc, separators=(",", ":"), ensure_ascii=False)
    rows = bench_json_data.rows(100_000)
    with tempfile.TemporaryDirectory() as tmp:
        doc_path = os.path.join(tmp, "doc.json")
        rows_path = os.path.join(tmp, "rows.json")
        with open(doc_path, "w", encoding="utf-8") as f:
            f.write(text)
        with open(rows_path, "w", encoding="utf-8") as f:
            json.dump(rows, f, ensure_ascii=False)
        data = text.encode()

        def py_hashes():
            for r in rows:
                hashlib.md5(json.dumps(r, sort_keys=True).encode()).hexdigest()[:16]

        cpp = {}
        py_read_write = or_read_write = py_hash = float("inf")
        for _ in range(ROUNDS):
            for name, t in cpp_times(tool, doc_path, rows_path).items():
                cpp[name] = min(cpp.get(name, float("inf")), t)
            py_read_write = min(py_read_write, timed(
                lambda: json.dumps(json.loads(text), separators=(",", ":"), ensure_ascii=False)))
            if orjson:
                or_read_write = min(or_read_write, timed(lambda: orjson.dumps(orjson.loads(data))))
            py_hash = min(py_hash, timed(py_hashes))
        if not orjson:
            or_read_write = None

    mb = len(data) / 1e6
    print(f"document: {mb:.1f} MB, {len(doc)} rows; item hashes over {len(rows)} rows")
    print(f"engine read          {cpp['BM_JsonRead'] * 1e3:8.1f} ms")
    print(f"engine write compact {cpp['BM_JsonWriteCompact'] * 1e3:8.1f} ms")
    rw = cpp["BM_JsonReadWriteCompact"]
    print(f"engine read+write    {rw * 1e3:8.1f} ms")
    print(f"json   read+write    {py_read_write * 1e3:8.1f} ms   engine is {py_read_write / rw:.2f}x")
    if or_read_write is not None:
        print(f"orjson read+write    {or_read_write * 1e3:8.1f} ms   engine is {or_read_write / rw:.2f}x")
    h = cpp["BM_ItemHashRows"]
    print(f"engine item_hash     {h * 1e3:8.1f} ms")
    print(f"python dumps+md5     {py_hash * 1e3:8.1f} ms   engine is {py_hash / h:.2f}x")
    hb = cpp["BM_ItemHashesBatch"]
    print(f"engine item_hashes   {hb * 1e3:8.1f} ms   batch is {py_hash / hb:.2f}x python")


if __name__ == "__main__":
    main()
