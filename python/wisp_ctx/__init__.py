"""wisp_ctx: native core of a context-compression library for LLM tool outputs."""

from wisp_ctx import _core

__all__ = ["_core"]
