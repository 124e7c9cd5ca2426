"""LogCompressor from Python: results, gates, the CCR key and marker, binding errors (the
surface the four compressors share is tested in test_compressor_surfaces.py)."""

import hashlib

import pytest

import wisp_ctx._core as core
from helpers import check_error

RESULT_ATTRIBUTES = [
    "compressed", "original", "original_line_count", "compressed_line_count", "format_detected",
    "compression_ratio", "cache_key", "stats", "stack_traces_seen", "stack_traces_kept",
    "warnings_dropped_by_dedupe", "ccr_emitted", "ccr_skip_reason", "unique_logs_kept",
]


def key_of(text):
    return hashlib.md5(text.encode()).hexdigest()[:24]


def marker(total, kept, text):
    return f"\n[{total} lines compressed to {kept}. Retrieve more: hash={key_of(text)}]"


def pytest_log():
    lines = ["============================= test session starts ==============================",
             "collected 52 items"]
    lines += [f"tests/test_mod.py::test_case_{i} PASSED [{2 * i}%]" for i in range(48)]
    lines += [
        "tests/test_mod.py::test_broken FAILED [98%]",
        "=================================== FAILURES ===================================",
        "Traceback (most recent call last):",
        '  File "tests/test_mod.py", line 12, in test_broken',
        "    assert compute() == 3",
        "AssertionError: assert 2 == 3",
        "WARNING: cache dir not writable",
        "========================= 1 failed, 51 passed in 0.52s =========================",
    ]
    return "\n".join(lines)


def fields(result):
    return {name: getattr(result, name) for name in RESULT_ATTRIBUTES}


def test_exact_output_and_attributes():
    text = "\n".join(["INFO start", "DEBUG load a", "DEBUG load b", "ERROR boom", "INFO mid",
                      "WARN slow", "DEBUG c", "=== 1 failed ==="])
    config = core.LogCompressorConfig(min_lines_for_ccr=0, error_context_lines=0,
                                      max_unique_logs=0)
    r = core.LogCompressor(config).compress(text)
    body = "ERROR boom\nWARN slow\n=== 1 failed ===\n[5 lines omitted: 2 INFO, 3 OTHER]"
    assert fields(r) == {
        "compressed": body + marker(8, 3, text),
        "original": text,
        "original_line_count": 8,
        "compressed_line_count": 3,
        "format_detected": "generic",
        "compression_ratio": len(body) / len(text),
        "cache_key": key_of(text),
        "stats": {"errors": 1, "fails": 1, "info": 2, "selected": 3, "total": 8, "warnings": 1},
        "stack_traces_seen": 0,
        "stack_traces_kept": 0,
        "warnings_dropped_by_dedupe": 0,
        "ccr_emitted": True,
        "ccr_skip_reason": None,
        "unique_logs_kept": 0,
    }
    assert [type(getattr(r, a)) for a in RESULT_ATTRIBUTES] == [
        str, str, int, int, str, float, str, dict, int, int, int, bool, type(None), int]
    assert list(r.stats) == sorted(r.stats)


def test_pytest_run():
    text = pytest_log()
    r = core.LogCompressor().compress(text)
    assert r.format_detected == "pytest"
    assert r.ccr_emitted and r.cache_key == key_of(text)
    assert r.compressed.endswith(marker(58, r.compressed_line_count, text))
    assert (r.stack_traces_seen, r.stack_traces_kept) == (1, 1)
    for line in ["tests/test_mod.py::test_broken FAILED [98%]", "AssertionError: assert 2 == 3",
                 "WARNING: cache dir not writable"]:
        assert line in r.compressed.split("\n")
    body = r.compressed[: -len(marker(58, r.compressed_line_count, text))]
    assert r.compression_ratio == len(body.encode()) / len(text.encode())


@pytest.mark.parametrize("lines, trailing", [(49, ""), (1, ""), (0, "")])
def test_passthrough(lines, trailing):
    text = "\n".join(["ERROR: x"] * lines) + trailing
    r = core.LogCompressor().compress(text)
    assert fields(r) == {
        "compressed": text, "original": text, "original_line_count": max(lines, 1),
        "compressed_line_count": max(lines, 1), "format_detected": "generic",
        "compression_ratio": 1.0, "cache_key": None, "stats": {}, "stack_traces_seen": 0,
        "stack_traces_kept": 0, "warnings_dropped_by_dedupe": 0, "ccr_emitted": False,
        "ccr_skip_reason": None, "unique_logs_kept": 0,
    }
    # One more newline past 49 lines makes the fiftieth line, and analysis starts.
    if lines == 49:
        assert core.LogCompressor().compress(text + "\n").stats["total"] == 50


def test_skip_reasons():
    text = "\n".join(f"step {chr(97 + i % 26)} done" for i in range(60))
    off = core.LogCompressor(core.LogCompressorConfig(enable_ccr=False)).compress(text)
    assert off.ccr_skip_reason == "ccr disabled in config"
    assert not off.ccr_emitted and off.cache_key is None
    assert off.compressed_line_count < 60 and "Retrieve more" not in off.compressed

    few = "alpha\nbeta\ngamma"
    keep = core.LogCompressor(core.LogCompressorConfig(min_lines_for_ccr=0)).compress(few)
    assert (keep.compressed, keep.compression_ratio) == (few, 1.0)
    assert keep.ccr_skip_reason == "compression ratio too high" and keep.cache_key is None

    loose = core.LogCompressorConfig(min_lines_for_ccr=0, min_compression_ratio_for_ccr=1.5)
    r = core.LogCompressor(loose).compress(few)
    assert r.compressed == few + marker(3, 3, few) and r.ccr_skip_reason is None


def test_crlf_key_is_of_the_whole_input():
    text = "".join(f"line {i % 7}\r\n" for i in range(60))
    r = core.LogCompressor().compress(text)
    assert r.original_line_count == 61
    assert r.cache_key == key_of(text) and r.original == text


def crlf_log():
    """pytest with a chained exception and a SyntaxError report, a Java trace, cargo "-->"."""
    lines = ["============================= test session starts ==============================",
             "platform linux -- Python 3.12.1, pytest-8.0.0", "collected 40 items", ""]
    lines += [f"tests/test_api.py::test_ok_{i} PASSED [{2 * i:3d}%]" for i in range(30)]
    lines += [
        "tests/test_api.py::test_fetch FAILED [ 80%]",
        "tests/test_api.py::test_parse FAILED [ 90%]",
        "",
        "=================================== FAILURES ===================================",
        "__________________________________ test_fetch __________________________________",
        "Traceback (most recent call last):",
        '  File "/srv/app/client.py", line 41, in fetch',
        "    return self._session.get(url, timeout=5)",
        "TimeoutError: read timed out",
        "",
        "During handling of the above exception, another exception occurred:",
        "",
        "Traceback (most recent call last):",
        '  File "/srv/tests/test_api.py", line 17, in test_fetch',
        '    client.fetch("/items")',
        "FetchError: /items",
        "__________________________________ test_parse __________________________________",
        '  File "/srv/app/parser.py", line 12',
        "    def parse(text) -> dict",
        "                           ^",
        "SyntaxError: invalid syntax",
        "Exception in thread \"main\" java.lang.IllegalStateException: pool closed",
        "\tat com.example.pool.Pool.acquire(Pool.java:118)",
        "\tat com.example.service.Worker.run(Worker.java:52)",
        "\tat java.base/java.lang.Thread.run(Thread.java:833)",
        "   Compiling wisp v0.1.0 (/srv/wisp)",
        "warning: unused variable: `x`",
        "  --> src/lib.rs:10:9",
        "   |",
        "error[E0308]: mismatched types",
        "  --> src/main.rs:4:18",
        "   |",
        "=========================== short test summary info ============================",
        "FAILED tests/test_api.py::test_fetch - FetchError: /items",
        "========================= 2 failed, 38 passed in 1.21s =========================",
    ]
    lines += [f"INFO worker {i % 3} heartbeat" for i in range(20)]
    return "\n".join(lines) + "\n"


def body_of(result):
    if not result.ccr_emitted:
        return result.compressed
    return result.compressed[: result.compressed.rindex("\n[")]


@pytest.mark.parametrize("config", [
    core.LogCompressorConfig(),
    core.LogCompressorConfig(max_stack_traces=10, error_context_lines=0, max_unique_logs=0),
])
def test_crlf_logs_keep_the_same_lines(config):
    text = crlf_log()
    lf = core.LogCompressor(config).compress(text)
    crlf = core.LogCompressor(config).compress(text.replace("\n", "\r\n"))
    assert body_of(crlf).replace("\r", "") == body_of(lf)
    kept = body_of(crlf).split("\n")[:-1]  # the omission line last
    assert kept and all(line.endswith("\r") for line in kept if line)
    for name in RESULT_ATTRIBUTES:
        if name not in ("compressed", "original", "compression_ratio", "cache_key"):
            assert getattr(crlf, name) == getattr(lf, name), name
    assert (lf.stack_traces_seen, crlf.stack_traces_seen) == (5, 5)
    for line in ["TimeoutError: read timed out", "FetchError: /items",
                 "SyntaxError: invalid syntax", "  --> src/main.rs:4:18"]:
        assert line + "\r" in kept


def test_crlf_syntax_error_report():
    lines = ["INFO start", '  File "/srv/app.py", line 12', "    x = = 1", "        ^",
             "SyntaxError: invalid syntax", "INFO done", "exit 1"]
    config = core.LogCompressorConfig(min_lines_for_ccr=0, error_context_lines=0,
                                      max_unique_logs=0)
    for end in ["\n", "\r\n"]:
        text = end.join(lines)
        r = core.LogCompressor(config).compress(text)
        # Each kept line keeps its "\r"; rendering joins them with "\n".
        kept = "".join(line + end[:-1] + "\n" for line in lines[1:5])
        kept += "[3 lines omitted: 2 INFO, 1 OTHER]"
        assert r.compressed == kept + marker(7, 4, text)
        assert (r.stack_traces_seen, r.stack_traces_kept) == (1, 1)


@pytest.mark.parametrize("call, kind, message, note", [
    (lambda c: c.compress("x", "context"), TypeError, None, "while processing 'bias'"),
    (lambda c: c.compress(5), TypeError, "'int' object is not an instance of 'str'",
     "while processing 'content'"),
    (lambda c: c.compress(None), TypeError, "'None' is not an instance of 'str'",
     "while processing 'content'"),
    (lambda c: c.compress("\ud800"), UnicodeEncodeError, None, "while processing 'content'"),
    (lambda c: c.compress("x", 1.0, 2), TypeError,
     "LogCompressor.compress() takes from 1 to 2 positional arguments but 3 were given", None),
    (lambda c: c.compress(), TypeError,
     "LogCompressor.compress() missing 1 required positional argument: 'content'", None),
    (lambda c: c.compress("x", context="y"), TypeError,
     "LogCompressor.compress() got an unexpected keyword argument 'context'", None),
    (lambda c: core.LogCompressor(5), TypeError,
     "'int' object is not an instance of 'LogCompressorConfig'", "while processing 'config'"),
    (lambda c: core.LogCompressor(core.SearchCompressorConfig()), TypeError,
     "'SearchCompressorConfig' object is not an instance of 'LogCompressorConfig'",
     "while processing 'config'"),
    (lambda c: core.LogCompressor(None, None), TypeError,
     "LogCompressor.__new__() takes from 0 to 1 positional arguments but 2 were given", None),
    (lambda c: core.LogCompressorConfig(keep_first_error=0), TypeError,
     "'int' object is not an instance of 'bool'", "while processing 'keep_first_error'"),
    (lambda c: core.LogCompressorConfig(max_errors=-1), OverflowError, None,
     "while processing 'max_errors'"),
    (lambda c: core.LogCompressorConfig(unique_log_threshold=2**64), OverflowError, None,
     "while processing 'unique_log_threshold'"),
])
def test_binding_errors(call, kind, message, note):
    check_error(lambda: call(core.LogCompressor()), kind, message, note)


def test_hostile_input():
    big = 2**64 - 1
    huge = core.LogCompressorConfig(
        max_errors=big, error_context_lines=big, max_stack_traces=big,
        stack_trace_max_lines=big, max_warnings=big, max_total_lines=big, min_lines_for_ccr=big,
        max_unique_logs=big, unique_log_threshold=big)
    assert core.LogCompressor(huge).compress("x\n" * 100).compressed == "x\n" * 100
    analysed = core.LogCompressorConfig(
        max_errors=big, error_context_lines=big, max_stack_traces=big,
        stack_trace_max_lines=big, max_warnings=big, max_total_lines=big, min_lines_for_ccr=0,
        max_unique_logs=big, unique_log_threshold=big, min_compression_ratio_for_ccr=float("nan"))
    for engine in [core.LogCompressor(), core.LogCompressor(analysed)]:
        wide = "ERROR " + "x" * (1 << 20)
        assert engine.compress(wide).original_line_count == 1
        many = "\n".join(["INFO tick", "ERROR at 0x1f /a/b/c", "  at a.B(C.java:1)"] * 333_334)
        r = engine.compress(many)
        assert r.original_line_count == 1_000_002
        assert r.stats["total"] == 1_000_002
        returns = "\r".join(["WARN"] * 1000) + "\n" + "\r\n" * 100
        assert engine.compress(returns).original_line_count == 102
        assert engine.compress("").original == ""
