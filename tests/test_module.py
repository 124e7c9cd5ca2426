"""Module start-up: registration order, type descriptions, read-only objects."""

import subprocess
import sys
import textwrap
import weakref

import pytest

import wisp_ctx._core as core

# Every name the module registers, in registration order: `__all__` exactly.
ALL_NAMES = [
    "hello",
    "DiffCompressorConfig",
    "DiffCompressionResult",
    "DiffCompressor",
    "SearchCompressorConfig",
    "SearchCompressionResult",
    "SearchCompressor",
    "SmartCrusherConfig",
    "DroppedRef",
    "CrushResult",
    "SmartCrusher",
    "DetectionResult",
    "LogCompressorConfig",
    "LogCompressionResult",
    "LogCompressor",
    "TextCrusherConfig",
    "TextCrushResult",
    "TextCrusher",
    "detect_content_type",
    "score_line",
    "content_has_error_indicators",
    "keyword_registry_snapshot",
]

CLASSES = [n for n in ALL_NAMES if n[0].isupper()]
FUNCTIONS = [n for n in ALL_NAMES if not n[0].isupper()]
NOT_CONSTRUCTIBLE = [
    "DiffCompressionResult",
    "SearchCompressionResult",
    "DroppedRef",
    "CrushResult",
    "DetectionResult",
    "LogCompressionResult",
    "TextCrushResult",
]
CONSTRUCTIBLE = [n for n in CLASSES if n not in NOT_CONSTRUCTIBLE]

TEXT_SIGNATURES = {
    "DiffCompressorConfig": "(max_context_lines=2, max_hunks_per_file=10, max_files=20, "
    "enable_ccr=True, min_lines_for_ccr=50, min_compression_ratio_for_ccr=0.8, "
    "drop_noise_hunks=False)",
    "DiffCompressor": "(config=None)",
    "SearchCompressorConfig": "(max_matches_per_file=5, always_keep_first=True, "
    "always_keep_last=True, max_total_matches=30, max_files=15, context_keywords=..., "
    "boost_errors=True, enable_ccr=True, min_matches_for_ccr=10, "
    "min_compression_ratio_for_ccr=0.8, group_by_file=False)",
    "SearchCompressor": "(config=None)",
    "SmartCrusherConfig": "(min_items_to_analyze=5, min_tokens_to_crush=200, "
    "variance_threshold=2.0, max_items_after_crush=15, preserve_change_points=True, "
    "dedup_identical_items=True, first_fraction=0.3, last_fraction=0.15, "
    "relevance_threshold=0.3, lossless_min_savings_ratio=0.30, advertise_retrieval_tool=None, "
    'routing_policy="min-tokens", lossless_only=False, enable_ccr_marker=None)',
    "SmartCrusher": "(config=None)",
    "LogCompressorConfig": "(max_errors=10, error_context_lines=3, keep_first_error=True, "
    "keep_last_error=True, max_stack_traces=3, stack_trace_max_lines=20, max_warnings=5, "
    "dedupe_warnings=True, keep_summary_lines=True, max_total_lines=100, enable_ccr=True, "
    "min_lines_for_ccr=50, min_compression_ratio_for_ccr=0.5, max_unique_logs=10, "
    "unique_log_threshold=3)",
    "LogCompressor": "(config=None)",
    "TextCrusherConfig": "(target_ratio=0.35, min_chars=600, min_segments=15, "
    "min_kept_segments=5, always_keep_first=2, always_keep_last=2, shingle_size=4, "
    "dedup_threshold=0.9, max_pairwise_dedup_segments=2000, enable_ccr=True, "
    "max_shippable_ratio=0.9, secret_keep_rail=True)",
    "TextCrusher": "(config=None)",
    "hello": "()",
    "detect_content_type": "(content)",
    "score_line": '(line, context="text")',
    "content_has_error_indicators": "(text)",
    "keyword_registry_snapshot": "()",
}


def test_hello():
    assert core.hello() == "wisp-core"
    with pytest.raises(TypeError):
        core.hello(1)


def test_all_follows_registration_order():
    assert core.__all__ == ALL_NAMES
    for name in core.__all__:
        assert hasattr(core, name)
    # The panic exception class is not a registered name.
    assert "PanicException" not in core.__all__


@pytest.mark.parametrize("name", sorted(TEXT_SIGNATURES))
def test_text_signature(name):
    obj = getattr(core, name)
    assert obj.__text_signature__ == TEXT_SIGNATURES[name]


@pytest.mark.parametrize("name", ALL_NAMES)
def test_module_and_names(name):
    obj = getattr(core, name)
    assert obj.__module__ == "wisp_ctx._core"
    assert obj.__name__ == name
    assert obj.__qualname__ == name


@pytest.mark.parametrize("name", NOT_CONSTRUCTIBLE)
def test_classes_without_constructor_cannot_be_called(name):
    cls = getattr(core, name)
    with pytest.raises(TypeError, match="cannot create"):
        cls()


@pytest.mark.parametrize("name", CLASSES)
def test_types_are_final_and_immutable(name):
    cls = getattr(core, name)
    with pytest.raises(TypeError, match="not an acceptable base type"):
        type("Sub", (cls,), {})
    with pytest.raises(TypeError, match="immutable type"):
        cls.extra = 1
    # No attribute of a class can be replaced, methods and getters included.
    for attr in [a for a in vars(cls) if not a.startswith("__")]:
        with pytest.raises(TypeError, match="immutable type"):
            setattr(cls, attr, None)


@pytest.mark.parametrize("name", CONSTRUCTIBLE)
def test_instances_are_read_only(name):
    obj = getattr(core, name)()
    with pytest.raises(AttributeError):
        obj.anything = 1
    with pytest.raises(AttributeError):
        obj.__dict__
    with pytest.raises(TypeError, match="weak reference"):
        weakref.ref(obj)
    for attr in [a for a, v in vars(type(obj)).items() if type(v).__name__ == "getset_descriptor"]:
        with pytest.raises(AttributeError):
            setattr(obj, attr, getattr(obj, attr))
        with pytest.raises(AttributeError):
            delattr(obj, attr)


def test_object_new_is_refused():
    with pytest.raises(TypeError, match="is not safe"):
        object.__new__(core.DiffCompressorConfig)


def test_second_interpreter_is_refused():
    pytest.importorskip("_xxsubinterpreters")
    code = textwrap.dedent(
        """
        import sys
        import _xxsubinterpreters as interpreters
        import wisp_ctx._core
        interp = interpreters.create()
        try:
            interpreters.run_string(interp, "import wisp_ctx._core")
        except Exception as e:
            print(type(e).__name__, e)
        else:
            print("loaded")
        interpreters.destroy(interp)
        """
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert "ImportError" in out.stdout
    assert "one interpreter per process" in out.stdout
