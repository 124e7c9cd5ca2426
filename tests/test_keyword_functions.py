"""score_line, content_has_error_indicators and keyword_registry_snapshot."""

import inspect

import pytest

import wisp_ctx._core as core

ERROR = ("error", 0.949999988079071, 0.699999988079071)
WARNING = ("warning", 0.75, 0.699999988079071)
IMPORTANCE = ("importance", 0.6000000238418579, 0.699999988079071)
SECURITY = ("security", 0.8500000238418579, 0.699999988079071)
MARKDOWN = ("markdown", 0.44999998807907104, 0.699999988079071)
NONE = (None, 0.0, 0.0)

CONTEXTS = ("text", "search", "diff", "log")


@pytest.mark.parametrize("line, expected", [
    # expected results in the contexts text, search, diff, log
    ("ERROR: disk full", (ERROR, ERROR, ERROR, ERROR)),
    ("the build FAILED.", (ERROR, ERROR, ERROR, ERROR)),
    ("TODO: handle the crash", (IMPORTANCE,) * 4),  # the leftmost word decides
    ("warning: low memory", (WARNING, WARNING, NONE, WARNING)),
    ("password reset", (NONE, NONE, SECURITY, NONE)),
    ("## Title", (MARKDOWN, NONE, NONE, NONE)),
    ("  ## Title", (NONE,) * 4),
    ("#Title", (NONE,) * 4),
    ("> quoted secret", (MARKDOWN, NONE, SECURITY, NONE)),
    ("warn then error", (ERROR,) * 4),
    ("all good", (NONE,) * 4),
    ("", (NONE,) * 4),
])
def test_score_line_over_the_four_contexts(line, expected):
    got = tuple(core.score_line(line, context) for context in CONTEXTS)
    assert got == expected
    assert core.score_line(line) == expected[0]
    assert core.score_line(line=line, context="log") == expected[3]


@pytest.mark.parametrize("line, expected", [
    ("failed", ERROR),
    ("fail", ERROR),
    ("failedx", NONE),  # "failed" is rejected; the shorter "fail" is not retried
    ("warning", WARNING),
    ("warn", WARNING),
    ("warnings", NONE),
    ("fixme", IMPORTANCE),
    ("fix", IMPORTANCE),
    ("prefix", NONE),
    ("errors", NONE),
    ("Errors found", NONE),
    ("error_code=5", NONE),
    ("_error", NONE),
    ("error9", NONE),
    ("9error", NONE),
    ("xfail", NONE),
    ("(error)", ERROR),
    ("\u00e9error\u00e9", ERROR),  # bytes of non-ASCII characters separate words
    ("\u2014warning\u2014", WARNING),
    ("\u00fcnote", IMPORTANCE),
])
def test_whole_words_and_longest_matches(line, expected):
    assert core.score_line(line, "log") == expected


def test_floats_are_the_widened_32_bit_values():
    category, priority, confidence = core.score_line("fatal")
    assert repr(priority) == "0.949999988079071"
    assert repr(confidence) == "0.699999988079071"
    assert type(priority) is float and type(category) is str


@pytest.mark.parametrize("context", ["TEXT", "", "Log", "text ", "markdown"])
def test_unknown_context_returns_none(context):
    assert core.score_line("error", context) is None


def test_score_line_argument_errors():
    with pytest.raises(TypeError) as info:
        core.score_line("error", None)
    assert "while processing 'context'" in getattr(info.value, "__notes__", [])
    with pytest.raises(TypeError) as info:
        core.score_line(5)
    assert "while processing 'line'" in getattr(info.value, "__notes__", [])
    with pytest.raises(TypeError):
        core.score_line()
    with pytest.raises(TypeError):
        core.score_line("a", "text", "extra")
    with pytest.raises(TypeError):
        core.score_line("a", colour="text")


@pytest.mark.parametrize("text, expected", [
    ("Tracebacks", True),
    ("errorlevel", True),
    ("FAILED", True),
    ("panicked", True),
    ("xfail", True),
    ("a Crash here", True),
    ("all good", False),
    ("", False),
    ("err or fai l exceptio", False),
    ("\u00e9rror", False),
    ("ok\n" * 10000 + "EXCEPTION", True),
])
def test_content_has_error_indicators(text, expected):
    assert core.content_has_error_indicators(text) is expected


def test_content_has_error_indicators_argument_errors():
    with pytest.raises(TypeError) as info:
        core.content_has_error_indicators(None)
    assert "while processing 'text'" in getattr(info.value, "__notes__", [])
    assert core.content_has_error_indicators(text="fatal") is True


def test_keyword_registry_snapshot():
    snap = core.keyword_registry_snapshot()
    assert list(snap) == ["error", "error_indicators", "importance", "markdown_prefixes",
                          "security", "warning"]
    assert snap == {
        "error": ["error", "exception", "fail", "failed", "failure", "fatal", "critical",
                  "crash", "panic", "abort", "timeout", "denied", "rejected"],
        "error_indicators": ["error", "fail", "exception", "traceback", "fatal", "panic",
                             "crash"],
        "importance": ["important", "note", "todo", "fixme", "hack", "xxx", "bug", "fix"],
        "markdown_prefixes": ["# ", "## ", "### ", "#### ", "**", "> "],
        "security": ["security", "auth", "password", "secret"],
        "warning": ["warn", "warning"],
    }
    # New objects on every call; changing one affects nothing.
    again = core.keyword_registry_snapshot()
    assert again == snap and again is not snap
    assert all(again[k] is not snap[k] for k in snap)
    snap["error"].clear()
    snap["extra"] = []
    assert core.keyword_registry_snapshot() == again
    with pytest.raises(TypeError):
        core.keyword_registry_snapshot(1)


def test_signatures_and_registration():
    assert str(inspect.signature(core.score_line)) == "(line, context='text')"
    assert str(inspect.signature(core.content_has_error_indicators)) == "(text)"
    assert str(inspect.signature(core.keyword_registry_snapshot)) == "()"
    for name in ("score_line", "content_has_error_indicators", "keyword_registry_snapshot"):
        assert getattr(core, name).__module__ == "wisp_ctx._core"
    names = core.__all__
    assert names[-3:] == ["score_line", "content_has_error_indicators",
                          "keyword_registry_snapshot"]
    assert names.index("detect_content_type") == len(names) - 4
    assert core.hello() == "wisp-core"
