"""Hostile input against every Python entry point: a result or a clear exception, never a crash.

Each case runs in a child interpreter, so a crash or an abort shows as a failed test with the
child's output instead of taking the test runner down. The child checks the properties every
entry point promises: texts come back as valid strings, a passthrough returns its input, and
whatever SmartCrusher dropped can be fetched back by its key and equals what was dropped.
"""

import json
import os
import re
import subprocess
import sys

import pytest

import wisp_ctx._core as core

# Exceptions an entry point may raise for an argument of the wrong type or range; anything
# else (RuntimeError included) means an internal failure and fails the case.
CLEAR = (ValueError, TypeError, OverflowError, UnicodeEncodeError)

# What each entry point may refuse among the hostile texts: every one a text that cannot be
# encoded as UTF-8 (a lone surrogate in the text, or in the query of those that take one), and
# the two that take a JSON document a text that is not one, with these message openings.
# Everything else, crush included (it passes non-JSON text through), must give a result.
TAKES_QUERY = {"crush", "smart_crush_content_typed", "crush_array_json", "without_compaction",
               "text", "diff", "search"}
JSON_REFUSALS = {
    "crush_array_json": ("items_json must be JSON: ", "items_json must be a JSON array, got "),
    "compact_document_json_typed": ("doc_json must be JSON: ",),
}


def encodable(s):
    try:
        s.encode()
    except UnicodeEncodeError:
        return False
    return True


def allowed_refusal(label, exc, text, query):
    if type(exc) is UnicodeEncodeError:
        return not encodable(text) or (label in TAKES_QUERY and not encodable(query))
    if type(exc) is ValueError:
        return str(exc).startswith(JSON_REFUSALS.get(label, ()))
    return False

MB = 1 << 20


def nest(opening, closing, depth, inner="1"):
    return opening * depth + inner + closing * depth


def json_in_strings(levels):
    doc = [{"id": 1, "v": "x"}]
    for _ in range(levels):
        doc = [{"id": 1, "payload": json.dumps(doc)}]
    return json.dumps(doc)


def rows(n, **extra):
    return json.dumps([{"id": i, "name": f"n{i % 7}", "v": i * 3 % 11, **extra} for i in range(n)])


# name -> text; built lazily in the child so the parent never holds the large ones.
INPUTS = {
    "empty": lambda: "",
    "white space": lambda: " \t\n \u3000\u00a0\n",
    "cr only": lambda: "\r",
    "many cr": lambda: "\r" * 1000,
    "crlf lines": lambda: "ERROR a\r\n" * 500,
    "nul bytes": lambda: "a\x00b\n\x00\n" * 200,
    "nul in json": lambda: '[{"a": "x\\u0000y"}, {"a": "\\u0000"}]',
    "raw nul in json": lambda: '["a\x00b"]',
    "arrays at depth budget": lambda: nest("[", "]", 127),
    "arrays past depth budget": lambda: nest("[", "]", 129),
    "arrays very deep": lambda: nest("[", "]", 200_000),
    "objects at depth budget": lambda: nest('{"a":', "}", 127),
    "objects past depth budget": lambda: nest('{"a":', "}", 129),
    "objects very deep": lambda: nest('{"a":', "}", 200_000),
    "unclosed deep": lambda: "[" * 300_000,
    "rows nested deep": lambda: nest('{"a":', "}", 120, rows(40)),
    "json in strings": lambda: json_in_strings(12),
    "one 4 MB line": lambda: "word " * (4 * MB // 5),
    "one 4 MB json string": lambda: json.dumps(["x" * (4 * MB)]),
    "one 4 MB digit run": lambda: "[" + "9" * (4 * MB) + "]",
    "1M tiny lines": lambda: "x\n" * 1_000_000,
    "200k empty lines": lambda: "\n" * 200_000,
    "lone surrogate": lambda: "ERROR a\ud800b\n" * 50,
    "lone surrogate escapes": lambda: '["\\ud800", "\\udfff\\ud800", {"\\udc00": 1}]',
    "surrogate pair escapes": lambda: '["\\ud83d\\ude00"]',
    "invalid numbers": lambda: "[01, 1., -, .5, 1e, +1, NaN, Infinity, -Infinity]",
    "one invalid number": lambda: "[1.]",
    "nan literal rows": lambda: "[" + ",".join('{"v": NaN}' for _ in range(30)) + "]",
    "huge numbers": lambda: "[1e999, -1e999, -0, 123456789012345678901234567890, 1e-999, -0.0]",
    "huge number rows": lambda: json.dumps(
        [{"id": i, "v": 0} for i in range(40)]).replace('"v": 0', '"v": 1e999', 20),
    "mixed huge rows": lambda: "[" + ",".join(
        '{"id": %d, "v": %s}' % (i, ["1e999", "-1e999", "-0", "123456789012345678901234567890",
                                     "1e-999", "5"][i % 6]) for i in range(60)) + "]",
    "huge number array": lambda: "[" + ",".join(
        ["1e999", "-1e999", "123456789012345678901234567890", "-0", "2"] * 20) + "]",
    "repeated keys": lambda: '{"a": 1, "a": 2, "a": {"a": [1, 1, 1]}}',
    "repeated keys rows": lambda: "[" + ",".join(
        '{"k": %d, "k": "x", "v": %d}' % (i, i) for i in range(40)) + "]",
    "100k distinct keys": lambda: json.dumps({f"k{i}": i for i in range(100_000)}),
    "rows of distinct keys": lambda: json.dumps([{f"k{i}": i} for i in range(20_000)]),
    "unicode edges": lambda: json.dumps([{"s": s, "i": i} for i, s in enumerate(
        ["\ufeff", "\u2028\u2029", "\U0010ffff", "e\u0301", "\u0130", "\u00df", "\u200d",
         "\u202e", "\ufffd", "\U0001f600" * 3, "\u0345", "\u1e9e", "\ufb00", "\ufffe\uffff"] * 4)],
        ensure_ascii=False),
    "unicode edge text": lambda: ("\ufeff\u0130\u00df \u2028 \U0010ffff e\u0301 \u202e \ufb00. "
                                  "ERROR \u0130stanbul\n") * 400,
    "diff like": lambda: "--- a\n+++ b\n@@ -1,99999999999999999999 +1 @@\n-x\n+y\n" * 200,
    "hunk header only": lambda: "--- a\n+++ b\n@@ -18446744073709551615,18446744073709551615 "
                                "+18446744073709551615,18446744073709551615 @@\n" + "-x\n" * 300,
    "search like": lambda: "".join(f"src/f{i % 50}.py:{i}:ERROR x{i}\n" for i in range(5000)),
    "search odd separators": lambda: "a:1-b\n-:-:-\n::::\n1:1:1\n" * 500,
    # More payloads than a crusher's store holds (1000): none may be evicted by its own call.
    "long strings past the store": lambda: json.dumps(
        [{"id": i, "text": f"{i:05d} " + "x" * 300} for i in range(1200)]),
    "arrays past the store": lambda: json.dumps(
        {f"k{j}": [f"s{j}_{i}" for i in range(40)] for j in range(1100)}),
    "log like": lambda: "".join(
        f"2024-01-01 ERROR boom {i}\n  at f{i}\nTraceback (most recent call last):\n"
        for i in range(3000)),
}

QUERY_HEAVY = "a-a-a-" * (100_000 // 6)


def run_inputs(names, query, bias, configs=None):
    """Runs every entry point on each named input, with the given configuration keywords per
    class; raises AssertionError listing every broken promise."""
    configs = configs or {}

    def build(name):
        cls = getattr(core, name)
        kwargs = configs.get(name)
        return cls(getattr(core, name + "Config")(**kwargs)) if kwargs else cls()

    crusher, text_crusher, log, diff = (build(n) for n in (
        "SmartCrusher", "TextCrusher", "LogCompressor", "DiffCompressor"))
    search = build("SearchCompressor")
    lean = core.SmartCrusher.without_compaction(crusher_config(configs))
    failures = []
    for name in names:
        print("input:", name, file=sys.stderr, flush=True)  # names the case if the child dies
        text = INPUTS[name]()

        def attempt(label, call, check):
            try:
                result = call()
            except Exception as exc:
                if not (allowed_refusal(label, exc, text, query)
                        or documented_failure(exc, configs)):
                    failures.append(f"{name}: {label}: {type(exc).__name__}: {exc}")
                return
            try:
                check(result)
            except AssertionError as exc:
                failures.append(f"{name}: {label}: {exc}")

        attempt("crush", lambda: crusher.crush(text, query, bias),
                lambda r: check_crush(crusher, text, r.compressed, r.was_modified,
                                      r.dropped_refs))
        attempt("smart_crush_content_typed",
                lambda: crusher.smart_crush_content_typed(text, query, bias),
                lambda r: check_crush(crusher, text, r[0], r[1], r[3]))
        attempt("crush_array_json", lambda: crusher.crush_array_json(text, query, bias),
                lambda r: check_array(crusher, text, r))
        attempt("compact_document_json_typed", lambda: crusher.compact_document_json_typed(text),
                lambda r: check_document(crusher, text, r))
        attempt("without_compaction", lambda: lean.crush(text, query, bias),
                lambda r: check_crush(lean, text, r.compressed, r.was_modified, r.dropped_refs))
        attempt("text", lambda: text_crusher.compress(text, query, bias),
                lambda r: check_text(text, r))
        attempt("log", lambda: log.compress(text, bias), lambda r: check_plain(text, r))
        attempt("diff", lambda: diff.compress(text, query), lambda r: check_plain(text, r))
        attempt("search", lambda: search.compress(text, query, bias),
                lambda r: check_plain(text, r))
        attempt("detect_content_type", lambda: core.detect_content_type(text),
                lambda r: check_in(r.content_type, ("diff", "text")))
        attempt("score_line", lambda: core.score_line(text), lambda r: None)
        attempt("content_has_error_indicators", lambda: core.content_has_error_indicators(text),
                lambda r: check_in(r, (True, False)))
        attempt("ccr_get", lambda: crusher.ccr_get(text), lambda r: None)
    if failures:
        raise AssertionError("\n".join(failures))


def crusher_config(configs):
    kwargs = configs.get("SmartCrusher")
    return core.SmartCrusherConfig(**kwargs) if kwargs else None


def documented_failure(exc, configs):
    # A shingle size of 0 is accepted by the config and refused by the near-duplicate test.
    return (isinstance(exc, RuntimeError) and "window size must be non-zero" in str(exc)
            and configs.get("TextCrusher", {}).get("shingle_size") == 0)


def check_in(value, allowed):
    assert value in allowed, value


def valid(s):
    assert isinstance(s, str)
    s.encode("utf-8")  # raises on a lone surrogate


def exact(text):
    """Parsed form that keeps number texts, for comparing JSON exactly; a repeated key keeps
    its last value at its first place, as Python reads it."""
    return json.loads(text, parse_float=str, parse_int=str, parse_constant=str,
                      object_pairs_hook=lambda pairs: ("obj", list(dict(pairs).items())))


def sub_values(value, out):
    """Every array and string anywhere in a parsed value, as canonical JSON text."""
    if isinstance(value, list):
        out.add(json.dumps(value))
        for v in value:
            sub_values(v, out)
    elif isinstance(value, tuple):
        for _, v in value[1]:
            sub_values(v, out)
    elif isinstance(value, str):
        out.add(json.dumps(value))
    return out


def check_refs(crusher, text, refs):
    if not refs:
        return
    originals = sub_values(exact(text), set())
    for ref in refs:
        payload = crusher.ccr_get(ref.hash)
        assert payload is not None, f"{ref!r} not in the store"
        if ref.kind_tag == "row_drop":
            dropped = exact(payload)
            assert isinstance(dropped, list) and json.dumps(dropped) in originals, \
                f"{ref!r}: stored rows are not an array of the input"
        else:
            # The payload may also be the table text of a nested array, so only its size is
            # checked against the input.
            assert len(payload.encode()) == ref.byte_size


def check_crush(crusher, text, compressed, modified, refs):
    valid(compressed)
    if not modified:
        assert compressed == text, "unmodified output differs from the input"
    check_refs(crusher, text, refs)


def check_array(crusher, text, r):
    valid(r["items"])
    exact(r["items"])
    check_refs(crusher, text, r["dropped_refs"])


def check_document(crusher, text, r):
    valid(r[0])
    exact(r[0])
    check_refs(crusher, text, r[1])


def check_text(text, r):
    valid(r.compressed)
    assert r.original == text
    if r.passthrough_reason is not None:
        assert r.compressed == text, "passthrough changed the text"
    assert r.cache_key is None or len(r.cache_key) == 24


def check_plain(text, r):
    valid(r.compressed)
    assert getattr(r, "original", text) == text
    assert r.cache_key is None or len(r.cache_key) == 24


def run_child(function, *args):
    """Runs `function` of this module in a child interpreter; arguments go through JSON."""
    here = os.path.dirname(os.path.abspath(__file__))
    code = (f"import sys, json; sys.path.insert(0, {here!r}); import test_hostile_inputs as t; "
            f"t.{function}(*json.loads(sys.stdin.read()))")
    proc = subprocess.run([sys.executable, "-c", code], input=json.dumps(args),
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, f"exit {proc.returncode}\n{proc.stderr[-4000:]}"


def test_calls_shipping_more_than_the_store_holds_change_nothing():
    crusher = core.SmartCrusher()
    rows = [{"id": i, "text": f"{i:05d} " + "x" * 300} for i in range(1200)]
    content = json.dumps(rows)
    r = crusher.crush(content)
    assert (r.compressed, r.was_modified, r.strategy, r.dropped_refs) == (
        content, False, "passthrough", [])
    assert crusher.smart_crush_content_typed(content) == (content, False, "", [])
    out = crusher.crush_array_json(content)
    assert json.loads(out["items"]) == rows and out["dropped_refs"] == []
    assert out["strategy_info"] == "none:store_capacity"
    text, refs = crusher.compact_document_json_typed(content)
    assert json.loads(text) == rows and refs == []
    assert crusher.ccr_len() == 0  # nothing was put
    # Below the capacity every payload is shipped and held.
    r = crusher.crush(json.dumps(rows[:900]))
    assert r.was_modified and len(r.dropped_refs) == 900
    assert all(crusher.ccr_get(ref.hash) for ref in r.dropped_refs)


def batches(names, size):
    names = list(names)
    return [names[i:i + size] for i in range(0, len(names), size)]


@pytest.mark.parametrize("names", batches(INPUTS, 6), ids=lambda names: names[0])
def test_hostile_inputs(names):
    run_child("run_inputs", names, "ERROR id", 1.0)


QUERY_INPUTS = ["rows nested deep", "search like", "log like", "unicode edge text"]


@pytest.mark.parametrize("query, bias", [
    (QUERY_HEAVY, 1.0), ("\ud800", 1.0), ("", float("nan")), ("", float("inf")),
    ("", float("-inf")), ("", -1.0), ("", 0.0), ("", 1e308), ("\x00", 5e-324),
], ids=["100 KB query", "lone surrogate", "nan", "inf", "-inf", "-1", "0", "1e308", "tiny"])
def test_hostile_query_and_bias(query, bias):
    run_child("run_inputs", QUERY_INPUTS, query, bias)


COMPRESSORS = ["SmartCrusher", "TextCrusher", "LogCompressor", "DiffCompressor",
               "SearchCompressor"]
COUNT_EDGES = [0, 1, 2**64 - 1]
FLOAT_EDGES = [float("nan"), float("inf"), float("-inf"), -1.0, 0.0, 1e308]


def numeric_fields(class_name):
    """(keyword, edge values) for every count and float keyword of a configuration class."""
    signature = getattr(core, class_name + "Config").__text_signature__
    fields = []
    for keyword, default in re.findall(r"(\w+)=([^,()]+)", signature):
        if re.fullmatch(r"\d+", default):
            fields.append((keyword, COUNT_EDGES))
        elif re.fullmatch(r"\d*\.\d+", default):
            fields.append((keyword, FLOAT_EDGES))
    return fields


def run_config_edges(class_name):
    for keyword, values in numeric_fields(class_name):
        for value in values:
            run_inputs(QUERY_INPUTS + ["diff like"], "ERROR", 1.0, {class_name: {keyword: value}})


@pytest.mark.parametrize("class_name", COMPRESSORS)
def test_configuration_edges(class_name):
    assert numeric_fields(class_name)
    run_child("run_config_edges", class_name)


class Index:
    """An object converted through __index__ (or raising from it)."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        if isinstance(self.value, Exception):
            raise self.value
        return self.value


class Float:
    """An object converted through __float__ (or raising from it)."""

    def __init__(self, value):
        self.value = value

    def __float__(self):
        if isinstance(self.value, Exception):
            raise self.value
        return self.value


class LenFails(list):
    def __len__(self):
        raise ArithmeticError("no length")


class IterFails(list):
    def __iter__(self):
        yield "a"
        raise LookupError("stops")


class Shrinks(list):
    def __iter__(self):
        self.clear()
        return super().__iter__()


class Text(str):
    pass


ODD_ARGUMENTS = [
    None, True, 3.5, 2**200, -2**200, float("nan"), 1e400, "text", Text("sub"), "\ud800",
    b"bytes", bytearray(b"x"), memoryview(b"x"), [], ("a", "b"), ["\ud800"], {"a": 1}, object(),
    Index(5), Index(2**64), Index(-1), Index(ValueError("index")), Float(1.5), Float("x"),
    Float(ValueError("float")), LenFails(["a"]), IterFails(["a"]), Shrinks(["a"]),
]


def parameters():
    """(label, one-argument callable) for every parameter of every entry point."""
    for name in COMPRESSORS:
        config = getattr(core, name + "Config")
        for keyword in re.findall(r"(\w+)=", config.__text_signature__):
            yield f"{name}Config({keyword})", lambda v, c=config, k=keyword: c(**{k: v})
        yield f"{name}(config)", lambda v, c=getattr(core, name): c(v)
        compressor = getattr(core, name)()
        if name != "SmartCrusher":
            count = len(re.findall(r"\w+(?==|,|\))", compressor.compress.__text_signature__))
            for i in range(count - 1):  # the text signature lists $self first
                yield f"{name}.compress[{i}]", \
                    lambda v, c=compressor, i=i: c.compress(*(["x"] * i + [v]))
    crusher = core.SmartCrusher()
    yield "with_compaction_format(format_name)", \
        lambda v: core.SmartCrusher.with_compaction_format(None, v)
    for method in ("crush", "smart_crush_content_typed", "crush_array_json"):
        for i in range(3):
            yield f"{method}[{i}]", \
                lambda v, m=getattr(crusher, method), i=i: m(*(["[1]", ""][:i] + [v]))
    yield "compact_document_json_typed", crusher.compact_document_json_typed
    yield "ccr_get", crusher.ccr_get
    yield "detect_content_type", core.detect_content_type
    yield "score_line(line)", core.score_line
    yield "score_line(context)", lambda v: core.score_line("x", v)
    yield "content_has_error_indicators", core.content_has_error_indicators


def run_odd_arguments():
    import warnings
    warnings.simplefilter("ignore")
    passed_on = (LookupError, ValueError)  # raised by the argument objects themselves
    failures = []
    for label, call in parameters():
        for value in ODD_ARGUMENTS:
            try:
                call(value)
            except CLEAR + passed_on:
                pass
            except BaseException as exc:
                failures.append(f"{label} given {type(value).__name__}: {exc!r}")
    if failures:
        raise AssertionError("\n".join(failures))


def test_odd_arguments_get_clear_exceptions():
    run_child("run_odd_arguments")
