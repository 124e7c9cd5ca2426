"""Peak memory of crush against json and orjson, each call in a fresh process.

    python3 bench/peak_memory.py              # 10 MB and 100 MB of each JSON kind
    python3 bench/peak_memory.py --sizes 1e6

A child process reads the input text from a file, notes its resident size, resets the peak
(Linux: /proc/self/clear_refs), makes one call and reports by how much the peak rose above
that size: the memory the call needed beyond the text it was
given, shown as a multiple of the input's size. The peers are json.loads + json.dumps and
orjson.loads + orjson.dumps of the same text (orjson is optional: pip install orjson).
"""

import argparse
import os
import subprocess
import sys
import tempfile

from inputs import JSON_KINDS, compact

CHILD = r"""
import sys

def status(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024

path, who = sys.argv[1], sys.argv[2]
if who == "crush":
    import wisp_ctx._core as core
    crusher = core.SmartCrusher()
    call = lambda t: crusher.crush(t, query="timeout")
elif who == "json":
    import json
    call = lambda t: json.dumps(json.loads(t))
else:
    import orjson
    call = lambda t: orjson.dumps(orjson.loads(t.encode()))
with open(path, encoding="utf-8") as f:
    text = f.read()
before = status("VmRSS")
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")   # the peak starts again from the present size
result = call(text)
print(status("VmHWM") - before)
"""


def peak_growth(path, who):
    out = subprocess.run([sys.executable, "-c", CHILD, path, who], capture_output=True,
                         text=True, check=True)
    return int(out.stdout.strip())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="1e7,1e8", help="comma-separated input sizes in bytes")
    args = ap.parse_args()
    peers = ["crush", "json"]
    try:
        import orjson  # noqa: F401
        peers.append("orjson")
    except ImportError:
        pass
    print(f"{'input':24} " + " ".join(f"{p + ' x input':>16}" for p in peers))
    with tempfile.TemporaryDirectory() as tmp:
        for size in (int(float(s)) for s in args.sizes.split(",")):
            for name, make in JSON_KINDS.items():
                text = compact(make(size))
                path = os.path.join(tmp, "input.json")
                with open(path, "w", encoding="utf-8") as f:
                    f.write(text)
                data_len = len(text.encode())
                del text
                growth = {p: peak_growth(path, p) / data_len for p in peers}
                print(f"{name + ' ' + format(size / 1e6, 'g') + 'MB':24} " +
                      " ".join(f"{growth[p]:16.2f}" for p in peers), flush=True)


if __name__ == "__main__":
    main()
