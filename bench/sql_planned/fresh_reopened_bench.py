"""The planned-form statements on a database just written by this process
against the same database closed and opened again, ours and sqlite3 side by
side. Users write and then read in one process, and the planned-form bench
measures exactly that, so a handle that reads slower after its own writes
than after a reopen shows up here as fresh / reopened above 1.

Three copies of the planned-form bench's seeded database are written in
this process (ours and sqlite3 each): the first is read as written, the
second closed and opened again here, the third closed and opened by a
newly started process, which times the calls it is sent (the pipe is not
timed). Every call takes new parameters; the six handles run interleaved
(the order rotates per run), since on a shared machine runs taken one
after the other differ by more than the states do. The median ms per
statement over RUNS runs is printed with fresh / reopened and
fresh / new process for each engine, and sqlite3 / ours for each state.

    python bench/sql_planned/fresh_reopened_bench.py [--rows 100000] [--runs 7] [--calls 40] [--only TEXT]
"""

import argparse
import multiprocessing
import os
import random
import resource
import sqlite3
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from planned_form_bench import CASES, KEY, Engine  # noqa: E402
from planned_form_bench import load as load_copy  # noqa: E402

import dadidazod as dz  # noqa: E402


def reopened(folder, engines):
    """The copy's ours and sqlite3 handles, closed and opened again."""
    ours, lite = engines[0], next(e for e in engines if e.name == "sqlite3")
    for eng in engines:
        eng.conn.close()
    ours = Engine(ours.name, dz.connect(os.path.join(folder, "ours.db"), key=KEY), True)
    conn = sqlite3.connect(os.path.join(folder, "sqlite3.db"), isolation_level=None)
    conn.execute("PRAGMA journal_mode=WAL")
    return ours, Engine(lite.name, conn, False)


class Local:
    """A handle of this process, timed here."""

    def __init__(self, eng):
        self.eng = eng

    def time_calls(self, sql, calls):
        start = time.perf_counter()
        for params in calls:
            self.eng.query(sql, params)
        return (time.perf_counter() - start) * 1e3 / len(calls)


def serve(folder, pipe):
    """The child process: opens the copy and times what it is sent."""
    engines = {"ours": Engine("ours", dz.connect(os.path.join(folder, "ours.db"), key=KEY), True)}
    conn = sqlite3.connect(os.path.join(folder, "sqlite3.db"), isolation_level=None)
    conn.execute("PRAGMA journal_mode=WAL")
    engines["sqlite3"] = Engine("sqlite3", conn, False)
    pipe.send("ready")
    while (job := pipe.recv()) is not None:
        name, sql, calls = job
        pipe.send(Local(engines[name]).time_calls(sql, calls))
    for eng in engines.values():
        eng.conn.close()


class Remote:
    """A handle of the child process, timed there: the pipe is not timed."""

    def __init__(self, pipe, name):
        self.pipe, self.name = pipe, name

    def time_calls(self, sql, calls):
        self.pipe.send((self.name, sql, calls))
        return self.pipe.recv()


def run_case(handles, sql, make, args, seed):
    rng = random.Random(seed)
    names = list(handles)
    times = {name: [] for name in names}
    for run in range(args.runs):
        calls = [make(rng, args.rows) for _ in range(args.calls)]
        order = names[run % len(names):] + names[:run % len(names)]
        for name in order:
            times[name].append(handles[name].time_calls(sql, calls))
    return {name: statistics.median(ts) for name, ts in times.items()}


STATES = ("fresh", "reopened", "new process")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=100_000)
    ap.add_argument("--runs", type=int, default=7)
    ap.add_argument("--calls", type=int, default=40)
    ap.add_argument("--only", default="")
    ap.add_argument("--mem-gib", type=float, default=8)
    args = ap.parse_args()
    limit = int(args.mem_gib * 1024**3)
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    with tempfile.TemporaryDirectory() as fresh_dir, tempfile.TemporaryDirectory() as again_dir, \
            tempfile.TemporaryDirectory() as child_dir:
        fresh = load_copy(fresh_dir, args.rows)
        again = reopened(again_dir, load_copy(again_dir, args.rows))
        for eng in load_copy(child_dir, args.rows):
            eng.conn.close()
        pipe, child_end = multiprocessing.Pipe()
        child = multiprocessing.get_context("spawn").Process(target=serve, args=(child_dir, child_end))
        child.start()
        assert pipe.recv() == "ready"
        lite = next(e for e in fresh if e.name == "sqlite3")
        handles = {("ours", "fresh"): Local(fresh[0]), ("ours", "reopened"): Local(again[0]),
                   ("ours", "new process"): Remote(pipe, "ours"),
                   ("sqlite3", "fresh"): Local(lite), ("sqlite3", "reopened"): Local(again[1]),
                   ("sqlite3", "new process"): Remote(pipe, "sqlite3")}
        print("ms per call: written in this process (fresh), closed and opened again here (reopened),")
        print("opened by a newly started process (new process); f/r = fresh / reopened, f/n = fresh / new process")
        cells = "".join(f" {s[:8]:>9}" for s in STATES) + f" {'f/r':>5} {'f/n':>5}  "
        print(f"{'':58} {'ours':^44}{'sqlite3':^44}{'sqlite3 / ours':^30}")
        print(f"{'statement':58}{cells}{cells}" + "".join(f" {s[:8]:>9}" for s in STATES))
        for label, sql, make in CASES:
            if args.only and args.only not in label:
                continue
            m = run_case(handles, sql, make, args, hash(label) & 0xFFFF)
            line = f"{label:58}"
            for engine in ("ours", "sqlite3"):
                ms = [m[(engine, s)] for s in STATES]
                line += "".join(f" {x:9.3f}" for x in ms) + f" {ms[0] / ms[1]:5.2f} {ms[0] / ms[2]:5.2f}  "
            line += "".join(f" {m[('sqlite3', s)] / m[('ours', s)]:9.3f}" for s in STATES)
            print(line, flush=True)
        pipe.send(None)
        child.join()
        for eng in fresh:
            eng.conn.close()
        for eng in again:
            eng.conn.close()


if __name__ == "__main__":
    sys.exit(main())
