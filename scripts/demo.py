"""A short tour of wisp_ctx._core: compress JSON, a log, a diff, search results and prose."""

import json

import wisp_ctx._core as core


def show(title, original, compressed):
    print(f"\n== {title}: {len(original)} -> {len(compressed)} characters")
    print(compressed if len(compressed) < 2000 else compressed[:2000] + "\n...")


print("module:", core.__name__, "->", core.hello())

# An API response: 200 rows, a few of them errors the model must see.
rows = [{"id": i, "service": "checkout", "status": 500 if i % 37 == 0 else 200,
         "latency_ms": 10 + (i * 7) % 50,
         "message": "upstream timeout" if i % 37 == 0 else "request served"}
        for i in range(200)]
content = json.dumps(rows)
crusher = core.SmartCrusher()
result = crusher.crush(content, query="timeout")
show("SmartCrusher.crush", content, result.compressed)
print("strategy:", result.strategy)
for ref in result.dropped_refs:
    restored = json.loads(crusher.ccr_get(ref.hash))
    print(f"{ref!r} -> {len(restored)} original rows back from the store")

log = "\n".join([f"2024-05-01 12:00:{i % 60:02d} INFO request {i} served in 12 ms"
                 for i in range(300)]
                + ["2024-05-01 12:01:00 ERROR db connection refused",
                   "Traceback (most recent call last):",
                   '  File "app.py", line 3, in <module>',
                   "ConnectionError: connection refused"])
show("LogCompressor.compress", log, core.LogCompressor().compress(log).compressed)

diff = "diff --git a/app.py b/app.py\n--- a/app.py\n+++ b/app.py\n" + "".join(
    f"@@ -{i * 10 + 1},3 +{i * 10 + 1},3 @@\n ctx\n-old_value_{i} = {i}\n+new_value_{i} = {i}\n ctx\n"
    for i in range(40))
print("\ncontent type:", repr(core.detect_content_type(diff)))
dres = core.DiffCompressor(core.DiffCompressorConfig(max_hunks_per_file=4)).compress(diff)
show("DiffCompressor.compress", diff, dres.compressed)
print(repr(dres))

grep = "\n".join(f"src/mod{i % 5}.py:{i}:    value = compute({i})" for i in range(200))
grep += "\nsrc/mod1.py:999:    raise ValueError('bad value')"
show("SearchCompressor.compress", grep,
     core.SearchCompressor().compress(grep, context="ValueError").compressed)

prose = " ".join(f"Paragraph {i} describes how the cache layer evicts entries under load."
                 for i in range(60))
prose += " One sentence reports a data loss bug in the replication path."
show("TextCrusher.compress", prose,
     core.TextCrusher().compress(prose, context="replication bug").compressed)

print("\nline scores in a log:")
for line in ["ERROR: disk full on /dev/sda1", "WARNING: retrying in 5s", "request served in 12 ms"]:
    print(f"  {line!r:36} -> {core.score_line(line, 'log')}")
