"""Every side-by-side figure of the project in one run.

    python3 bench/compare.py                 # every group, 5 rounds
    python3 bench/compare.py --rounds 9 --only crush,tokens --scale 0.1

Each `bench/side_*.py` module gives `cases(scale)`: a list of `Case`s. A case times our call and
each of its peers on the same input; rounds are interleaved (one run of every contender per
round, in turn), and the table shows the best time of the N rounds with the spread
(slowest / best), MB/s in 10^6 bytes of input, and our speed as a ratio of each peer's.
A contender that times its own work (in another process, say) returns an `Elapsed`, which
stands for its time; a case with unit "ms" shows our best time instead of a speed.
"""

import argparse
import dataclasses
import gc
import importlib
import pathlib
import platform
import sys
import time
from typing import Callable

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))


@dataclasses.dataclass
class Case:
    group: str                      # e.g. "crush", "log", "tokens"
    name: str                       # the input, e.g. "log_rows 10MB"
    size: int                       # bytes of input the call reads
    ours: Callable[[], object]
    peers: dict = dataclasses.field(default_factory=dict)   # peer name -> callable
    rounds: int = 0                 # 0: the --rounds value
    unit: str = "MB/s"              # or "ms": our best time


class Elapsed(float):
    """Seconds that a contender measured itself, returned in place of its result."""


def timed(fn):
    gc.collect()
    start = time.perf_counter()
    result = fn()
    took = time.perf_counter() - start
    return float(result) if isinstance(result, Elapsed) else took


def run_case(case, rounds):
    contenders = {"ours": case.ours, **case.peers}
    times = {name: [] for name in contenders}
    for _ in range(case.rounds or rounds):
        for name, fn in contenders.items():
            times[name].append(timed(fn))
    return {name: (min(t), max(t) / min(t)) for name, t in times.items()}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--scale", type=float, default=1.0, help="multiplies every input size")
    ap.add_argument("--only", default="", help="comma-separated groups")
    args = ap.parse_args()
    only = set(filter(None, args.only.split(",")))
    print(f"# {platform.node()} {platform.machine()} {platform.python_version()} "
          f"{time.strftime('%Y-%m-%d')}, best of {args.rounds} interleaved rounds")
    print(f"{'group':8} {'input':30} {'ours MB/s':>10} {'spread':>7}  peers (ours/peer speed ratio)",
          flush=True)
    for path in sorted(HERE.glob("side_*.py")):
        module = importlib.import_module(path.stem)
        groups = getattr(module, "GROUPS", None)   # modules with costly inputs name their groups
        if only and groups and not only & set(groups):
            continue
        for case in module.cases(args.scale):
            if only and case.group not in only:
                continue
            res = run_case(case, args.rounds)
            best, spread = res["ours"]
            peers = "  ".join(f"{p}: {res[p][0] / best:.2f}x" for p in case.peers)
            figure = f"{best * 1e3:10.3f}" if case.unit == "ms" else f"{case.size / best / 1e6:10.1f}"
            print(f"{case.group:8} {case.name:30} {figure} {spread:7.2f}  {peers}",
                  flush=True)


if __name__ == "__main__":
    # The side modules import this file as `compare`: one module, so one Elapsed class.
    sys.modules.setdefault("compare", sys.modules["__main__"])
    main()
