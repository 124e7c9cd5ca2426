"""Linearity: our speed on a large input as a ratio of our speed on a small one.

Each case times the call on the large input ("ours") against the same call run over a small
input as many times as makes the same number of bytes ("small xN"), so the ratio shown is the
large input's MB/s over the small one's: 1.0 is linear, below 1.0 the time grows faster than
the input. Inputs are built only when the group is asked for (they are large).
"""

import functools

import wisp_ctx._core as core
from compare import Case
from inputs import JSON_KINDS, access_log, compact

GROUPS = ("linear",)


def _repeat(fn, times):
    def run():
        for _ in range(times):
            fn()
    return run


def _with_errors(text, every=1000):
    lines = text.splitlines(keepends=True)
    for i in range(every - 1, len(lines), every):
        lines[i] = "ERROR GET /api/items/%d upstream timeout\n" % i
    return "".join(lines)


@functools.cache
def _json_text(name, size):
    return compact(JSON_KINDS[name](size))


def cases(scale):
    out = []
    # The log compressor over a server access log of one pattern with varying numbers. It
    # gathers a handful of lines, too few to cut, so no budget is computed: the log's own steps.
    small_lines, times = int(500_000 * scale), 8
    small, large = access_log(small_lines), access_log(small_lines * times)
    log = core.LogCompressor()
    out.append(Case("linear", f"log access {small_lines * times // 1000}k lines",
                    len(large.encode()), lambda: log.compress(large),
                    {f"{small_lines // 1000}k x{times}": _repeat(lambda: log.compress(small), times)},
                    rounds=3))
    # The same with an error line in every thousand: the gathered lines now outnumber the
    # budget, and the sizer's distinct count meets clustered fingerprints.
    small_e, large_e = _with_errors(small), _with_errors(large)
    out.append(Case("linear", f"log access+errors {small_lines * times // 1000}k lines",
                    len(large_e.encode()), lambda: log.compress(large_e),
                    {f"{small_lines // 1000}k x{times}": _repeat(lambda: log.compress(small_e), times)},
                    rounds=3))
    # crush at 10 and 100 MB.
    small_size, times = int(10_000_000 * scale), 10
    for name in JSON_KINDS:
        small_text = _json_text(name, small_size)
        large_text = _json_text(name, small_size * times)
        crusher = core.SmartCrusher()
        out.append(Case("linear", f"crush {name} {small_size * times / 1e6:g}MB",
                        len(large_text.encode()),
                        lambda c=crusher, t=large_text: c.crush(t, query="timeout"),
                        {f"{small_size / 1e6:g}MB x{times}":
                         _repeat(lambda c=crusher, t=small_text: c.crush(t, query="timeout"), times)},
                        rounds=3))
    return out
