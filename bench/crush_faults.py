"""Page faults, system time and speed of repeated crush calls, optionally beside an older build.

    python3 bench/crush_faults.py                          # 10 MB and 100 MB of each JSON kind
    python3 bench/crush_faults.py --before OLD/_core.abi3.so --rounds 5 --sizes 1e8
    python3 bench/crush_faults.py --files /tmp/a.json,/tmp/b.json
    python3 bench/crush_faults.py --log --files /tmp/build.log     # LogCompressor.compress
    python3 bench/crush_faults.py --gap 3 --rounds 3               # calls a few seconds apart

Calls in one process, as a service makes them: the first call of each build is not counted,
then the builds take turns, round after round, on the same text. Shown per build: the best
MB/s by wall and by CPU time, and the fewest minor page faults and least system time of one
call. Big buffers above the allocator's mapping threshold are mapped and unmapped per call, so
their pages fault afresh in every call: this shows how much of a call's time that is. With
--before, the older module file is loaded under the same name beside the installed one (each
build keeps its own statics; they share the process's heap, so run the two alone as well
when the fault counts of one build matter).

The mean MB/s counts every call but the first: a change that speeds up a warm loop can still
slow the calls of a real user, which come seconds apart. With --gap the process sleeps that
long before each call. Pages the system hands out after such a pause may cost far more than
in a tight loop (on a virtual machine that returns free memory to its host, a huge page
freed a few seconds earlier is faulted in anew by the host: several milliseconds each),
so a change of how memory is taken is judged by the mean with and without a gap.
"""

import argparse
import importlib.machinery
import resource
import sys
import time
import warnings

import wisp_ctx._core as core
from inputs import JSON_KINDS, compact


def load_module(path):
    """An older build of the module, loaded from its file beside the installed one."""
    installed = sys.modules.pop("wisp_ctx._core")
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            return importlib.machinery.ExtensionFileLoader("wisp_ctx._core", path).load_module()
    finally:
        sys.modules["wisp_ctx._core"] = installed


def caller(module, log):
    if log:
        return module.LogCompressor().compress
    crusher = module.SmartCrusher()
    return lambda text: crusher.crush(text, query="timeout")


def measure(builds, text, rounds, log=False, gap=0.0):
    """Per build: best wall, best cpu, fewest faults, least system time, total wall."""
    calls = [(name, caller(module, log)) for name, module in builds]
    for _, call in calls:
        call(text)
    figures = {name: [float("inf")] * 4 + [0.0] for name, _ in calls}
    for _ in range(rounds):
        for name, call in calls:
            if gap:
                time.sleep(gap)
            r0 = resource.getrusage(resource.RUSAGE_SELF)
            t0, p0 = time.perf_counter(), time.process_time()
            result = call(text)
            wall, cpu = time.perf_counter() - t0, time.process_time() - p0
            r1 = resource.getrusage(resource.RUSAGE_SELF)
            del result
            b = figures[name]
            figures[name] = [min(b[0], wall), min(b[1], cpu),
                          min(b[2], r1.ru_minflt - r0.ru_minflt),
                          min(b[3], r1.ru_stime - r0.ru_stime), b[4] + wall]
    return figures


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="1e7,1e8", help="comma-separated input sizes in bytes")
    ap.add_argument("--files", default="", help="comma-separated files (JSON, or logs with --log) instead of --sizes")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--before", default="", help="an older build's _core.abi3.so to compare")
    ap.add_argument("--log", action="store_true", help="LogCompressor.compress of --files")
    ap.add_argument("--gap", type=float, default=0.0, help="seconds of sleep before each call")
    args = ap.parse_args()
    if args.log and not args.files:
        ap.error("--log needs --files")
    if args.rounds < 1:
        ap.error("--rounds must be at least 1")
    builds = [("now", core)]
    if args.before:
        builds.insert(0, ("before", load_module(args.before)))
    if args.files:
        inputs = [(p, lambda p=p: open(p, encoding="utf-8").read()) for p in args.files.split(",")]
    else:
        inputs = [(f"{name} {float(size) / 1e6:g}MB", lambda m=make, s=size: compact(m(int(float(s)))))
                  for size in args.sizes.split(",") for name, make in JSON_KINDS.items()]
    print(f"{'input':32} {'build':7} {'MB/s wall':>10} {'mean':>6} {'MB/s cpu':>9} {'faults':>8} "
          f"{'sys s':>7}")
    for label, read in inputs:
        text = read()
        mb = len(text.encode()) / 1e6
        figures = measure(builds, text, args.rounds, args.log, args.gap)
        for name, (wall, cpu, faults, sys_s, total) in figures.items():
            print(f"{label:32} {name:7} {mb / wall:10.1f} {mb * args.rounds / total:6.1f} "
                  f"{mb / cpu:9.1f} {faults:8d} {sys_s:7.3f}", flush=True)


if __name__ == "__main__":
    main()
