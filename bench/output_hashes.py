"""Hashes of every compressor's output over the benchmark inputs: the check that a change made
for speed or code health leaves every output byte for byte as it was.

    python3 bench/output_hashes.py > before.txt    # on the commit before the change
    python3 bench/output_hashes.py > after.txt     # on the change
    diff before.txt after.txt                      # must print nothing

Each line is "NAME SHA256" over everything the call returns (texts, counts, keys, traces, and
what the crusher's store holds under each returned key). --size sets the input size (default
300 kB per input, a few seconds in all).
"""

import argparse
import hashlib
import json
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import wisp_ctx._core as core  # noqa: E402
from inputs import JSON_KINDS, TEXT_KINDS, access_log, compact  # noqa: E402

QUERIES = ["", "timeout error", "user_42 release"]


def digest(value):
    return hashlib.sha256(repr(value).encode("utf-8", "surrogatepass")).hexdigest()


def result_fields(result):
    return {name: getattr(result, name) for name in dir(result)
            if not name.startswith("_") and not callable(getattr(result, name))}


def crusher_calls(text, items):
    """Every SmartCrusher entry point over one JSON text, with stored payloads."""
    out = {}
    for label, make in [("default", core.SmartCrusher),
                        ("lossy", core.SmartCrusher.without_compaction),
                        ("mdkv", lambda: core.SmartCrusher.with_compaction_format(format_name="markdown-kv")),
                        ("json", lambda: core.SmartCrusher.with_compaction_format(format_name="json")),
                        ("small", lambda: core.SmartCrusher(core.SmartCrusherConfig(max_items_after_crush=8)))]:
        for q in QUERIES:
            c = make()
            r = c.crush(text, query=q)
            fields = result_fields(r)
            fields["stored"] = [c.ccr_get(h) for h in r.ccr_hashes]
            out[f"crush.{label}.{q or '-'}"] = fields
        c = make()
        if isinstance(items, list):
            d = c.crush_array_json(text, query="timeout")
            out[f"crush_array_json.{label}"] = (d, [c.ccr_get(d["ccr_hash"])] if d.get("ccr_hash") else [])
        doc = c.compact_document_json_typed(text)
        out[f"compact_document.{label}"] = (doc, c.ccr_len())
    for n in (5, 9, 15, 40, 200):
        if isinstance(items, list) and len(items) >= n:
            c = core.SmartCrusher()
            part = compact(items[:n])
            r = c.crush(part, query="error")
            out[f"crush.first{n}"] = result_fields(r)
            nums = compact([i * 1.5 for i in range(n)])
            out[f"crush.numbers{n}"] = result_fields(core.SmartCrusher().crush(nums))
    return out


def text_calls(name, text):
    out = {}
    for q in QUERIES:
        out[f"text.{q or '-'}"] = result_fields(core.TextCrusher().compress(text, context=q))
        out[f"search.{q or '-'}"] = result_fields(core.SearchCompressor().compress(text, context=q))
    out["log"] = result_fields(core.LogCompressor().compress(text))
    out["log.bias"] = result_fields(core.LogCompressor().compress(text, bias=2.0))
    out["diff"] = result_fields(core.DiffCompressor().compress(text))
    out["diff.small"] = result_fields(
        core.DiffCompressor(core.DiffCompressorConfig(max_files=3, max_hunks_per_file=2)).compress(text))
    det = core.detect_content_type(text)
    out["detect"] = (det.content_type, det.confidence, det.metadata)
    lines = text.splitlines()[:200]
    out["score_line"] = [core.score_line(line, "log") for line in lines]
    out["error_indicators"] = [core.content_has_error_indicators(line) for line in lines]
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--size", type=int, default=300_000)
    args = ap.parse_args()
    rows = []
    for name, make in JSON_KINDS.items():
        items = make(args.size)
        for key, value in crusher_calls(compact(items), items).items():
            rows.append((f"{name}.{key}", digest(value)))
    for name, make in TEXT_KINDS.items():
        for key, value in text_calls(name, make(args.size)).items():
            rows.append((f"{name}.{key}", digest(value)))
    for key, value in text_calls("access", access_log(args.size // 40)).items():
        rows.append((f"access_log.{key}", digest(value)))
    total = hashlib.sha256()
    for name, h in rows:
        print(name, h)
        total.update(f"{name} {h}\n".encode())
    print("TOTAL", total.hexdigest())


if __name__ == "__main__":
    main()
