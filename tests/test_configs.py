"""The configuration classes: binding, conversions, the alias, the routing policy, reprs."""

import collections.abc
import inspect
import json
import math
import subprocess
import warnings

import pytest

import wisp_ctx._core as core
from helpers import import_required, needs_tool, tool_path

DEFAULTS_TOOL = tool_path("WISP_CONFIG_DEFAULTS", "config_defaults")

SMART_DEFAULTS = {
    "min_items_to_analyze": 5,
    "min_tokens_to_crush": 200,
    "variance_threshold": 2.0,
    "max_items_after_crush": 15,
    "preserve_change_points": True,
    "dedup_identical_items": True,
    "first_fraction": 0.3,
    "last_fraction": 0.15,
    "relevance_threshold": 0.3,
    "lossless_min_savings_ratio": 0.3,
    "advertise_retrieval_tool": True,
    "routing_policy": "min-tokens",
    "lossless_only": False,
}

DIFF_DEFAULTS = {
    "max_context_lines": 2,
    "max_hunks_per_file": 10,
    "max_files": 20,
    "enable_ccr": True,
    "min_lines_for_ccr": 50,
    "min_compression_ratio_for_ccr": 0.8,
    "drop_noise_hunks": False,
}

# A keyword of each kind per configuration class, to run every conversion through.
CONFIG_CLASSES = [
    core.DiffCompressorConfig,
    core.SearchCompressorConfig,
    core.SmartCrusherConfig,
    core.LogCompressorConfig,
    core.TextCrusherConfig,
]


def error_of(call):
    with pytest.raises(BaseException) as info:
        call()
    return info.value


def parameters(cls):
    return list(inspect.signature(cls).parameters)


# ---------------------------------------------------------------------------------------
# Binding


@pytest.mark.parametrize(
    "call, message",
    [
        (
            lambda: core.DiffCompressorConfig(1, 2, 3, 4, 5, 6, 7, 8),
            "DiffCompressorConfig.__new__() takes from 0 to 7 positional arguments but 8 were given",
        ),
        (
            lambda: core.SmartCrusherConfig(*range(15)),
            "SmartCrusherConfig.__new__() takes from 0 to 14 positional arguments but 15 were given",
        ),
        (
            lambda: core.SmartCrusherConfig(enabled=True),
            "SmartCrusherConfig.__new__() got an unexpected keyword argument 'enabled'",
        ),
        (
            lambda: core.SmartCrusherConfig(uniqueness_threshold=0.5),
            "SmartCrusherConfig.__new__() got an unexpected keyword argument 'uniqueness_threshold'",
        ),
        (
            lambda: core.SmartCrusherConfig(similarity_threshold=0.5),
            "SmartCrusherConfig.__new__() got an unexpected keyword argument 'similarity_threshold'",
        ),
        (
            lambda: core.SmartCrusherConfig(include_summaries=True),
            "SmartCrusherConfig.__new__() got an unexpected keyword argument 'include_summaries'",
        ),
        (
            lambda: core.TextCrusherConfig(Target_ratio=0.5),
            "TextCrusherConfig.__new__() got an unexpected keyword argument 'Target_ratio'",
        ),
        (
            lambda: core.SmartCrusherConfig(5, min_items_to_analyze=5),
            "SmartCrusherConfig.__new__() got multiple values for argument 'min_items_to_analyze'",
        ),
        (
            lambda: core.LogCompressorConfig(1, 2, 3, error_context_lines=3),
            "LogCompressorConfig.__new__() got multiple values for argument 'error_context_lines'",
        ),
        # Keywords are taken in the order given: the unexpected one is found first.
        (
            lambda: core.DiffCompressorConfig(bogus=1, max_files="x"),
            "DiffCompressorConfig.__new__() got an unexpected keyword argument 'bogus'",
        ),
        (
            lambda: core.DiffCompressorConfig(**{"\udc80x": 1}),
            "DiffCompressorConfig.__new__() got an unexpected keyword argument '\\udc80x'",
        ),
    ],
)
def test_binding_messages(call, message):
    err = error_of(call)
    assert type(err) is TypeError
    assert str(err) == message
    assert getattr(err, "__notes__", None) is None  # binding errors carry no note


def test_positional_arguments_fill_parameters_in_order():
    c = core.DiffCompressorConfig(3, 4, 5, False, 6, 0.5, True)
    assert [getattr(c, n) for n in parameters(core.DiffCompressorConfig)] == [
        3, 4, 5, False, 6, 0.5, True
    ]
    s = core.SmartCrusherConfig(*[7, 8, 1.5, 9, False, False, 0.1, 0.2, 0.4, 0.5, False,
                                  "lossless-first", True])
    assert [getattr(s, n) for n in SMART_DEFAULTS] == [
        7, 8, 1.5, 9, False, False, 0.1, 0.2, 0.4, 0.5, False, "lossless-first", True
    ]


# ---------------------------------------------------------------------------------------
# Conversions


class Floaty:
    def __float__(self):
        return 0.25


class Indexy:
    def __index__(self):
        return 7


class FakeNumpyBool:
    """Named like NumPy's boolean scalar but lacking __bool__."""


FakeNumpyBool.__name__ = "bool"
FakeNumpyBool.__module__ = "numpy"


class WrongNumpyBool:
    def __bool__(self):
        return True


WrongNumpyBool.__name__ = "bool_"
WrongNumpyBool.__module__ = "numpy"


class WrongBoolResult:
    pass


def _bool_returning_int(self):
    return 1


class SequenceWithoutLen(collections.abc.Sequence):
    def __init__(self, items):
        self.items = items

    def __getitem__(self, i):
        return self.items[i]

    def __len__(self):
        raise RuntimeError("no length")

    def __iter__(self):
        return iter(self.items)


class BrokenSequence(collections.abc.Sequence):
    def __getitem__(self, i):
        raise KeyError("broken item")

    def __len__(self):
        return 10**18  # a length that must never size an allocation

    def __iter__(self):
        yield "ok"
        raise LookupError("broken iteration")


@pytest.mark.parametrize(
    "cls, keyword, value, exc, message",
    [
        # count
        (core.DiffCompressorConfig, "max_files", -1, OverflowError, None),
        (core.DiffCompressorConfig, "max_files", 2**64, OverflowError, None),
        (core.DiffCompressorConfig, "max_files", 3.0, TypeError, None),
        (core.SmartCrusherConfig, "min_items_to_analyze", 5.0, TypeError, None),
        (core.LogCompressorConfig, "max_errors", "3", TypeError, None),
        (core.TextCrusherConfig, "min_chars", -1, OverflowError, None),
        (core.TextCrusherConfig, "min_chars", None, TypeError, None),
        # flag
        (core.DiffCompressorConfig, "enable_ccr", 1, TypeError,
         "'int' object is not an instance of 'bool'"),
        (core.SmartCrusherConfig, "preserve_change_points", 1, TypeError,
         "'int' object is not an instance of 'bool'"),
        (core.LogCompressorConfig, "keep_first_error", 0, TypeError,
         "'int' object is not an instance of 'bool'"),
        (core.TextCrusherConfig, "enable_ccr", None, TypeError,
         "'None' is not an instance of 'bool'"),
        (core.SearchCompressorConfig, "group_by_file", "yes", TypeError,
         "'str' object is not an instance of 'bool'"),
        (core.DiffCompressorConfig, "drop_noise_hunks", FakeNumpyBool(), TypeError,
         "object of type 'bool' does not define a '__bool__' conversion"),
        # optional flag
        (core.SmartCrusherConfig, "advertise_retrieval_tool", 1, TypeError,
         "'int' object is not an instance of 'bool'"),
        (core.SmartCrusherConfig, "enable_ccr_marker", "no", TypeError,
         "'str' object is not an instance of 'bool'"),
        # float
        (core.DiffCompressorConfig, "min_compression_ratio_for_ccr", "0.5", TypeError, None),
        (core.SmartCrusherConfig, "variance_threshold", None, TypeError, None),
        (core.TextCrusherConfig, "target_ratio", 10**400, OverflowError, None),
        # text
        (core.SmartCrusherConfig, "routing_policy", 5, TypeError,
         "'int' object is not an instance of 'str'"),
        (core.SmartCrusherConfig, "routing_policy", None, TypeError,
         "'None' is not an instance of 'str'"),
        (core.SmartCrusherConfig, "routing_policy", b"min-tokens", TypeError,
         "'bytes' object is not an instance of 'str'"),
        (core.SmartCrusherConfig, "routing_policy", "min-\ud800", UnicodeEncodeError, None),
        # list of texts
        (core.SearchCompressorConfig, "context_keywords", "abc", TypeError,
         "expected a sequence of str, not a single str"),
        (core.SearchCompressorConfig, "context_keywords", 5, TypeError,
         "'int' object is not an instance of 'Sequence'"),
        (core.SearchCompressorConfig, "context_keywords", None, TypeError,
         "'None' is not an instance of 'Sequence'"),
        (core.SearchCompressorConfig, "context_keywords", {"a"}, TypeError,
         "'set' object is not an instance of 'Sequence'"),
        (core.SearchCompressorConfig, "context_keywords", (w for w in ["a"]), TypeError,
         "'generator' object is not an instance of 'Sequence'"),
        (core.SearchCompressorConfig, "context_keywords", ["a", 1], TypeError,
         "'int' object is not an instance of 'str'"),
        (core.SearchCompressorConfig, "context_keywords", ("a", None), TypeError,
         "'None' is not an instance of 'str'"),
        (core.SearchCompressorConfig, "context_keywords", BrokenSequence(), LookupError,
         "broken iteration"),
    ],
)
def test_conversion_failures_carry_the_note(cls, keyword, value, exc, message):
    err = error_of(lambda: cls(**{keyword: value}))
    assert type(err) is exc
    if message is not None:
        assert str(err) == message
    assert err.__notes__ == [f"while processing '{keyword}'"]


def test_numpy_bool_with_wrong_bool_result():
    WrongBoolResult.__name__ = "bool_"
    WrongBoolResult.__module__ = "numpy"
    WrongBoolResult.__bool__ = _bool_returning_int
    err = error_of(lambda: core.DiffCompressorConfig(enable_ccr=WrongBoolResult()))
    assert type(err) is TypeError
    assert err.__notes__ == ["while processing 'enable_ccr'"]


def test_first_failure_in_parameter_order_wins():
    # enable_ccr comes after max_files in parameter order, whatever the keyword order.
    err = error_of(lambda: core.DiffCompressorConfig(enable_ccr=1, max_files=-1))
    assert type(err) is OverflowError
    assert err.__notes__ == ["while processing 'max_files'"]
    err = error_of(lambda: core.SmartCrusherConfig(enable_ccr_marker=1, routing_policy=2))
    assert err.__notes__ == ["while processing 'routing_policy'"]


@pytest.mark.parametrize(
    "keyword, value, stored",
    [
        ("max_files", True, 1),
        ("max_files", False, 0),
        ("max_files", 2**64 - 1, 2**64 - 1),
        ("max_files", Indexy(), 7),
        ("min_compression_ratio_for_ccr", 1, 1.0),
        ("min_compression_ratio_for_ccr", True, 1.0),
        ("min_compression_ratio_for_ccr", Floaty(), 0.25),
        ("min_compression_ratio_for_ccr", Indexy(), 7.0),
        ("min_compression_ratio_for_ccr", -1.0, -1.0),
        ("enable_ccr", False, False),
    ],
)
def test_conversions_accept(keyword, value, stored):
    got = getattr(core.DiffCompressorConfig(**{keyword: value}), keyword)
    assert got == stored and type(got) is type(stored)


def test_numpy_booleans_are_flags():
    np = import_required("numpy")
    c = core.DiffCompressorConfig(enable_ccr=np.False_, drop_noise_hunks=np.bool_(True))
    assert c.enable_ccr is False and c.drop_noise_hunks is True
    s = core.SmartCrusherConfig(advertise_retrieval_tool=np.False_)
    assert s.advertise_retrieval_tool is False
    # A NumPy integer is not a flag.
    err = error_of(lambda: core.DiffCompressorConfig(enable_ccr=np.int64(1)))
    assert str(err) == "'int64' object is not an instance of 'bool'"


# One file of eight matches, each holding one of the keywords below and no other.
KEYWORD_LINES = "\n".join(f"f.py:{i}:{t}" for i, t in enumerate(
    ["zero", "error", "TODO", "a", "b", "dup", "x", "y"], start=1))


@pytest.mark.parametrize(
    "value, kept",
    [([], [1, 2]), (["error", "TODO"], [2, 3]), (("a", "b"), [4, 5]),
     # "" is in every line; "dup" counts twice but the score is capped at 1.0.
     (["", "dup", "dup"], [1, 6]), (SequenceWithoutLen(["x", "y"]), [7, 8]),
     (collections.UserList(["u"]), [1, 6])],
    ids=["empty", "list", "tuple", "dups", "no-len", "userlist"],
)
def test_context_keywords_accept_sequences(value, kept):
    # Two matches of the file are kept: the keywords' lines (ties by line number), which shows
    # what was stored; as keyword and as the sixth positional argument alike.
    for config in (core.SearchCompressorConfig(max_matches_per_file=2, always_keep_first=False,
                                               always_keep_last=False, context_keywords=value,
                                               boost_errors=False),
                   core.SearchCompressorConfig(2, False, False, 30, 15, value, False)):
        out = core.SearchCompressor(config).compress(KEYWORD_LINES).compressed
        assert [int(line.split(":")[1]) for line in out.split("\n")[:-1]] == kept, out
        assert out.split("\n")[-1] == "[... and 6 more matches in f.py]"


def test_str_subclass_is_a_text():
    class Policy(str):
        pass

    assert core.SmartCrusherConfig(routing_policy=Policy("lossless-first")).routing_policy == (
        "lossless-first"
    )


# ---------------------------------------------------------------------------------------
# SmartCrusherConfig


def test_smart_defaults_without_warning():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        c = core.SmartCrusherConfig()
    assert {k: getattr(c, k) for k in SMART_DEFAULTS} == SMART_DEFAULTS
    for k, v in SMART_DEFAULTS.items():
        assert type(getattr(c, k)) is type(v), k
    assert not hasattr(c, "enable_ccr_marker")


def test_smart_attributes_in_order():
    getters = [k for k, v in vars(core.SmartCrusherConfig).items()
               if type(v).__name__ == "getset_descriptor"]
    assert getters == list(SMART_DEFAULTS)
    for k in getters:
        assert getattr(core.SmartCrusherConfig, k).__doc__ is None


def test_smart_values_are_stored_unchanged():
    c = core.SmartCrusherConfig(
        variance_threshold=-1.5, first_fraction=float("nan"), last_fraction=float("inf"),
        max_items_after_crush=0, min_tokens_to_crush=2**64 - 1, lossless_only=True,
        routing_policy="lossless-first",
    )
    assert c.variance_threshold == -1.5
    assert math.isnan(c.first_fraction)
    assert c.last_fraction == math.inf
    assert c.max_items_after_crush == 0
    assert c.min_tokens_to_crush == 2**64 - 1
    assert c.lossless_only is True
    assert c.routing_policy == "lossless-first"


ALIAS_TEXT = (
    "enable_ccr_marker is deprecated, use advertise_retrieval_tool; removed in the next minor "
    "release"
)


@pytest.mark.parametrize(
    "kwargs, stored, warned",
    [
        ({}, True, False),
        ({"advertise_retrieval_tool": None, "enable_ccr_marker": None}, True, False),
        ({"advertise_retrieval_tool": False}, False, False),
        ({"advertise_retrieval_tool": True, "enable_ccr_marker": None}, True, False),
        ({"advertise_retrieval_tool": None, "enable_ccr_marker": False}, False, True),
        ({"enable_ccr_marker": False}, False, True),
        ({"enable_ccr_marker": True}, True, True),
    ],
)
def test_alias_matrix(kwargs, stored, warned):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        c = core.SmartCrusherConfig(**kwargs); line = inspect.currentframe().f_lineno  # noqa: E702
    assert c.advertise_retrieval_tool is stored
    if not warned:
        assert caught == []
        return
    assert len(caught) == 1
    w = caught[0]
    assert w.category is DeprecationWarning
    assert str(w.message) == ALIAS_TEXT
    assert w.filename == __file__ and w.lineno == line


@pytest.mark.parametrize("a", [True, False])
@pytest.mark.parametrize("b", [True, False])
def test_alias_and_field_together_is_an_error(a, b):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        err = error_of(
            lambda: core.SmartCrusherConfig(advertise_retrieval_tool=a, enable_ccr_marker=b)
        )
    assert type(err) is ValueError
    assert str(err) == (
        "pass only one of advertise_retrieval_tool or its deprecated alias enable_ccr_marker, "
        "not both"
    )


def test_alias_with_warnings_as_errors():
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        err = error_of(lambda: core.SmartCrusherConfig(enable_ccr_marker=True))
    assert type(err) is DeprecationWarning
    assert str(err) == ALIAS_TEXT


def test_alias_warns_before_the_policy_error():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        err = error_of(
            lambda: core.SmartCrusherConfig(enable_ccr_marker=False, routing_policy="fast")
        )
    assert type(err) is ValueError
    assert [str(w.message) for w in caught] == [ALIAS_TEXT]


@pytest.mark.parametrize(
    "policy, shown",
    [
        ("Min-Tokens", '"Min-Tokens"'),
        ("MIN-TOKENS", '"MIN-TOKENS"'),
        (" min-tokens", '" min-tokens"'),
        ("lossless-first\n", '"lossless-first\\n"'),
        ("", '""'),
        ('a"b\\c', '"a\\"b\\\\c"'),
        ("\t\r\0\x01\x7f\x85", '"\\t\\r\\0\\u{1}\\u{7f}\\u{85}"'),
        ("é✓", '"é✓"'),
    ],
)
def test_routing_policy_error(policy, shown):
    err = error_of(lambda: core.SmartCrusherConfig(routing_policy=policy))
    assert type(err) is ValueError
    assert str(err) == (
        f'unknown routing_policy {shown}; expected one of: "min-tokens", "lossless-first"'
    )


@pytest.mark.parametrize(
    "kwargs, text",
    [
        ({}, "SmartCrusherConfig(min_items_to_analyze=5, min_tokens_to_crush=200, "
             "max_items_after_crush=15, relevance_threshold=0.3)"),
        ({"relevance_threshold": 1}, "relevance_threshold=1)"),
        ({"relevance_threshold": 1e-7}, "relevance_threshold=0.0000001)"),
        ({"relevance_threshold": 1e23}, "relevance_threshold=100000000000000000000000)"),
        ({"relevance_threshold": -0.0}, "relevance_threshold=-0)"),
        ({"relevance_threshold": 0.1 + 0.2}, "relevance_threshold=0.30000000000000004)"),
        ({"relevance_threshold": float("nan")}, "relevance_threshold=NaN)"),
        ({"relevance_threshold": float("inf")}, "relevance_threshold=inf)"),
        ({"relevance_threshold": float("-inf")}, "relevance_threshold=-inf)"),
        ({"min_items_to_analyze": 2**64 - 1, "max_items_after_crush": 0},
         "SmartCrusherConfig(min_items_to_analyze=18446744073709551615, "
         "min_tokens_to_crush=200, max_items_after_crush=0, relevance_threshold=0.3)"),
        ({"lossless_only": True, "variance_threshold": 9.0},
         "SmartCrusherConfig(min_items_to_analyze=5, min_tokens_to_crush=200, "
         "max_items_after_crush=15, relevance_threshold=0.3)"),
    ],
)
def test_smart_repr(kwargs, text):
    assert repr(core.SmartCrusherConfig(**kwargs)).endswith(text)
    assert repr(core.SmartCrusherConfig(**kwargs)).startswith("SmartCrusherConfig(")


def test_smart_doc_names_the_rules():
    doc = core.SmartCrusherConfig.__doc__
    for word in ["relevance_threshold", "advertise_retrieval_tool", "enable_ccr_marker",
                 "DeprecationWarning", "ValueError", "TypeError", "enabled",
                 "uniqueness_threshold", "similarity_threshold", "include_summaries"]:
        assert word in doc


# ---------------------------------------------------------------------------------------
# DiffCompressorConfig


def test_diff_defaults_and_attribute_order():
    c = core.DiffCompressorConfig()
    getters = [k for k, v in vars(core.DiffCompressorConfig).items()
               if type(v).__name__ == "getset_descriptor"]
    assert getters == list(DIFF_DEFAULTS) == parameters(core.DiffCompressorConfig)
    for k, v in DIFF_DEFAULTS.items():
        assert getattr(c, k) == v and type(getattr(c, k)) is type(v), k


@pytest.mark.parametrize(
    "kwargs, text",
    [
        ({}, "DiffCompressorConfig(max_context_lines=2, max_hunks_per_file=10, max_files=20, "
             "enable_ccr=true, min_lines_for_ccr=50, min_compression_ratio_for_ccr=0.8, "
             "drop_noise_hunks=false)"),
        ({"min_compression_ratio_for_ccr": 1, "enable_ccr": False, "drop_noise_hunks": True},
         "DiffCompressorConfig(max_context_lines=2, max_hunks_per_file=10, max_files=20, "
         "enable_ccr=false, min_lines_for_ccr=50, min_compression_ratio_for_ccr=1, "
         "drop_noise_hunks=true)"),
        ({"min_compression_ratio_for_ccr": 1e-7, "max_files": 0},
         "max_files=0, enable_ccr=true, min_lines_for_ccr=50, "
         "min_compression_ratio_for_ccr=0.0000001, drop_noise_hunks=false)"),
        ({"min_compression_ratio_for_ccr": float("nan")}, "min_compression_ratio_for_ccr=NaN,"),
        ({"min_compression_ratio_for_ccr": float("inf")}, "min_compression_ratio_for_ccr=inf,"),
        ({"min_compression_ratio_for_ccr": -float("inf")},
         "min_compression_ratio_for_ccr=-inf,"),
    ],
)
def test_diff_repr(kwargs, text):
    assert text in repr(core.DiffCompressorConfig(**kwargs))


def test_diff_doc():
    doc = core.DiffCompressorConfig.__doc__
    assert "defaults" in doc and "keyword" in doc


# ---------------------------------------------------------------------------------------
# The classes without attributes


@pytest.mark.parametrize(
    "cls", [core.SearchCompressorConfig, core.LogCompressorConfig, core.TextCrusherConfig]
)
def test_settings_only_classes(cls):
    obj = cls()
    for name in parameters(cls):
        assert not hasattr(obj, name)
    assert repr(obj).startswith(f"<wisp_ctx._core.{cls.__name__} object at 0x")
    assert not cls.__doc__  # signature only


@pytest.mark.parametrize("cls", CONFIG_CLASSES)
def test_every_keyword_is_accepted_with_its_default(cls):
    # The signature's defaults are the record's defaults: passing them changes nothing.
    defaults = {
        name: ([] if p.default is Ellipsis else p.default)
        for name, p in inspect.signature(cls).parameters.items()
    }
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        obj = cls(**defaults)
    assert repr(obj).split(" object at")[0] == repr(cls()).split(" object at")[0]


# Signature defaults the engine resolves itself: None for the flag with a deprecated alias,
# "..." for a list the engine starts empty.
RESOLVED_DEFAULTS = {None, Ellipsis}


@needs_tool(DEFAULTS_TOOL)
def test_signature_defaults_are_the_engine_defaults():
    # The binding writes its signature defaults by hand; the probe prints the engines' own.
    engine = {}
    out = subprocess.run([DEFAULTS_TOOL], capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        cls, field, value = line.split(" ", 2)
        engine.setdefault(cls, {})[field] = json.loads(value)
    assert sorted(engine) == sorted(cls.__name__ for cls in CONFIG_CLASSES)
    for cls in CONFIG_CLASSES:
        params = inspect.signature(cls).parameters
        fields = engine[cls.__name__]
        assert [n for n in params if n != "enable_ccr_marker"] == list(fields), cls.__name__
        for name, value in fields.items():
            default = params[name].default
            if default in RESOLVED_DEFAULTS:
                continue
            assert (name, type(default), default) == (name, type(value), value) or (
                type(default) is float and type(value) is int and default == value), (
                cls.__name__, name)
