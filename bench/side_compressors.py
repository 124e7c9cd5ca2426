"""The text, log, diff and search compressors through Python at 1, 10 and 50 MB of realistic
input each: markdown documentation, a mixed build and test log (about a million lines at
50 MB), this repository's `git log -p`, and `grep -rn` output over its tree. No peer: the
figure is MB/s, and linear time shows as the same MB/s at every size."""

import wisp_ctx._core as core
from compare import Case
from inputs import build_log, git_log_p, grep_output, markdown_doc

SIZES_MB = (1, 10, 50)

COMPRESSORS = [
    ("text", markdown_doc, lambda t: core.TextCrusher().compress(t, context="timeout error")),
    ("log", build_log, lambda t: core.LogCompressor().compress(t)),
    ("diff", git_log_p, lambda t: core.DiffCompressor().compress(t)),
    ("search", grep_output, lambda t: core.SearchCompressor().compress(t, context="error")),
]


def cases(scale):
    out = []
    for group, make, call in COMPRESSORS:
        for mb in SIZES_MB:
            size = max(int(mb * 1_000_000 * scale), 10_000)
            text = make(size)
            rounds = 3 if mb >= 50 else 0
            out.append(Case(group, f"{make.__name__} {size / 1e6:g}MB", len(text.encode()),
                            lambda c=call, t=text: c(t), rounds=rounds))
    return out
