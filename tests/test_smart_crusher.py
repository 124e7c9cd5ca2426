"""SmartCrusher, CrushResult and DroppedRef: the Python surface of the smart crusher."""

import base64
import decimal
import json
import math
import random
import sys
import weakref

import pytest

import wisp_ctx._core as core
from helpers import run_threads

SmartCrusher = core.SmartCrusher
SmartCrusherConfig = core.SmartCrusherConfig


def strings(n, prefix="s"):
    return [f"{prefix}{100 + i}" for i in range(n)]


def budget_three():
    return SmartCrusherConfig(max_items_after_crush=3)


def blob(n=300):
    return base64.b64encode(bytes((i * 37 + 11) % 256 for i in range(n)))[:n].decode()


def test_not_json_is_passed_through():
    crusher = SmartCrusher()
    r = crusher.crush("not json")
    assert (r.compressed, r.original, r.was_modified, r.strategy) == (
        "not json", "not json", False, "passthrough")
    assert r.dropped_refs == [] and r.ccr_hashes == []
    assert crusher.smart_crush_content_typed("not json") == ("not json", False, "", [])


class TextSub(str):
    pass


def test_original_is_read_from_the_held_argument():
    # The result holds the caller's str in place of a copy of the content: reads give new plain
    # strs equal to it, the str outlives the caller's reference, and the hold ends with the
    # result.
    crusher = SmartCrusher()
    rows = json.dumps([{"id": i, "name": f"n{i % 3}"} for i in range(40)])
    for text in ["", "not json", "[1, 2]", rows, rows.replace("n1", "\u00fcn\u2603")]:
        for tail in ("", " ", "\u00e9"):
            want = crusher.crush(text + tail, "n1")
            arg = TextSub(text + tail)
            alive = weakref.ref(arg)
            r = crusher.crush(arg, "n1")
            del arg
            assert alive() is not None
            assert r.original == text + tail
            assert type(r.original) is str
            assert len(text + tail) < 2 or r.original is not r.original
            assert (r.compressed, r.strategy) == (want.compressed, want.strategy)
            del r
            assert alive() is None
            plain = "".join([text, tail, ".."])  # not a cached one-character str
            count = sys.getrefcount(plain)
            r = crusher.crush(plain)
            assert sys.getrefcount(plain) == count + 1
            del r
            assert sys.getrefcount(plain) == count


def test_respacing_counts_as_modified():
    crusher = SmartCrusher()
    r = crusher.crush("[1, 2, 3]")
    assert (r.compressed, r.was_modified, r.strategy) == ("[1,2,3]", True, "passthrough")
    assert crusher.crush("  [1,2,3] ").was_modified is False


def test_row_drops_are_recoverable_by_key():
    crusher = SmartCrusher(budget_three())
    items = strings(20)
    content = json.dumps(items)
    r = crusher.crush(content, "", 1.0)
    assert r.strategy == "string:adaptive(20->3)(20->3)"
    assert len(r.ccr_hashes) == 1
    key = r.ccr_hashes[0]
    out = json.loads(r.compressed)
    assert out[:3] == ["s100", "s109", "s119"]
    assert out[3] == {"_ccr_dropped": f"<<ccr:{key} 17_rows_offloaded>>"}
    # The store holds the compact text of the whole original array.
    assert crusher.ccr_get(key) == json.dumps(items, separators=(",", ":"))
    assert crusher.ccr_len() == 1
    assert crusher.ccr_get("0" * 24) is None
    (ref,) = r.dropped_refs
    assert (ref.kind_tag, ref.hash, ref.opaque_kind, ref.byte_size) == ("row_drop", key, None, None)
    assert repr(ref) == f"DroppedRef(kind_tag='row_drop', hash='{key}')"
    # Lists are fresh on every read.
    assert r.dropped_refs is not r.dropped_refs
    assert r.ccr_hashes is not r.ccr_hashes
    # Two crushers never share a store.
    assert SmartCrusher(budget_three()).ccr_get(key) is None
    assert SmartCrusher().ccr_len() == 0


@pytest.mark.parametrize("items, strategy", [
    ([float(i) for i in range(20)], "number:passthrough(20->20)"),
    (list(range(8)) + ["x"], "mixed:passthrough(9->9)"),
])
def test_scalar_and_mixed_arrays_never_grow(items, strategy):
    crusher = SmartCrusher()
    content = json.dumps(items, separators=(",", ":"))
    r = crusher.crush(content)
    assert (r.compressed, r.strategy, r.was_modified) == (content, strategy, False)
    assert r.dropped_refs == [] and crusher.ccr_len() == 0


def test_crushed_arrays_are_shorter_or_untouched():
    # Random arrays of numbers, strings and mixed values around the size where the marker
    # stops paying for itself: a shipped crush is strictly shorter, any other leaves the array.
    rng = random.Random(14)
    values = [lambda: rng.randint(0, 10 ** rng.randint(0, 6)), lambda: "s" * rng.randint(0, 9),
              lambda: None, lambda: rng.random() < 0.5, lambda: rng.uniform(-1, 1)]
    shipped = untouched = 0
    for config in [SmartCrusherConfig(), budget_three()]:
        crusher = SmartCrusher(config)
        for _ in range(300):
            kinds = rng.sample(values, rng.randint(1, 3))
            items = [rng.choice(kinds)() for _ in range(rng.randint(9, 40))]
            content = json.dumps(items, separators=(",", ":"))
            before = crusher.ccr_len()
            r = crusher.crush(content)
            if r.dropped_refs:
                shipped += 1
                assert len(r.compressed) < len(content), content
                assert crusher.ccr_get(r.ccr_hashes[0]) == content
            else:
                untouched += 1
                assert r.compressed == content and crusher.ccr_len() == before, content
                n = len(items)
                assert r.strategy == "passthrough" or r.strategy.endswith(f"({n}->{n})"), (
                    r.strategy)
    assert shipped > 50 and untouched > 50


def test_typed_walk_reports_refs_in_emission_order():
    crusher = SmartCrusher(budget_three())
    payload = blob()
    doc = {"a": payload, "list": strings(20), "b": "x" * 400}
    compressed, modified, strategy, refs = crusher.smart_crush_content_typed(json.dumps(doc))
    assert modified is True
    assert strategy == "string_ccr:base64,string:adaptive(20->3)(20->3),string_ccr:string"
    assert [r.kind_tag for r in refs] == ["opaque", "row_drop", "opaque"]
    assert (refs[0].opaque_kind, refs[0].byte_size) == ("base64", 300)
    assert repr(refs[2]) == (
        f"DroppedRef(kind_tag='opaque', hash='{refs[2].hash}', opaque_kind='string', "
        "byte_size=400)")
    assert crusher.ccr_get(refs[0].hash) == payload
    assert crusher.ccr_get(refs[2].hash) == "x" * 400
    assert json.loads(compressed)["a"] == f"<<ccr:{refs[0].hash},base64,300B>>"
    # crush reports the row drops only in ccr_hashes.
    assert crusher.crush(json.dumps(doc)).ccr_hashes == [refs[1].hash]


def test_crush_result_repr():
    crusher = SmartCrusher(budget_three())
    r = crusher.crush(json.dumps(["a\"b"] * 3, separators=(",", ":")))
    assert repr(r) == (
        f'CrushResult(compressed=<{len(r.compressed.encode())} chars>, was_modified=false, '
        'strategy="passthrough", dropped_refs=0)')
    r = crusher.crush(json.dumps(strings(20, "é")))
    assert repr(r) == (
        f"CrushResult(compressed=<{len(r.compressed.encode())} chars>, was_modified=true, "
        f'strategy="{r.strategy}", dropped_refs=1)')


def test_lossless_only_keeps_opaque_strings():
    doc = json.dumps({"data": blob()}, separators=(",", ":"))
    r = SmartCrusher(SmartCrusherConfig(lossless_only=True)).crush(doc)
    assert (r.compressed, r.strategy, r.was_modified) == (doc, "passthrough", False)


def test_crush_array_json_dict():
    crusher = SmartCrusher()
    d = crusher.crush_array_json("[1, 2]")
    assert list(d) == ["items", "ccr_hash", "dropped_summary", "strategy_info", "compacted",
                       "compaction_kind", "dropped_refs"]
    assert d["items"] == "[1,2]"
    assert d["ccr_hash"] is None and d["compacted"] is None and d["compaction_kind"] is None
    assert d["dropped_summary"] == "" and d["dropped_refs"] == []
    assert d["strategy_info"] == "none:adaptive_at_limit"


def test_one_call_never_evicts_what_it_cannot_keep():
    # Lossless-first, so that the table of 1,001 opaque cells below is the route taken.
    crusher = SmartCrusher(SmartCrusherConfig(max_items_after_crush=3,
                                              routing_policy="lossless-first"))
    earlier = crusher.crush(json.dumps(strings(20)))
    key = earlier.ccr_hashes[0]
    payload = crusher.ccr_get(key)
    assert payload is not None and crusher.ccr_len() == 1
    # 1,001 opaque strings: more payloads than the store keeps (1,000), so none is put.
    document = json.dumps({f"k{i}": blob() + f"{i:04d}" for i in range(1001)})
    r = crusher.crush(document)
    assert (r.compressed, r.strategy, r.was_modified, r.dropped_refs) == (
        document, "passthrough", False, [])
    assert crusher.ccr_get(key) == payload and crusher.ccr_len() == 1
    assert crusher.smart_crush_content_typed(document) == (document, False, "", [])
    assert crusher.compact_document_json_typed(document) == (
        json.dumps(json.loads(document), separators=(",", ":")), [])
    rows = json.dumps([{"id": i, "data": blob() + f"{i:04d}"} for i in range(1001)])
    d = crusher.crush_array_json(rows)
    assert d["strategy_info"] == "none:store_capacity"
    assert json.loads(d["items"]) == json.loads(rows) and d["dropped_refs"] == []
    assert d["compacted"] is None and d["ccr_hash"] is None and d["dropped_summary"] == ""
    assert crusher.ccr_get(key) == payload and crusher.ccr_len() == 1


@pytest.mark.parametrize("text, message", [
    ("{}", "items_json must be a JSON array, got object"),
    ("null", "items_json must be a JSON array, got null"),
    ('"[1]"', "items_json must be a JSON array, got string"),
    ("3", "items_json must be a JSON array, got number"),
    ("true", "items_json must be a JSON array, got bool"),
])
def test_crush_array_json_refuses_non_arrays(text, message):
    with pytest.raises(ValueError) as e:
        SmartCrusher().crush_array_json(text)
    assert str(e.value) == message


@pytest.mark.parametrize("text", ["", "[1,", "[1] [2]", "[NaN]"])
def test_crush_array_json_refuses_bad_json(text):
    crusher = SmartCrusher()
    with pytest.raises(ValueError, match=r"^items_json must be JSON: "):
        crusher.crush_array_json(text)
    with pytest.raises(ValueError, match=r"^doc_json must be JSON: "):
        crusher.compact_document_json_typed(text)
    assert crusher.ccr_len() == 0


def test_compact_document_uses_the_crusher_store():
    payload = blob(400)
    for crusher in [SmartCrusher(), SmartCrusher.without_compaction(),
                    SmartCrusher(SmartCrusherConfig(lossless_only=True))]:
        text, refs = crusher.compact_document_json_typed(f'{{"x": "{payload}", "n": 1.50}}')
        (ref,) = refs
        assert text == f'{{"x":"<<ccr:{ref.hash},base64,400B>>","n":1.50}}'
        assert crusher.ccr_get(ref.hash) == payload


def test_static_constructors():
    for name in ["json", "markdown-kv", "csv-schema"]:
        assert type(SmartCrusher.with_compaction_format(None, name)) is SmartCrusher
        assert type(SmartCrusher().with_compaction_format(format_name=name)) is SmartCrusher
    for name in ["JSON", "markdown_kv", "", 'a"b\n']:
        with pytest.raises(ValueError) as e:
            SmartCrusher.with_compaction_format(format_name=name)
        quoted = json.dumps(name)
        assert str(e.value) == (
            f"unknown compaction format {quoted}; expected one of: csv-schema, json, markdown-kv")
    crusher = SmartCrusher.without_compaction(budget_three())
    assert type(crusher) is SmartCrusher
    assert crusher.crush(json.dumps(strings(20))).ccr_hashes != []


def test_argument_errors():
    crusher = SmartCrusher()
    with pytest.raises(TypeError, match=r"^SmartCrusher.crush\(\) missing 1 required positional "
                                        r"argument: 'content'$"):
        crusher.crush()
    with pytest.raises(TypeError, match=r"takes from 1 to 3 positional arguments but 4 were"):
        crusher.crush("[]", "", 1.0, 2)
    with pytest.raises(TypeError, match=r"^SmartCrusher.ccr_get\(\) takes 1 positional "
                                        r"arguments but 2 were given$"):
        crusher.ccr_get("a", "b")
    with pytest.raises(TypeError, match="got multiple values for argument 'content'"):
        crusher.crush("[]", content="[]")
    with pytest.raises(TypeError) as e:
        crusher.crush(5)
    assert str(e.value) == "'int' object is not an instance of 'str'"
    assert e.value.__notes__ == ["while processing 'content'"]
    with pytest.raises(TypeError) as e:
        crusher.crush("[]", bias="x")
    assert e.value.__notes__ == ["while processing 'bias'"]
    assert crusher.crush("[]", bias=-1.0).compressed == "[]"
    with pytest.raises(TypeError) as e:
        SmartCrusher(config=object())
    assert "SmartCrusherConfig" in str(e.value)
    assert e.value.__notes__ == ["while processing 'config'"]
    with pytest.raises(TypeError):
        crusher.ccr_len(1)


def test_results_cannot_be_created_or_changed():
    r = SmartCrusher().crush("[]")
    for attr in ["compressed", "original", "was_modified", "strategy", "ccr_hashes",
                 "dropped_refs"]:
        with pytest.raises(AttributeError):
            setattr(r, attr, None)
    with pytest.raises(TypeError):
        core.CrushResult()
    with pytest.raises(TypeError):
        core.DroppedRef()


def test_lone_surrogate_is_refused():
    with pytest.raises(UnicodeEncodeError):
        SmartCrusher().crush('["\ud800"]')


def test_deep_and_huge_inputs():
    crusher = SmartCrusher()
    deep = "[" * 128 + "1" + "]" * 128
    assert crusher.crush(deep).compressed == deep
    too_deep = "[" * 129 + "]" * 129
    assert crusher.crush(too_deep).compressed == too_deep
    big = json.dumps([f"line {100000 + i}" for i in range(200000)])
    r = crusher.crush(big)
    assert len(r.compressed) < 2000
    assert crusher.ccr_get(r.ccr_hashes[0]) == big.replace(", ", ",")


def test_concurrent_crushes_share_one_crusher():
    crusher = SmartCrusher(budget_three())
    contents = [json.dumps(strings(20, f"t{t}-")) for t in range(8)]
    results = [None] * len(contents)

    def work(i):
        for _ in range(20):
            results[i] = crusher.crush(contents[i])

    run_threads(work, len(contents))
    for content, r in zip(contents, results):
        assert crusher.ccr_get(r.ccr_hashes[0]) == content.replace(", ", ",")
    assert crusher.ccr_len() == len(contents)


def four_significant(x):
    """The summary figure text, from Python's own correctly rounded formatting: fixed notation
    for a decimal exponent (taken before rounding) from -4 to 3, else scientific."""
    if math.isnan(x):
        return "nan"
    if math.isinf(x):
        return "inf" if x > 0 else "-inf"
    if x == 0:
        return "0"
    e = math.floor(math.log10(abs(x)))
    if -4 <= e <= 3:
        s = f"{x:.{3 - e}f}"
        return s.rstrip("0").rstrip(".") if "." in s else s
    mantissa, exponent = f"{x:.3e}".split("e")
    if "." in mantissa:
        mantissa = mantissa.rstrip("0").rstrip(".")
    exp = int(exponent)
    return f"{mantissa}e{'+' if exp >= 0 else '-'}{abs(exp):02}"


def plain(x):
    if x == int(x) and abs(x) < 1e16:
        return str(int(x))
    return format(decimal.Decimal(repr(x)), "f")


def number_summary(texts, threshold=2.0):
    """The figures of the number crusher's strategy text, computed in Python."""
    values = [float(t) for t in texts]
    finite = [v for v in values if math.isfinite(v)]
    m = len(finite)
    total = 0.0
    for v in finite:  # in input order; sum() would compensate
        total += v
    raw_mean = total / m
    mean = raw_mean if math.isfinite(raw_mean) else 0.0
    ordered = sorted(finite)
    median = ordered[m // 2] if m % 2 else (ordered[m // 2 - 1] + ordered[m // 2]) * 0.5
    dev = 0.0
    if m >= 2 and math.isfinite(raw_mean):
        sq = 0.0
        for v in finite:
            sq += (v - raw_mean) * (v - raw_mean)
        var = sq / (m - 1)
        dev = math.sqrt(var) if math.isfinite(var) else 0.0

    def pct(q):
        if m == 1:
            return ordered[0]
        p = (m - 1) * q
        lo = math.floor(p)
        hi = min(lo + 1, m - 1)
        f = p - lo
        return ordered[hi] * f + ordered[lo] * (1 - f)

    text = (f"min={plain(min(finite))},max={plain(max(finite))},mean={four_significant(mean)},"
            f"median={four_significant(median)},stddev={four_significant(dev)},"
            f"p25={four_significant(pct(0.25))},p75={four_significant(pct(0.75))}")
    outliers = sum(1 for v in values if math.isfinite(v) and dev > 0
                   and abs(v - mean) > threshold * dev)
    if outliers:
        text += f",outliers={outliers}"
    return text


def random_number_texts(rng, n):
    forms = [
        lambda: str(rng.randint(-1000, 1000)),
        lambda: repr(rng.uniform(-1e6, 1e6)),
        lambda: repr(rng.gauss(0, 1) * 10 ** rng.randint(-12, 12)),
        lambda: f"{rng.randint(1, 9)}.{rng.randint(0, 999):03}E{rng.choice('+-')}{rng.randint(0, 30)}",
        lambda: "-0",
        lambda: "1e400",
        lambda: "0." + "0" * rng.randint(0, 8) + str(rng.randint(1, 10 ** 18)),
    ]
    return [rng.choice(forms)() for _ in range(n)]


def test_number_figures_match_python():
    rng = random.Random(5)
    # No change points: the figures alone are compared.
    crusher = SmartCrusher(SmartCrusherConfig(preserve_change_points=False))
    checked = 0
    for _ in range(60):
        texts = random_number_texts(rng, rng.randint(9, 120))
        if not any(math.isfinite(float(t)) for t in texts):
            continue
        content = "[" + ",".join(texts) + "]"
        r = crusher.crush(content)
        if r.strategy == f"number:passthrough({len(texts)}->{len(texts)})":
            # A crush no shorter than the array is not shipped, and its figures not shown.
            assert r.compressed == content
            continue
        checked += 1
        head, _, _ = r.strategy.partition(")(")
        prefix = f"number:adaptive({len(texts)}->"
        assert head.startswith(prefix), r.strategy
        figures = head[len(prefix):].split(",", 1)[1]
        assert figures == number_summary(texts), texts
    assert checked >= 40
