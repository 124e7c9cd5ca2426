"""The Python surface the four text compressors share, as one table over the classes:
signatures and docs, default constructions, read-only results, the interpreter lock, concurrent
calls, byte lengths, fresh dicts, and keyword and bias values. What is particular to one class
stays in its own test file."""

import re
import sys
import weakref
from dataclasses import dataclass, field
from typing import Callable

import pytest

import test_diff_compressor as diff_tests
import test_log_compressor as log_tests
import test_search_compressor as search_tests
import test_text_crusher as text_tests
import wisp_ctx._core as core
from helpers import check_lock_released, check_read_only, run_threads

NO_DOC = object()  # the doc is None or empty; None: the doc is None


@dataclass
class Row:
    name: str  # the compressor class
    result: str  # its result class
    attributes: list  # the result's attributes, in declared order
    call: Callable  # (compressor, text) -> result, with the row's usual arguments
    signature: str  # of compress
    docs: list  # (object, words the doc holds, NO_DOC or None)
    attribute_docs: dict  # attribute -> words its doc holds; the others have none
    default_reprs: list  # of these classes' objects: the default representation only
    texts: list  # inputs for the comparisons
    big: Callable  # an input that keeps one call busy for a while
    big_check: Callable = lambda r: True
    extra_signatures: dict = field(default_factory=dict)

    @property
    def cls(self):
        return getattr(core, self.name)

    @property
    def config(self):
        return getattr(core, self.name + "Config")

    def fields(self, r):
        return {name: getattr(r, name) for name in self.attributes}


def big_diff():
    return "diff --git a/x b/x\n" + "@@ -1 +1 @@\n-error\n+fixed\n context\n" * 400_000


ROWS = [
    Row(name="DiffCompressor", result="DiffCompressionResult", attributes=diff_tests.FIELDS,
        call=lambda c, t: c.compress(t, "a"),
        signature='($self, content, context="")',
        docs=[(core.DiffCompressor, ["adapter"]), (core.DiffCompressor.compress, ["str"]),
              (core.DiffCompressionResult.compression_ratio, ["1.0"]),
              (core.DiffCompressionResult.tokens_saved_estimate, ["40"]),
              (core.DiffCompressionResult, ["read-only"])],
        attribute_docs={}, default_reprs=["DiffCompressor"],
        texts=[diff_tests.EXAMPLE, "", "diff --git a/x b/x\n" + "@@ -1 +1 @@\n+a\n" * 30],
        big=big_diff,
        big_check=lambda r: (r.hunks_kept, r.hunks_removed) == (10, 400_000 - 10),
        extra_signatures={core.DiffCompressionResult.compression_ratio: "($self)",
                          core.DiffCompressionResult.tokens_saved_estimate: "($self)"}),
    Row(name="SearchCompressor", result="SearchCompressionResult",
        attributes=search_tests.RESULT_ATTRIBUTES,
        call=lambda c, t: c.compress(t, "error compute"),
        signature='($self, content, context="", bias=1.0)',
        docs=[(core.SearchCompressor, NO_DOC), (core.SearchCompressionResult, None),
              (core.SearchCompressor.compress, ["cache_key", "no store"])],
        attribute_docs={"lines_unparsed": ["telemetry"]},
        default_reprs=["SearchCompressionResult", "SearchCompressor", "SearchCompressorConfig"],
        texts=[search_tests.EXAMPLE, search_tests.forty_matches(), "", "x"],
        big=lambda: "\n".join(f"src/m{i % 97}.py:{i}:value = call({i % 991})"
                              for i in range(600_000))),
    Row(name="LogCompressor", result="LogCompressionResult",
        attributes=log_tests.RESULT_ATTRIBUTES,
        call=lambda c, t: c.compress(t),
        signature="($self, content, bias=1.0)",
        docs=[(core.LogCompressor, NO_DOC), (core.LogCompressionResult, None),
              (core.LogCompressor.compress, ["cache_key", "no store"])],
        attribute_docs={},
        default_reprs=["LogCompressionResult", "LogCompressor", "LogCompressorConfig"],
        texts=["", "one line", log_tests.pytest_log(),
               "\r\n".join(f"ERROR {i % 5}" for i in range(70)),
               "\n".join(f"step {i} ok" for i in range(120)) + "\n",
               "\n".join(f"ERROR {i}" for i in range(200))],
        big=lambda: "\n".join(f"INFO worker {i % 997} handled request {i}"
                              for i in range(1_000_000))),
    Row(name="TextCrusher", result="TextCrushResult", attributes=text_tests.ATTRIBUTES,
        call=lambda c, t: c.compress(t, "practice", 1.0),
        signature='($self, content, context="", bias=1.0)',
        docs=[(core.TextCrusher, NO_DOC), (core.TextCrusherConfig, NO_DOC),
              (core.TextCrushResult, None), (core.TextCrusher.compress, ["cache_key", "store"])],
        attribute_docs={},
        default_reprs=["TextCrushResult", "TextCrusher", "TextCrusherConfig"],
        texts=["", "short text", text_tests.prose(20), text_tests.prose(40, "\n\n"),
               "# Title\n\n" + text_tests.prose(30)] + [text_tests.prose(21 + i) for i in range(7)],
        big=lambda: text_tests.prose(200_000)),
]
BY_NAME = {row.name: row for row in ROWS}


def rows(*names):
    return pytest.mark.parametrize("row", [BY_NAME[n] for n in names] if names else ROWS,
                                   ids=lambda row: row.name)


@rows()
def test_signatures_and_docs(row):
    assert row.cls.__text_signature__ == "(config=None)"
    assert row.cls.compress.__text_signature__ == row.signature
    for obj, signature in row.extra_signatures.items():
        assert obj.__text_signature__ == signature
    for obj, words in row.docs:
        if words is NO_DOC:
            assert not obj.__doc__, obj
        elif words is None:
            assert obj.__doc__ is None, obj
        else:
            assert all(w in obj.__doc__ or w in obj.__doc__.lower() for w in words), obj
    result = getattr(core, row.result)
    getters = {n: v for n, v in vars(result).items() if type(v).__name__ == "getset_descriptor"}
    assert list(getters) == row.attributes
    assert {n for n, g in getters.items() if g.__doc__} == set(row.attribute_docs)
    for name, words in row.attribute_docs.items():
        assert all(w in getters[name].__doc__ for w in words)


@rows()
def test_default_constructions_agree(row):
    compressors = [row.cls(), row.cls(None), row.cls(config=None), row.cls(row.config()),
                   row.cls(config=row.config())]
    for text in row.texts:
        results = [row.fields(row.call(c, text)) for c in compressors]
        assert all(r == results[0] for r in results), text[:40]


@rows()
def test_results_are_read_only(row):
    r = row.call(row.cls(), max(row.texts, key=len))
    check_read_only(r, row.attributes)
    # Every read converts anew.
    texts = [n for n in row.attributes if isinstance(getattr(r, n), str) and getattr(r, n)]
    assert "compressed" in texts
    for name in texts:
        assert getattr(r, name) == getattr(r, name) and getattr(r, name) is not getattr(r, name)
    with pytest.raises(TypeError, match="cannot create"):
        getattr(core, row.result)()
    with pytest.raises(AttributeError):
        row.cls().config
    with pytest.raises(TypeError):
        type("Sub", (row.cls,), {})
    for name in row.default_reprs:
        obj = {row.result: r, row.name: row.cls(), row.name + "Config": row.config()}[name]
        assert re.fullmatch(rf"<wisp_ctx\._core\.{name} object at 0x[0-9a-f]+>", repr(obj))


@rows()
def test_lock_is_released_during_compress(row):
    c = row.cls()
    text = row.big()
    r = check_lock_released(lambda: row.call(c, text))
    assert row.big_check(r)


@rows()
def test_concurrent_calls_share_one_compressor(row):
    c = row.cls()
    want = [row.fields(row.call(c, t)) for t in row.texts]
    got = {}

    def work(n):
        got[n] = [row.fields(row.call(c, t)) for t in row.texts for _ in range(5)]

    run_threads(work, 8)
    assert len(got) == 8
    for results in got.values():
        assert results == [w for w in want for _ in range(5)]


@pytest.mark.parametrize("row, text", [
    (BY_NAME["SearchCompressor"],
     "\n".join(f"ünï/☃{i % 3}.txt:{i}:snow ☃ {i % 5}" for i in range(60))),
    (BY_NAME["LogCompressor"],
     "\n".join(["ÉRROR ünïcode ☃ line"] * 40 + ["ERROR ☃ broke"] + ["ok ☃"] * 19)),
], ids=lambda x: getattr(x, "name", ""))
def test_non_ascii_lengths_in_bytes(row, text):
    r = row.cls().compress(text)
    body = r.compressed[: r.compressed.rindex("\n[")]
    assert r.compression_ratio == len(body.encode()) / len(text.encode())


@pytest.mark.parametrize("row, text, attribute, keys", [
    (BY_NAME["SearchCompressor"], search_tests.forty_matches(), "summaries",
     [f"lib/mod{i}.rs" for i in range(4)]),
    (BY_NAME["LogCompressor"], log_tests.pytest_log(), "stats",
     ["errors", "fails", "info", "selected", "total", "warnings"]),
], ids=lambda x: getattr(x, "name", ""))
def test_dicts_are_fresh(row, text, attribute, keys):
    r = row.cls().compress(text)
    a, b = getattr(r, attribute), getattr(r, attribute)
    assert a == b and a is not b
    assert list(a) == keys
    kept = dict(a)
    a[keys[0]] = 99
    a["x"] = "y"
    del b[keys[-1]]
    assert getattr(r, attribute) == kept


# (row, text, context, [(bias, kept count)]): what an unusual bias does to the budget.
# Log: 56 of the 58 lines are distinct and the word-pair curve is straight, so the budget is
# base_k = 0.3 x 58 + 0.7 x 56 = 56.6 -> 56, times the bias, within [10, 100]; the rules
# gather 16 lines, which a budget of 16 or more keeps whole.
# Search: 40 distinct matches on a straight curve give base_k = 0.3 x 40 + 0.7 x 40 = 40,
# times the bias, within [5, 30]; four files of at most 5 kept matches each hold 20 at most.
# The budget of 5 is raised to 6 as its head compresses unlike the whole.
BIAS_CASES = [
    (BY_NAME["LogCompressor"], log_tests.pytest_log(), None, "compressed_line_count",
     [(-1.0, 10), (0.0, 10), (float("nan"), 10), (0.2, 11), (0.25, 14), (float("inf"), 16),
      (True, 16)]),
    (BY_NAME["SearchCompressor"], search_tests.forty_matches(), "compute",
     "compressed_match_count",
     [(-1.0, 6), (0.0, 6), (float("nan"), 6), (0.3, 12), (0.5, 20), (float("inf"), 20),
      (True, 20), (1e308, 20)]),
    (BY_NAME["TextCrusher"], text_tests.prose(20), "x", None, []),
]


@pytest.mark.parametrize("row, text, context, count, biases", BIAS_CASES,
                         ids=lambda x: getattr(x, "name", ""))
def test_keywords_and_bias_values(row, text, context, count, biases):
    c = row.cls(config=row.config())
    head = () if context is None else (context,)
    keywords = {} if context is None else {"context": context}
    base = row.fields(c.compress(text, *head))
    assert row.fields(c.compress(content=text, bias=1.0, **keywords)) == base
    assert row.fields(c.compress(text, *head, 1)) == base  # an int is a float here
    assert row.fields(c.compress(text, *head, 2)) == row.fields(c.compress(text, *head, 2.0))
    assert row.fields(c.compress(content=text, bias=0.5, **keywords)) == row.fields(
        c.compress(text, *head, 0.5))
    for bias, kept in biases:
        r = c.compress(text, *head, bias)
        assert (r.original, getattr(r, count)) == (text, kept), bias


class TextSub(str):
    pass


@rows("SearchCompressor", "LogCompressor", "TextCrusher")
def test_input_texts_are_read_from_the_held_argument(row):
    # The result holds the caller's str in place of a copy of the input: reads still give new
    # plain strs equal to a copy's, the str outlives the caller's reference, and the hold ends
    # with the result.
    c = row.cls()
    for text in row.texts:
        for tail in ("", " \u00fcn\u00ef \u2603"):
            want = row.fields(row.call(c, text + tail))
            arg = TextSub(text + tail)
            alive = weakref.ref(arg)
            r = row.call(c, arg)
            del arg
            assert alive() is not None
            assert row.fields(r) == want, text[:40]
            assert type(r.original) is str and type(r.compressed) is str
            assert len(text + tail) < 2 or r.original is not r.original
            del r
            assert alive() is None
            plain = "".join([text, tail, ".."])  # not a cached one-character str
            count = sys.getrefcount(plain)
            r = row.call(c, plain)
            assert sys.getrefcount(plain) == count + 1
            del r
            assert sys.getrefcount(plain) == count
