"""The agent's command and file tools beside plain Python, in one run.

Each tool call goes through the tool table as the agent makes it (arguments
as JSON, output as the tool's JSON text), reached through the test hooks of
a DADIDAZOD_TESTS build. Prints p50/p99 per call and ours/peer ratios:
- run_command `true` vs `subprocess.run(["true"])` (spawn and reap);
- run_command `head -c 2097152` of a file of printable bytes (2 MiB
  drained, 1 MiB kept and returned as JSON text) vs
  `subprocess.run(..., capture_output=True)` (keeps all 2 MiB);
- file_read of a 4 KiB file vs `open(os.path.realpath(p)).read()`.
Targets: ahead on spawn and drain; file_read at most 1.0x. Peak RSS last.

    python bench/agent/tools_bench.py [--spawns 300] [--drains 30] [--reads 20000]
"""
import argparse
import glob
import importlib
import os
import resource
import statistics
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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--spawns", type=int, default=300)
    ap.add_argument("--drains", type=int, default=30)
    ap.add_argument("--reads", type=int, default=20000)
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

    print(f"peak RSS {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:.1f} MiB")


if __name__ == "__main__":
    main()
