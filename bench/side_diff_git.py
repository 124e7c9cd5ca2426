"""DiffCompressor through Python over 5 MB and 50 MB of this repository's `git log -p` (the
input of side_compressors.py), with the default settings, a context, and noise dropping.

With WISP_DIFF_BEFORE set to a folder that holds another build of the package (a copy of an
installed `wisp_ctx` folder, say the one before a change), that build runs the same calls on
the same input in a process of its own as the peer "before", timed in the same interleaved
rounds, so a change's effect on speed is one ratio of one run:

    WISP_DIFF_BEFORE=/tmp/before python3 bench/compare.py --only diff-git
"""

import atexit
import os
import shutil
import subprocess
import sys
import tempfile

import wisp_ctx._core as core
from compare import Case, Elapsed
from inputs import git_log_p

GROUPS = ["diff-git"]
SIZES_MB = (5, 50)
CONFIGS = {
    "default": ({}, ""),
    "context": ({}, "timeout error handler"),
    "noise": ({"drop_noise_hunks": True}, ""),
}

WORKER = r"""
import ast, sys, time
import wisp_ctx._core as core
with open(sys.argv[1], encoding="utf-8") as f:
    text = f.read()
compressor = core.DiffCompressor(core.DiffCompressorConfig(**ast.literal_eval(sys.argv[2])))
for _ in sys.stdin:
    start = time.perf_counter()
    compressor.compress(text, sys.argv[3])
    print(time.perf_counter() - start, flush=True)
"""

_workers = []


def _stop_workers():
    for worker in _workers:
        worker.stdin.close()
        worker.wait()


atexit.register(_stop_workers)


def before_peer(path, config, context):
    """A call of the other build, in a worker process started on first use."""
    folder = os.environ["WISP_DIFF_BEFORE"]
    state = {}

    def call():
        if "worker" not in state:
            env = dict(os.environ, PYTHONPATH=folder)
            state["worker"] = subprocess.Popen(
                [sys.executable, "-c", WORKER, path, repr(config), context], env=env,
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            _workers.append(state["worker"])
        state["worker"].stdin.write("\n")
        state["worker"].stdin.flush()
        return Elapsed(float(state["worker"].stdout.readline()))

    return call


def cases(scale):
    out = []
    folder = tempfile.mkdtemp(prefix="wisp-diff-git-")
    atexit.register(shutil.rmtree, folder, True)
    for mb in SIZES_MB:
        size = max(int(mb * 1_000_000 * scale), 10_000)
        text = git_log_p(size)
        path = os.path.join(folder, f"log-{mb}.txt")
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        for label, (config, context) in CONFIGS.items():
            compressor = core.DiffCompressor(core.DiffCompressorConfig(**config))
            peers = {}
            if os.environ.get("WISP_DIFF_BEFORE"):
                peers["before"] = before_peer(path, config, context)
            out.append(Case("diff-git", f"git_log_p {size / 1e6:g}MB {label}", len(text.encode()),
                            lambda c=compressor, t=text, x=context: c.compress(t, x),
                            peers=peers, rounds=3 if mb >= 50 else 0))
    return out
