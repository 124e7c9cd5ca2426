"""Pieces several test files share: locating and driving the probe tools, checking the errors
the bindings raise, and checking that a long call lets other threads run."""

import os
import pathlib
import subprocess
import threading
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent


def tool_path(variable, name):
    """The probe tool `name`: the path in the environment variable, else the build folder's."""
    return os.environ.get(variable, str(ROOT / "build" / "cpp" / name))


def probes_required():
    """Whether a missing probe fails the run: under CI, and in scripts/test.sh (which sets
    WISP_REQUIRE_PROBES). Only a plain developer run skips what it has not built."""
    return bool(os.environ.get("CI") or os.environ.get("WISP_REQUIRE_PROBES"))


def missing(reason):
    """Fails the test when probes are required, else skips it."""
    if probes_required():
        pytest.fail(f"{reason} (required: CI or WISP_REQUIRE_PROBES is set)", pytrace=False)
    pytest.skip(reason, allow_module_level=True)


def needs_tool(tool):
    """Marks a test (or, as `pytestmark`, a file) as driving the probe tool: when it is not
    built, the test fails where probes are required and skips elsewhere (see conftest.py)."""
    return pytest.mark.probe(tool)


def import_required(name):
    """The module `name`; when it is not installed, as `missing`."""
    try:
        return __import__(name)
    except ImportError:
        missing(f"{name} is not installed (scripts/setup.sh installs it)")


def run_hex_lines(tool, texts):
    """The tool's output for the texts, given to it one hex-encoded text a line."""
    data = "".join(t.encode().hex() + "\n" for t in texts)
    return subprocess.run([tool], input=data, capture_output=True, text=True, check=True).stdout


def error_of(call):
    with pytest.raises(BaseException) as info:
        call()
    return info.value


def check_error(call, kind, message, note):
    """`call` raises exactly `kind`, with `message` (unless None) and the one note `note`, or
    no notes at all when `note` is None."""
    err = error_of(call)
    assert type(err) is kind
    if message is not None:
        assert str(err) == message
    assert getattr(err, "__notes__", None) == ([note] if note else None)


def run_threads(work, count):
    """Runs work(0) .. work(count - 1) each on a thread of its own, all at once, and waits for
    every one to end."""
    threads = [threading.Thread(target=work, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def check_read_only(result, attributes):
    """None of the `attributes` of `result` can be set, and no new attribute added."""
    for name in attributes:
        with pytest.raises(AttributeError):
            setattr(result, name, getattr(result, name))
    with pytest.raises(AttributeError):
        result.extra = 1


def check_lock_released(call):
    """Runs `call`, one that takes a while, up to five times while another thread counts, and
    returns what the last run returned. Held for the whole call, the lock would have kept the
    counter from running in the middle of it."""
    ticks = []
    stop = threading.Event()

    def counter():
        while not stop.is_set():
            ticks.append(time.perf_counter())

    thread = threading.Thread(target=counter)
    thread.start()
    try:
        for _ in range(5):
            start = time.perf_counter()
            result = call()
            end = time.perf_counter()
            if end - start > 0.05:
                break
        middle = [t for t in ticks if start + (end - start) / 4 < t < end - (end - start) / 4]
    finally:
        stop.set()
        thread.join()
    assert end - start > 0.05
    assert len(middle) > 100
    return result
