"""The call frame on paths the module reaches only on engine faults, through a probe module.

The probe (tests/probes/frame_probe.cc) is built with the C++ tests and uses the binding layer's
call frame unchanged; scripts/test.sh points WISP_FRAME_PROBE_DIR at it.
"""

import importlib
import os
import sys
import threading

import pytest

import wisp_ctx._core as core
from helpers import missing, tool_path

_dir = tool_path("WISP_FRAME_PROBE_DIR", "frame_probe")
if not os.path.isdir(_dir):
    missing("the call-frame probe is not built (scripts/test.sh builds it)")
sys.path.insert(0, _dir)
probe = importlib.import_module("_frame_probe")
sys.path.remove(_dir)


def error_of(call):
    with pytest.raises(BaseException) as info:
        call()
    return info.value


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: probe.released("ok", "x", "y"),
         "released() takes 2 positional arguments but 3 were given"),
        (lambda: probe.kept("ok", "x"), "kept() takes 1 positional arguments but 2 were given"),
        (lambda: probe.released(), "released() missing 2 required positional arguments: "
                                   "'kind' and 'text'"),
        (lambda: probe.released(text="t"),
         "released() missing 1 required positional argument: 'kind'"),
        (lambda: probe.released("ok", kind="ok"),
         "released() got multiple values for argument 'kind'"),
        (lambda: probe.take_config(1, 2), "take_config() takes from 0 to 1 positional arguments "
                                          "but 2 were given"),
        (lambda: probe.ProbeConfig(nope=1),
         "ProbeConfig.__new__() got an unexpected keyword argument 'nope'"),
    ],
)
def test_binding_messages(call, message):
    err = error_of(call)
    assert type(err) is TypeError and str(err) == message


@pytest.mark.parametrize("call", [probe.released, probe.kept])
@pytest.mark.parametrize(
    "kind, message",
    [
        ("internal", "wisp-core: probe invariant violated"),
        ("empty", "wisp-core: unknown panic"),
        ("unknown", "wisp-core: unknown panic"),
        ("foreign", "wisp-core: index 9 out of range"),
    ],
)
def test_contained_failures_are_runtime_errors(call, kind, message, capfd):
    args = (kind, "text") if call is probe.released else (kind,)
    try:
        call(*args)
    except Exception as e:  # a RuntimeError is an Exception
        assert type(e) is RuntimeError
        assert e.args == (message,)
    else:
        pytest.fail("no error")
    # The same entry point keeps working afterwards.
    assert call(*(("ok", "text") if call is probe.released else ("ok",)))
    if kind in ("internal", "foreign"):
        err = capfd.readouterr().err
        assert "wisp-core: internal failure in thread " in err
        assert message.removeprefix("wisp-core: ") in err


@pytest.mark.parametrize("call", [lambda: probe.released("nomem", "t"),
                                  lambda: probe.kept("nomem"),
                                  lambda: probe.uncontained("nomem")])
def test_allocation_failure_is_memory_error(call):
    assert type(error_of(call)) is MemoryError


@pytest.mark.parametrize(
    "kind, message",
    [("internal", "probe invariant violated"), ("empty", "unknown panic"),
     ("unknown", "unknown panic"), ("foreign", "index 9 out of range")],
)
def test_uncontained_failures_raise_the_panic_exception(kind, message, capfd):
    err = error_of(lambda: probe.uncontained(kind))
    assert type(err) is probe.PanicException
    assert str(err) == message
    assert not isinstance(err, Exception)
    assert err.__class__.__bases__ == (BaseException,)
    assert err.__class__.__module__ == "wisp_ctx._core"
    assert err.__class__.__name__ == "PanicException"
    assert probe.uncontained("ok") is None
    if kind != "empty":
        assert "wisp-core: internal failure in thread " in capfd.readouterr().err


def test_released_call_reads_the_text_without_the_lock():
    text = "dé" * 1000 + "\0end"
    out = {}
    worker = threading.Thread(target=lambda: out.setdefault("r", probe.released("wait", text)))
    worker.start()
    # signal() needs the interpreter lock: it can only run while the worker has released it.
    while worker.is_alive():
        probe.signal()
        worker.join(0.01)
    assert out["r"] == (text, True)
    assert probe.released("ok", "") == ("", False)


def test_conversion_failure_before_any_engine_work():
    err = error_of(lambda: probe.released("internal", None))
    assert type(err) is TypeError
    assert str(err) == "'None' is not an instance of 'str'"
    assert err.__notes__ == ["while processing 'text'"]


class FakeProbe:
    pass


FakeProbe.__name__ = FakeProbe.__qualname__ = "ProbeConfig"


def test_configuration_objects_must_have_exactly_our_type():
    assert probe.take_config() == "probe"
    assert probe.take_config(None) == "probe"
    assert probe.take_config(probe.ProbeConfig(name="mine")) == "mine"
    assert probe.take_config(config=probe.ProbeConfig("kw")) == "kw"
    for wrong, shown in [(core.DiffCompressorConfig(), "DiffCompressorConfig"),
                         (FakeProbe(), "ProbeConfig"), (5, "int"), ("name", "str")]:
        err = error_of(lambda: probe.take_config(wrong))
        assert type(err) is TypeError
        assert str(err) == f"'{shown}' object is not an instance of 'ProbeConfig'"
        assert err.__notes__ == ["while processing 'config'"]


def test_attributes_are_built_anew_on_every_read():
    c = probe.ProbeConfig(words=("x", "y"))
    first, second = c.words, c.words
    assert first == second == ["x", "y"] and first is not second
    first.append("z")
    assert c.words == ["x", "y"]
    d1, d2 = c.counts, c.counts
    assert d1 == d2 and d1 is not d2
    assert list(d1) == ["B", "a", "b"]  # ascending byte order
    d1["c"] = 9
    assert "c" not in c.counts
    assert c.maybe is None
    assert probe.ProbeConfig(maybe=False).maybe is False
    assert c.name == "probe" and c.ratio == 0.5 and c.count == 3 and c.flag is True


def test_optional_conversion_and_notes():
    err = error_of(lambda: probe.ProbeConfig(maybe=1))
    assert str(err) == "'int' object is not an instance of 'bool'"
    assert err.__notes__ == ["while processing 'maybe'"]


def test_note_is_skipped_when_it_cannot_be_added():
    class NoNotes(Exception):
        def add_note(self, note):
            raise RuntimeError("no notes here")

    class Bad:
        def __float__(self):
            raise NoNotes("float failed")

    err = error_of(lambda: probe.ProbeConfig(ratio=Bad()))
    assert type(err) is NoNotes and str(err) == "float failed"
    assert getattr(err, "__notes__", None) is None
