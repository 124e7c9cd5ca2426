"""A short tour of wisp_ctx._core."""

import wisp_ctx._core as core

print("module:", core.__name__, "->", core.hello())
print("exports:", ", ".join(core.__all__))

config = core.SmartCrusherConfig(max_items_after_crush=20, relevance_threshold=0.25)
print("smart crusher settings:", repr(config))
print("  routing policy:", config.routing_policy, "| lossless only:", config.lossless_only)
print("diff compressor settings:", repr(core.DiffCompressorConfig(max_files=5)))
try:
    core.SmartCrusherConfig(routing_policy="fastest")
except ValueError as e:
    print("refused:", e)

diff = "--- a/app.py\n+++ b/app.py\n@@ -1,2 +1,2 @@\n-x = 1\n+x = 2\n y = 3\n"
print("\ncontent type of a diff:", repr(core.detect_content_type(diff)))
print("content type of prose:", repr(core.detect_content_type("Plain words, no hunks.")))

print("\nline scores in a log:")
for line in ["ERROR: disk full on /dev/sda1", "WARNING: retrying in 5s", "TODO: tidy up",
             "request served in 12 ms"]:
    print(f"  {line!r:36} -> {core.score_line(line, 'log')}")
print("error indicators in a traceback:",
      core.content_has_error_indicators("Traceback (most recent call last):"))
