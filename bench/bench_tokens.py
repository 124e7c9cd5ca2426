#!/usr/bin/env python3
"""Token counting: the engine against the reference tokenizer (tiktoken), side by side.

Builds the texts (code, prose, JSON, multilingual, 1 MB of one repeated letter, 1 MB of
spaces), times tiktoken's encode_ordinary on each in this process (single thread, best of
several runs) and the engine through the Google Benchmark program (BM_CountTokens over the
same files, single thread, best of the repetitions), checks that both count the same, and
prints the ratios. Also
prints how long the first counter of a process takes to be ready and the o200k_base table size.

    cmake -S . -B build/bench -G Ninja -DWISP_BUILD_BENCH=ON -DWISP_BUILD_MODULE=OFF
    cmake --build build/bench -j 4 --target wisp_bench
    python3 bench/bench_tokens.py        # --bench overrides the program's path
"""

import argparse
import json
import os
import pathlib
import random
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
CACHE_NAMES = {
    "o200k_base": "fb374d419588a4632f3f557e76b4b70aebbca790",
    "cl100k_base": "9b5ad71b2ce5302211f9c61530b329a4922fc6a4",
    "p50k_base": "ec7223a39ce59f226a68acc30dc1af2788490e15",
    "r50k_base": "0ea1e91bbb3a60f729a8dc8f777fd2fc07cd8df4",
}
ENCODINGS = ["o200k_base", "cl100k_base"]
MB = 1 << 20

SENTENCES = [
    "The committee met on Tuesday to discuss the budget for next year, and it wasn't easy.",
    "Researchers have found that sleep improves memory consolidation in healthy adults.",
    "She said the results were \"promising, but far from conclusive\" and asked for more data.",
    "In 1998, the company moved its headquarters to a larger building near the river.",
    "Weather forecasts predict heavy rain and strong winds along the northern coast tonight.",
    "If you'd like to join us, we'll meet at the library at half past seven; don't be late!",
    "Most of the students preferred the second option, although nobody could explain why.",
    "The old bridge, built in the nineteenth century, was finally closed for repairs.",
]

MULTILINGUAL = [
    "Съешь же ещё этих мягких французских булок, да выпей чаю.",
    "Ξεσκεπάζω την ψυχοφθόρα βδελυγμία, είπε ο δάσκαλος στους μαθητές.",
    "我能吞下玻璃而不伤身体。这是一个用于测试的中文句子，包含标点符号！",
    "私はガラスを食べられます。それは私を傷つけません。カタカナとひらがな。",
    "나는 유리를 먹을 수 있어요. 그래도 아프지 않아요.",
    "ฉันกินกระจกได้ แต่มันไม่ทำให้ฉันเจ็บ ภาษาไทยไม่มีช่องว่างระหว่างคำ",
    "أنا قادر على أكل الزجاج و هذا لا يؤلمني.",
    "मैं काँच खा सकता हूँ और मुझे उससे कोई चोट नहीं पहुंचती.",
    "Ça a été l'été où Noël et Zoë ont mangé des crêpes à Saint-Étienne.",
    "Tiếng Việt có dấu: người, được, những, chữ Quốc ngữ.",
    "Emoji 😀😃 👩‍👩‍👧‍👦 👍🏽 🇯🇵 ❤️ ✨🎉",
]


def grow(parts, size, seed, joiner=" "):
    rng = random.Random(seed)
    out, total = [], 0
    while total < size:
        piece = rng.choice(parts)
        out.append(piece)
        total += len(piece.encode()) + len(joiner)
    return joiner.join(out)


def make_texts():
    code_files = sorted(p for pattern in ("core/src/**/*.cc", "core/src/**/*.h", "tools/*.py",
                                          "tests/*.py")
                        for p in ROOT.glob(pattern)
                        if "unicode_tables" not in p.name)
    code = "\n".join(p.read_text(encoding="utf-8") for p in code_files)
    while len(code) < MB:
        code += code
    rng = random.Random(5)
    rows = [{"id": i, "name": rng.choice(["alpha", "beta", "gamma", "delta"]) + str(i),
             "email": f"user{i}@example.com", "score": round(rng.random() * 100, 3),
             "active": rng.random() < 0.5, "tags": rng.sample(["a", "b", "c", "d", "e"], 2),
             "created": f"2024-0{rng.randint(1, 9)}-1{rng.randint(0, 9)}T10:00:00Z"}
            for i in range(6000)]
    return {
        "code": code.encode()[:MB].decode("utf-8", "ignore"),
        "prose": grow(SENTENCES, MB, 1),
        "json": json.dumps(rows, indent=1)[:MB],
        "multilingual": grow(MULTILINGUAL, MB, 2, "\n"),
        "repeated_a": "a" * MB,
        "spaces": " " * MB,
    }


def time_reference(encoding, text, runs):
    best = float("inf")
    for _ in range(runs):
        start = time.perf_counter()
        encoding.encode_ordinary(text)
        best = min(best, time.perf_counter() - start)
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--bench", default=str(ROOT / "build/bench/bench/wisp_bench"))
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()

    work = pathlib.Path(tempfile.mkdtemp(prefix="bench_tokens_"))
    try:
        cache = work / "cache"
        cache.mkdir()
        for name, sha1 in CACHE_NAMES.items():
            shutil.copyfile(ROOT / "data/encodings" / f"{name}.tiktoken", cache / sha1)
        os.environ["TIKTOKEN_CACHE_DIR"] = str(cache)
        import tiktoken  # after the cache folder is set

        texts = make_texts()
        folder = work / "texts"
        folder.mkdir()
        for name, text in texts.items():
            (folder / f"{name}.txt").write_bytes(text.encode())

        env = dict(os.environ, WISP_BENCH_TOKEN_TEXTS=str(folder))
        out = subprocess.run([args.bench, "--benchmark_filter=BM_CountTokens|BM_FirstCounter",
                              "--benchmark_format=json", "--benchmark_min_time=0.2",
                              f"--benchmark_repetitions={args.runs}"],
                             env=env, capture_output=True, check=True).stdout
        engine = {}
        first_ready_us = table_bytes = None
        for b in json.loads(out)["benchmarks"]:
            if b.get("run_type") != "iteration":
                continue
            if b["name"].startswith("BM_FirstCounter"):
                first_ready_us, table_bytes = b["first_ready_us"], b["table_bytes"]
                continue
            _, encoding, name = b["name"].split("/")[:3]
            scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b["time_unit"]]
            # The best repetition, as for the reference below: the least disturbed run.
            seconds = b["real_time"] * scale
            if (encoding, name) in engine:
                seconds = min(seconds, engine[(encoding, name)][0])
            engine[(encoding, name)] = (seconds, int(b["tokens"]))

        print(f"{'encoding':<12} {'text':<13} {'MB':>5} {'engine MB/s':>12} {'tiktoken MB/s':>14} "
              f"{'ratio':>7} {'engine ms':>10}")
        for encoding_name in ENCODINGS:
            reference = tiktoken.get_encoding(encoding_name)
            for name, text in texts.items():
                size = len(text.encode()) / MB
                seconds, tokens = engine[(encoding_name, name)]
                try:
                    want = len(reference.encode_ordinary(text))
                except BaseException as e:  # noqa: BLE001 - the reference panics on some texts
                    print(f"{encoding_name:<12} {name:<13} {size:5.2f} {size / seconds:12.1f} "
                          f"{'fails':>14} {'-':>7} {seconds * 1e3:10.2f}  ({type(e).__name__})")
                    continue
                if tokens != want:
                    sys.exit(f"count mismatch on {encoding_name}/{name}: {tokens} != {want}")
                ref = time_reference(reference, text, args.runs if size * args.runs < 50 else 2)
                print(f"{encoding_name:<12} {name:<13} {size:5.2f} {size / seconds:12.1f} "
                      f"{size / ref:14.1f} {ref / seconds:6.1f}x {seconds * 1e3:10.2f}")
        print(f"first counter ready: {first_ready_us / 1000:.2f} ms; "
              f"o200k_base tables: {table_bytes / MB:.2f} MiB")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
