"""The engine's SipHash-1-3 against CPython's own hash of bytes with a zero hash seed."""

import os
import random
import subprocess
import sys

from helpers import needs_tool, tool_path

TOOL = tool_path("WISP_TEXT_PROBE", "text_probe")

pytestmark = needs_tool(TOOL)


def test_equals_python_hash_with_zero_seed():
    rng = random.Random(11)
    samples = [bytes(rng.randrange(256) for _ in range(n)) for n in range(0, 40)]
    samples += [rng.randbytes(rng.randrange(40, 3000)) for _ in range(300)]
    samples += ["héllo wörld\n".encode() * k for k in (1, 5, 50)]
    # hash(b"") is 0 in CPython, so every sample ends with the terminator byte 0xFF.
    keyed = [s + b"\xff" for s in samples]
    script = ("import sys\n"
              "for line in sys.stdin: print(hash(bytes.fromhex(line.strip())) & (2**64 - 1))\n")
    hexed = "".join(k.hex() + "\n" for k in keyed)
    want = subprocess.run([sys.executable, "-c", script], input=hexed, capture_output=True,
                          text=True, check=True, env={**os.environ, "PYTHONHASHSEED": "0"}).stdout
    got = subprocess.run([TOOL, "siphash"], input=hexed, capture_output=True, text=True,
                         check=True).stdout
    assert got.split() == want.split()
