"""The MCP server over stdio beside a server written with the official SDK.

    python bench/mcp/stdio_bench.py [--requests 5000]

Needs the installed `dadidazod` package and PyPI `mcp`. A raw driver speaks
newline-delimited JSON-RPC to each server and matches answers by id; both
are spawned the same way (this Python, `-c`). Figures: spawn to initialize
answer (ours creates and opens a new database), ping and tools/list
requests per second with 1 and 16 requests in flight, p50/p99 latency, the
child's peak RSS. Ratios above 1 mean we are ahead.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
INIT = {"jsonrpc": "2.0", "id": 0, "method": "initialize",
        "params": {"protocolVersion": "2025-11-25", "capabilities": {},
                   "clientInfo": {"name": "bench", "version": "1"}}}


def ours(scratch):
    db = os.path.join(scratch, "bench.db")
    cmd = [sys.executable, "-c", "import sys, dadidazod; sys.exit(dadidazod.mcp_main(sys.argv[1:]))",
           "--db", db, "--embedder", "mock", "--tool-rate-limit", "4294967295"]
    return cmd, {**os.environ, "VANTREL_KEY": "bench passphrase"}


def peer(_scratch):
    return [sys.executable, os.path.join(HERE, "peer_server.py")], dict(os.environ)


class Driver:
    def __init__(self, cmd, env):
        self.start = time.perf_counter()
        self.proc = subprocess.Popen(cmd, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, bufsize=0)
        self.out = self.proc.stdout
        self.next_id = 1
        self.buffer = b""

    def send(self, obj):
        self.proc.stdin.write(json.dumps(obj, separators=(",", ":")).encode() + b"\n")

    def recv(self):
        while b"\n" not in self.buffer:
            chunk = os.read(self.out.fileno(), 1 << 16)
            if not chunk:
                raise RuntimeError("server ended its output")
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return json.loads(line)

    def initialize(self):
        self.send(INIT)
        answer = self.recv()
        assert "result" in answer, answer
        spawn_ms = (time.perf_counter() - self.start) * 1000
        self.send({"jsonrpc": "2.0", "method": "notifications/initialized"})
        return spawn_ms

    def run(self, method, count, window):
        """Requests per second and the latencies (seconds) of `count` requests."""
        sent_at = {}
        latencies = []
        t0 = time.perf_counter()
        issued = 0
        while issued < min(window, count):
            self._issue(method, sent_at)
            issued += 1
        while len(latencies) < count:
            answer = self.recv()
            now = time.perf_counter()
            assert "result" in answer, answer
            latencies.append(now - sent_at.pop(answer["id"]))
            if issued < count:
                self._issue(method, sent_at)
                issued += 1
        return count / (time.perf_counter() - t0), sorted(latencies)

    def _issue(self, method, sent_at):
        rid = self.next_id
        self.next_id += 1
        sent_at[rid] = time.perf_counter()
        self.send({"jsonrpc": "2.0", "id": rid, "method": method})

    def close(self):
        self.proc.stdin.close()
        _, status, usage = os.wait4(self.proc.pid, 0)
        return usage.ru_maxrss  # KiB


def pct(sorted_values, p):
    return sorted_values[min(len(sorted_values) - 1, int(p * len(sorted_values)))] * 1e6


def measure(make, requests):
    with tempfile.TemporaryDirectory() as scratch:
        cmd, env = make(scratch)
        d = Driver(cmd, env)
        figures = {"spawn to initialize ms": d.initialize()}
        d.run("ping", 200, 1)  # warm-up
        for method in ("ping", "tools/list"):
            for window in (1, 16):
                rate, lat = d.run(method, requests, window)
                key = f"{method} x{window}"
                figures[f"{key} req/s"] = rate
                figures[f"{key} p50 us"] = pct(lat, 0.50)
                figures[f"{key} p99 us"] = pct(lat, 0.99)
        figures["peak RSS MiB"] = d.close() / 1024
        return figures


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--requests", type=int, default=5000)
    args = ap.parse_args()
    a = measure(ours, args.requests)
    b = measure(peer, args.requests)
    print(f"{'figure':32} {'ours':>12} {'peer (SDK)':>12} {'ratio':>8}")
    for key in a:
        higher_is_better = key.endswith("req/s")
        ratio = a[key] / b[key] if higher_is_better else b[key] / a[key]
        print(f"{key:32} {a[key]:12.1f} {b[key]:12.1f} {ratio:8.2f}")


if __name__ == "__main__":
    main()
