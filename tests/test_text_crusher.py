"""TextCrusher and TextCrushResult: construction, compress, reasons, the CCR key and marker."""

import hashlib
import re
import sys
import threading

import pytest

import wisp_ctx._core as core

ATTRIBUTES = [
    "compressed",
    "original",
    "original_segment_count",
    "compressed_segment_count",
    "compression_ratio",
    "cache_key",
    "segments_total",
    "segments_kept",
    "segments_dropped_by_dedup",
    "segments_dropped_by_budget",
    "protected_tag_blocks",
    "mandatory_keeps",
    "secret_keep_segments",
    "ccr_emitted",
    "ccr_skip_reason",
    "passthrough_reason",
]

CCR_DISABLED_SKIP = "ccr disabled \u2014 lossy prose compression requires backing"


def tag(i):
    out = "q"
    v = i + 1
    while v:
        out += chr(ord("a") + v % 26)
        v //= 26
    return out


def prose(count, sep=" "):
    """`count` distinct sentences, none a near repeat of another."""
    return sep.join(
        f"Topic {tag(i)} explains how the {tag(i + 1000)} works in practice." for i in range(count)
    )


def values(result):
    return {name: getattr(result, name) for name in ATTRIBUTES}


def error_of(call):
    with pytest.raises(BaseException) as info:
        call()
    return info.value


def test_empty_text():
    r = core.TextCrusher().compress("")
    assert values(r) == {
        "compressed": "",
        "original": "",
        "original_segment_count": 0,
        "compressed_segment_count": 0,
        "compression_ratio": 1.0,
        "cache_key": None,
        "segments_total": 0,
        "segments_kept": 0,
        "segments_dropped_by_dedup": 0,
        "segments_dropped_by_budget": 0,
        "protected_tag_blocks": 0,
        "mandatory_keeps": 0,
        "secret_keep_segments": 0,
        "ccr_emitted": False,
        "ccr_skip_reason": None,
        "passthrough_reason": "below min_chars",
    }


def test_min_chars_is_counted_in_bytes():
    small = core.TextCrusher(core.TextCrusherConfig(min_chars=10))
    default = core.TextCrusher()
    for text in ["0123456789", "\u00e9" * 5, "Words here. " * 20, prose(3)]:
        assert small.compress(text).passthrough_reason != "below min_chars"
    for text in ["x" * 599, "\u00e9" * 299, prose(5)[:599]]:
        assert default.compress(text).passthrough_reason == "below min_chars"
    assert default.compress("\u00e9" * 300).passthrough_reason == "below min_segments"


# Every reason phrase: (config keywords, text, bias, passthrough_reason, ccr_skip_reason).
REASONS = [
    ({}, prose(5), 1.0, "below min_chars", None),
    ({}, prose(14), 1.0, "below min_segments", None),
    ({"always_keep_first": 20}, prose(20), 1.0, "nothing dropped", None),
    ({"enable_ccr": False}, prose(20), 1.0, "ccr disabled", CCR_DISABLED_SKIP),
    ({"max_shippable_ratio": 0.2}, prose(20), 1.0, "insufficient savings",
     "insufficient savings"),
    ({"max_shippable_ratio": float("nan")}, prose(20), 1.0, "insufficient savings",
     "insufficient savings"),
    ({}, prose(20), 1.0, None, None),
]


@pytest.mark.parametrize("config, text, bias, passthrough, skip", REASONS)
def test_reason_phrases(config, text, bias, passthrough, skip):
    r = core.TextCrusher(core.TextCrusherConfig(**config)).compress(text, "", bias)
    assert r.passthrough_reason == passthrough
    assert r.ccr_skip_reason == skip
    assert r.ccr_emitted is (passthrough is None)
    assert r.original == text
    if passthrough is not None:
        assert r.compressed == text
        assert r.cache_key is None
        assert r.compression_ratio == 1.0
        assert r.compressed_segment_count == r.original_segment_count == r.segments_total
    if passthrough not in ("below min_chars", "below min_segments"):
        assert (r.segments_kept + r.segments_dropped_by_dedup + r.segments_dropped_by_budget
                == r.segments_total)


def test_emitted_crush_byte_for_byte():
    config = core.TextCrusherConfig(min_chars=0, min_segments=3, always_keep_first=1,
                                    always_keep_last=1, min_kept_segments=0,
                                    max_shippable_ratio=10.0)
    text = "First point here. Middle point there.\nLast point now."
    r = core.TextCrusher(config).compress(text, "", 0.0)
    key = hashlib.md5(text.encode()).hexdigest()[:24]
    expected = ("First point here.\n[...]\nLast point now.\n"
                f"[3 segments compressed to 2. Retrieve more: hash={key}]")
    assert r.compressed == expected
    assert r.cache_key == key
    assert r.ccr_emitted is True
    assert r.compression_ratio == len(expected.encode()) / len(text.encode())
    assert (r.original_segment_count, r.compressed_segment_count) == (3, 2)
    assert (r.segments_kept, r.segments_dropped_by_budget, r.mandatory_keeps) == (2, 1, 2)


def test_placeholder_prefix_never_occurs_in_the_input():
    # Every level prefix and the fallback placeholder itself stand in the text before a real
    # block: the block still comes back at its own place and the literal at its own.
    levels = " ".join(f"{{{{WISP_TAG_{level}_" for level in range(16))
    literal = "{{WISP_TAG_FALLBACK_a4f1c7e2_0}}"
    text = (f"Levels {levels} and {literal} here. Middle point there.\n"
            "<tool>run it</tool> is the call.")
    config = core.TextCrusherConfig(min_chars=0, min_segments=3, always_keep_first=1,
                                    always_keep_last=1, min_kept_segments=0,
                                    max_shippable_ratio=10.0)
    r = core.TextCrusher(config).compress(text, "", 0.0)
    key = hashlib.md5(text.encode()).hexdigest()[:24]
    assert r.compressed == (f"Levels {levels} and {literal} here.\n[...]\n"
                            "<tool>run it</tool> is the call.\n"
                            f"[3 segments compressed to 2. Retrieve more: hash={key}]")
    assert (r.protected_tag_blocks, r.ccr_emitted) == (1, True)


def test_emitted_crush_with_defaults():
    text = "\u00c9t\u00e9 " + prose(40, "\n") + "\nAn error occurred in qzz at 10:42."
    r = core.TextCrusher().compress(text, "practice", 1.0)
    assert r.ccr_emitted
    key = hashlib.md5(text.encode()).hexdigest()[:24]
    assert r.cache_key == key and re.fullmatch("[0-9a-f]{24}", key)
    marker = (f"\n[{r.segments_total} segments compressed to {r.segments_kept}. "
              f"Retrieve more: hash={key}]")
    assert r.compressed.endswith(marker)
    assert r.compressed.count("\n[...]") >= 1
    assert r.compression_ratio == len(r.compressed.encode()) / len(text.encode())
    assert r.compression_ratio < 0.9
    assert r.compressed_segment_count == r.segments_kept < r.segments_total == 41
    # The key names the original: a one-byte change inside a tag block changes it.
    a = prose(20) + " <calc>1 + 1</calc> " + prose(20)
    b = prose(20) + " <calc>1 + 2</calc> " + prose(20)
    ra, rb = core.TextCrusher().compress(a), core.TextCrusher().compress(b)
    assert ra.ccr_emitted and rb.ccr_emitted
    assert ra.protected_tag_blocks == 1
    assert ra.cache_key != rb.cache_key
    assert "<calc>1 + 1</calc>" in ra.compressed


def test_secret_keeps():
    text = prose(10) + " Deploy key AKIAIOSFODNN7EXAMPLE is live. " + prose(10)
    r = core.TextCrusher().compress(text, "", 0.0)
    assert r.ccr_emitted
    assert r.secret_keep_segments == 1
    assert r.mandatory_keeps == 5
    assert "Deploy key AKIAIOSFODNN7EXAMPLE is live." in r.compressed
    off = core.TextCrusher(core.TextCrusherConfig(secret_keep_rail=False)).compress(text, "", 0.0)
    assert (off.secret_keep_segments, off.mandatory_keeps) == (0, 4)


def test_argument_conversions():
    crusher = core.TextCrusher()
    text = prose(20)
    cases = [
        (lambda: crusher.compress(text, None), TypeError, "context"),
        (lambda: crusher.compress(None), TypeError, "content"),
        (lambda: crusher.compress(b"bytes"), TypeError, "content"),
        (lambda: crusher.compress(text, "", "1.0"), TypeError, "bias"),
        (lambda: crusher.compress("\ud800" * 700), UnicodeEncodeError, "content"),
        (lambda: core.TextCrusher(core.TextCrusherConfig), TypeError, "config"),
        (lambda: core.TextCrusher(core.SearchCompressorConfig()), TypeError, "config"),
        (lambda: core.TextCrusherConfig(enable_ccr=1), TypeError, "enable_ccr"),
        (lambda: core.TextCrusherConfig(min_chars=-1), OverflowError, "min_chars"),
    ]
    for call, exc, param in cases:
        err = error_of(call)
        assert type(err) is exc, param
        assert err.__notes__ == [f"while processing '{param}'"]
    err = error_of(lambda: core.TextCrusher(core.SearchCompressorConfig()))
    assert str(err) == "'SearchCompressorConfig' object is not an instance of 'TextCrusherConfig'"


def test_binding_errors():
    crusher = core.TextCrusher()
    cases = [
        (lambda: crusher.compress(), "TextCrusher.compress() missing 1 required positional "
         "argument: 'content'"),
        (lambda: crusher.compress("a", "b", 1.0, 4),
         "TextCrusher.compress() takes from 1 to 3 positional arguments but 4 were given"),
        (lambda: crusher.compress("a", query="b"),
         "TextCrusher.compress() got an unexpected keyword argument 'query'"),
        (lambda: crusher.compress("a", content="b"),
         "TextCrusher.compress() got multiple values for argument 'content'"),
        (lambda: core.TextCrusher(None, None),
         "TextCrusher.__new__() takes from 0 to 1 positional arguments but 2 were given"),
        (lambda: core.TextCrusher(cfg=None),
         "TextCrusher.__new__() got an unexpected keyword argument 'cfg'"),
    ]
    for call, message in cases:
        err = error_of(call)
        assert type(err) is TypeError
        assert str(err) == message


def test_zero_shingle_size_fails_only_at_the_near_test():
    crusher = core.TextCrusher(core.TextCrusherConfig(shingle_size=0))
    with pytest.raises(RuntimeError) as info:
        crusher.compress(prose(20))
    assert str(info.value) == "wisp-core: window size must be non-zero"
    # The object keeps working for inputs stopped by an earlier gate.
    assert crusher.compress("short").passthrough_reason == "below min_chars"
    assert crusher.compress(prose(14)).passthrough_reason == "below min_segments"
    no_near = core.TextCrusher(core.TextCrusherConfig(shingle_size=0,
                                                      max_pairwise_dedup_segments=10))
    assert no_near.compress(prose(20)).ccr_emitted


def test_nothing_survives_the_call():
    # Each call has its own store: the same input crushes the same way every time, and a
    # second crusher sees nothing of the first.
    text = prose(30)
    a = core.TextCrusher().compress(text)
    b = core.TextCrusher().compress(text)
    assert values(a) == values(b)
    assert a.cache_key is not None


@pytest.mark.parametrize(
    "text",
    [
        "A. " * 200_000,
        "x" * (1 << 21),
        "<a_b x='" * 100_000,
        "<x>Word. " * 100_000,
        "{{WISP_TAG_0}} <t/> Word. " * 40_000,
        "```\n" * 100_000,
        "# h\n" * 100_000,
        "\u00e9\u0130 " * 300_000,
    ],
    ids=["tiny sentences", "one word", "unclosed quotes", "open tags", "placeholders",
         "fences", "headings", "non-ASCII"],
)
def test_huge_and_hostile_inputs(text):
    r = core.TextCrusher().compress(text, "word " * 1000, 1.0)
    assert r.original == text
    if not r.ccr_emitted:
        assert r.compressed == text
    else:
        assert r.compressed.endswith(f"hash={r.cache_key}]")


def test_compress_releases_the_interpreter_lock():
    # With a switch interval far beyond the test, the lock changes hands only when a thread
    # lets it go: the main thread can look at `done` before the worker sets it only if
    # compress released the lock while it ran.
    text = prose(60_000)
    crusher = core.TextCrusher()
    gate = threading.Lock()
    gate.acquire()
    state = {"done": False}

    def work():
        gate.release()
        crusher.compress(text)
        state["done"] = True

    old = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    try:
        worker = threading.Thread(target=work)
        worker.start()
        gate.acquire()
        seen_while_running = not state["done"]
    finally:
        sys.setswitchinterval(old)
    worker.join()
    assert seen_while_running
