"""A short tour of wisp_ctx._core."""

import wisp_ctx._core as core

print("module:", core.__name__, "->", core.hello())
