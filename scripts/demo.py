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
