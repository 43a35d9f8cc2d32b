"""The agent's command and file tools beside plain Python, in one run.

Each tool call goes through the tool table as the agent makes it (arguments
as JSON, output as the tool's JSON text), reached through the test hooks of
a DADIDAZOD_TESTS build. Prints p50/p99 per call and ours/peer ratios:
- run_command `true` vs `subprocess.run(["true"])` (spawn and reap);
- run_command `head -c 2097152` of a file of printable bytes (2 MiB
  drained, 1 MiB kept and returned as JSON text) vs
  `subprocess.run(..., capture_output=True)` (keeps all 2 MiB);
- file_read of a 4 KiB file vs `open(os.path.realpath(p)).read()`;
- the audit chain at each size of --checks: `BeliefGraph.record_check` per
  second and one `verify_chain`, vs the same chain kept in Python's sqlite3
  (a row and a commit per check, BLAKE3 from PyPI `blake3`; verifying scans
  the rows and rehashes each).
Targets: ahead on spawn, drain and both chain figures; file_read at most
1.0x. Peak RSS last.

    python bench/agent/tools_bench.py [--spawns 300] [--drains 30] [--reads 20000] [--checks 10000,100000]
"""
import argparse
import glob
import importlib
import os
import resource
import sqlite3
import statistics
import struct
import subprocess
import sys
import tempfile
import time

import dadidazod as dz

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def load_hooks():
    where = os.environ.get("DADIDAZOD_HOOKS_DIR")
    if where is None:
        dirs = glob.glob(os.path.join(ROOT, "build", "py_hooks")) + glob.glob(os.path.join(ROOT, "build", "*", "py_hooks"))
        if not dirs:
            sys.exit("test hooks not built (build with DADIDAZOD_TESTS=ON, or set DADIDAZOD_HOOKS_DIR)")
        where = max(dirs, key=os.path.getmtime)
    sys.path.insert(0, where)
    return importlib.import_module("_testhooks")


def pct(nanos, q):
    s = sorted(nanos)
    return s[min(len(s) - 1, int(q * len(s)))] / 1000.0  # microseconds


def timed(fn, n):
    out = []
    for _ in range(n):
        t = time.perf_counter_ns()
        fn()
        out.append(time.perf_counter_ns() - t)
    return out


def row(label, ours, peer):
    o50, o99, p50, p99 = pct(ours, 0.5), pct(ours, 0.99), pct(peer, 0.5), pct(peer, 0.99)
    print(f"{label:<34} ours p50 {o50:10.1f} us  p99 {o99:10.1f} us | peer p50 {p50:10.1f} us  p99 {p99:10.1f} us"
          f" | ratio p50 {o50 / p50:5.2f}x  p99 {o99 / p99:5.2f}x")


def sqlite_chain(path, n):
    """The peer: the audit chain as rows of sqlite3, one commit per check."""
    import blake3

    def canonical(action, goal, self_model, ts, prev):
        a, p = action.encode(), prev.encode()
        return (struct.pack("<IQ", 1, len(a)) + a + struct.pack("<qqBBBIIqQ", goal, self_model, 1, 1, 0, 0, 3, ts, len(p))
                + p)

    con = sqlite3.connect(path)
    con.execute("CREATE TABLE audit (id INTEGER PRIMARY KEY, action TEXT, goal INTEGER, self_model INTEGER, "
                "ts INTEGER, prev TEXT, hash TEXT)")
    con.commit()
    prev = ""
    t = time.perf_counter()
    for i in range(n):
        ts = time.time_ns() // 1000
        h = blake3.blake3(canonical("act", 1, 2, ts, prev)).hexdigest()
        con.execute("INSERT INTO audit (action, goal, self_model, ts, prev, hash) VALUES (?, ?, ?, ?, ?, ?)",
                    ("act", 1, 2, ts, prev, h))
        con.commit()
        prev = h
    append = time.perf_counter() - t
    t = time.perf_counter()
    expected, ok = "", True
    for action, goal, self_model, ts, p, h in con.execute(
            "SELECT action, goal, self_model, ts, prev, hash FROM audit ORDER BY id"):
        ok = ok and p == expected and blake3.blake3(canonical(action, goal, self_model, ts, p)).hexdigest() == h
        expected = h
    verify = time.perf_counter() - t
    assert ok
    con.close()
    return append, verify


def our_chain(path, n):
    """Ours on a database file, as the peer keeps its chain on one."""
    mem = dz.connect(path, key="k", options=dz.DatabaseOptions(argon2_profile="iot")).memory()
    mem.create_region("r", dz.MockEmbedder(8))
    graph = dz.BeliefGraph(mem, "r")
    goal = graph.add_goal(dz.Goal("g"))
    self_model = graph.set_self_model(dz.SelfModel("agent"))
    check = dz.CoInstantiationCheck("act", goal, self_model, True, True, 0, 3)
    t = time.perf_counter()
    for _ in range(n):
        graph.record_check(check, goal)
    append = time.perf_counter() - t
    t = time.perf_counter()
    report = graph.verify_chain()
    verify = time.perf_counter() - t
    assert report.valid and report.total_checks == n
    return append, verify


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--spawns", type=int, default=300)
    ap.add_argument("--drains", type=int, default=30)
    ap.add_argument("--reads", type=int, default=20000)
    ap.add_argument("--checks", default="10000,100000", help="comma-separated chain sizes")
    args = ap.parse_args()
    hooks = load_hooks()

    with tempfile.TemporaryDirectory() as d:
        def tools(build):
            r = dz._core.ToolRegistry()
            build(r)
            return r

        ours, size = hooks.time_registry_tool(tools(lambda r: r.add_run_command(["true"], d, 10000)),
                                              "run_command", '{"program":"true"}', args.spawns)
        assert size > 0
        peer = timed(lambda: subprocess.run(["true"], cwd=d), args.spawns)
        row("run_command true (spawn)", ours, peer)

        with open(os.path.join(d, "big"), "w") as f:
            f.write("y" * 2097152)
        drain = '{"program":"head","args":["-c","2097152","big"]}'
        ours, size = hooks.time_registry_tool(tools(lambda r: r.add_run_command(["head"], d, 10000)),
                                              "run_command", drain, args.drains)
        assert size > 1048576
        peer = timed(lambda: subprocess.run(["head", "-c", "2097152", "big"], cwd=d, capture_output=True),
                     args.drains)
        row("run_command 2 MiB drain", ours, peer)

        path = os.path.join(d, "f.txt")
        with open(path, "w") as f:
            f.write("x" * 4096)
        ours, size = hooks.time_registry_tool(tools(lambda r: r.add_file_read([d])), "file_read",
                                              '{"path":"f.txt"}', args.reads)
        assert size == 4096

        def py_read():
            with open(os.path.realpath(path)) as f:
                return f.read()

        peer = timed(py_read, args.reads)
        row("file_read 4 KiB", ours, peer)

        for n in (int(x) for x in args.checks.split(",") if x):
            ours_append, ours_verify = our_chain(os.path.join(d, f"ours{n}.db"), n)
            peer_append, peer_verify = sqlite_chain(os.path.join(d, f"chain{n}.db"), n)
            print(f"audit chain {n:>7} checks: record_check/s ours {n / ours_append:10.1f} | peer "
                  f"{n / peer_append:10.1f} | ratio {peer_append / ours_append:5.2f}x speed")
            print(f"audit chain {n:>7} checks: verify_chain ours {ours_verify * 1e3:10.1f} ms | peer "
                  f"{peer_verify * 1e3:10.1f} ms | ratio {ours_verify / peer_verify:5.2f}x time")

    print(f"peak RSS {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:.1f} MiB")


if __name__ == "__main__":
    main()
