"""The memory tools over stdio beside an SDK server over sqlite3.

    python bench/mcp/memory_bench.py [--calls 2000] [--stored 0,1000,100000]

Needs the installed `dadidazod` package and PyPI `mcp`. A raw driver speaks
newline-delimited JSON-RPC to each server (legacy initialize, then
tools/call) and matches answers by id. Cells: mem_remember (~200-byte text,
no key) against `remember`, mem_recall {"query": word} against `recall`,
with 1 and 16 calls in flight, and each recall right after a remember, on
0, 1,000 and 100,000 stored atoms
(loaded by batches; the remember calls come first, so recall also reads
the atoms they stored) (the same
texts on both sides), our region encrypted and plaintext; and one
mem_remember_batch of 1,000 against `remember_batch`. Figures: calls per
second, p50/p99 latency, the child's peak RSS and the bytes on disk (every
file of the side: ours with its side files, the peer with its WAL), as
file sizes and as the blocks the files hold.
Ratios above 1 mean we are ahead; the target
column is the ratio to reach, and the last table the growth of our call
cost from the smallest to the largest history.
"""

import argparse
import json
import os
import random
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
INIT = {"jsonrpc": "2.0", "id": 0, "method": "initialize",
        "params": {"protocolVersion": "2025-11-25", "capabilities": {},
                   "clientInfo": {"name": "bench", "version": "1"}}}
WORDS = ("memory agent region atom recall vector keyword signal planner context budget river stone cloud "
         "garden window orbit silver harbor meadow lantern quartz ember falcon canyon").split()


def text_of(rng):
    out = []
    while sum(len(w) + 1 for w in out) < 200:
        out.append(rng.choice(WORDS))
    return " ".join(out)[:200]


class Side:
    """One server: how it is started and how its three calls are spelled."""

    def __init__(self, name, cmd, env, files, remember, batch, recall):
        self.name, self.cmd, self.env, self.files = name, cmd, env, files
        self.remember, self.batch, self.recall = remember, batch, recall


def ours(scratch, mode):
    db = os.path.join(scratch, "ours.db")
    cmd = [sys.executable, "-c", "import sys, dadidazod; sys.exit(dadidazod.mcp_main(sys.argv[1:]))",
           "--db", db, "--embedder", "mock", "--region-mode", mode, "--tool-rate-limit", "4294967295"]
    keys = iter(range(1 << 62))
    # The database and its side files (key file, audit log, region and
    # atom key stores): all of them are what the server keeps on disk.
    files = [db] + [db + suffix for suffix in (".vantrel-keys", ".vantrel-audit", ".vantrel-regions",
                                               ".vantrel-atomkeys")]
    return Side(f"ours ({mode})", cmd, {**os.environ, "VANTREL_KEY": "bench passphrase"}, files,
                lambda t: ("mem_remember", {"text": t}),
                lambda ts: ("mem_remember_batch",
                            {"atoms": [{"text": t, "idempotency_key": f"k{next(keys)}"} for t in ts]}),
                lambda q: ("mem_recall", {"query": q}))


def peer(scratch):
    db = os.path.join(scratch, "peer.db")
    return Side("peer (SDK + sqlite3)", [sys.executable, os.path.join(HERE, "peer_memory_server.py"), db],
                dict(os.environ), [db, db + "-wal", db + "-shm"],
                lambda t: ("remember", {"text": t}), lambda ts: ("remember_batch", {"texts": ts}),
                lambda q: ("recall", {"query": q}))


class Driver:
    def __init__(self, side):
        self.proc = subprocess.Popen(side.cmd, env=side.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, bufsize=0)
        self.next_id = 1
        self.buffer = b""
        self.send(INIT)
        assert "result" in self.recv()
        self.send({"jsonrpc": "2.0", "method": "notifications/initialized"})

    def send(self, obj):
        self.proc.stdin.write(json.dumps(obj, separators=(",", ":")).encode() + b"\n")

    def recv(self):
        while b"\n" not in self.buffer:
            chunk = os.read(self.proc.stdout.fileno(), 1 << 20)
            if not chunk:
                raise RuntimeError("server ended its output")
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return json.loads(line)

    def run(self, calls, window):
        """Calls per second and sorted latencies (seconds) of the (tool, args) calls."""
        sent_at, latencies = {}, []
        it = iter(calls)
        t0 = time.perf_counter()

        def issue():
            call = next(it, None)
            if call is None:
                return False
            rid = self.next_id
            self.next_id += 1
            sent_at[rid] = time.perf_counter()
            self.send({"jsonrpc": "2.0", "id": rid, "method": "tools/call",
                       "params": {"name": call[0], "arguments": call[1]}})
            return True

        for _ in range(window):
            issue()
        while sent_at:
            answer = self.recv()
            result = answer.get("result")
            assert result is not None and not result.get("isError"), answer
            latencies.append(time.perf_counter() - sent_at.pop(answer["id"]))
            issue()
        return len(latencies) / (time.perf_counter() - t0), sorted(latencies)

    def close(self):
        self.proc.stdin.close()
        _, _, usage = os.wait4(self.proc.pid, 0)
        return usage.ru_maxrss  # KiB


def allocated_bytes(path):
    """The bytes a file holds on disk: a commit grows our file by a step
    (up to 4 MiB below 64 MiB) whose unwritten tail is a hole."""
    st = os.stat(path)
    return min(st.st_size, st.st_blocks * 512)


def pct(values, p):
    return values[min(len(values) - 1, int(p * len(values)))] * 1e6


def store_atoms(d, side, rng, stored):
    """Fills a side with `stored` atoms in batches of 1,000 before it is measured."""
    texts = [text_of(rng) for _ in range(stored)]
    for i in range(0, stored, 1000):
        d.run([side.batch(texts[i:i + 1000])], 1)


def measure(make, stored, calls):
    """Figures of one side on one stored-atom count."""
    rng = random.Random(7)
    figures = {}
    with tempfile.TemporaryDirectory() as scratch:
        side = make(scratch)
        d = Driver(side)
        store_atoms(d, side, rng, stored)
        for window in (1, 16):
            rate, lat = d.run([side.remember(text_of(rng)) for _ in range(calls)], window)
            figures[f"remember x{window} calls/s"] = rate
            figures[f"remember x{window} p50 us"] = pct(lat, 0.5)
            figures[f"remember x{window} p99 us"] = pct(lat, 0.99)
            rate, lat = d.run([side.recall(rng.choice(WORDS)) for _ in range(calls)], window)
            figures[f"recall x{window} calls/s"] = rate
            figures[f"recall x{window} p50 us"] = pct(lat, 0.5)
            figures[f"recall x{window} p99 us"] = pct(lat, 0.99)
        # Each recall right after a remember: the first read of a new state
        # of the history, which should cost the write, not the history.
        lat = []
        for _ in range(calls):
            d.run([side.remember(text_of(rng))], 1)
            lat.extend(d.run([side.recall(rng.choice(WORDS))], 1)[1])
        lat.sort()
        figures["recall after remember p50 us"] = pct(lat, 0.5)
        figures["recall after remember p99 us"] = pct(lat, 0.99)
        rate, lat = d.run([side.batch([text_of(rng) for _ in range(1000)])], 1)
        figures["remember_batch 1000 ms"] = lat[0] * 1000
        figures["peak RSS MiB"] = d.close() / 1024
        present = [f for f in side.files if os.path.exists(f)]
        figures["disk MiB"] = sum(os.path.getsize(f) for f in present) / (1 << 20)
        figures["disk MiB allocated"] = sum(allocated_bytes(f) for f in present) / (1 << 20)
    return figures


def measure_batch(make, stored, seed):
    """Milliseconds of one mem_remember_batch of 1,000 after `stored` atoms."""
    rng = random.Random(seed)
    with tempfile.TemporaryDirectory() as scratch:
        side = make(scratch)
        d = Driver(side)
        store_atoms(d, side, rng, stored)
        _, lat = d.run([side.batch([text_of(rng) for _ in range(1000)])], 1)
        d.close()
    return lat[0] * 1000


def batch_only(counts, rounds):
    """The batch row alone: sides interleaved in every round, texts new each round, medians compared."""
    makers = [("peer", peer)] + [(mode, lambda s, m=mode: ours(s, m)) for mode in ("encrypted", "plaintext")]
    for stored in counts:
        times = {name: [] for name, _ in makers}
        for r in range(rounds):
            for name, make in makers:
                times[name].append(measure_batch(make, stored, 100 + r))
        med = {name: sorted(v)[len(v) // 2] for name, v in times.items()}
        print(f"\n{stored} stored atoms, remember_batch 1000 ms, median of {rounds}")
        print(f"{'side':10} {'ours':>9} {'peer':>9} {'ratio':>7} {'target':>7}")
        for mode in ("encrypted", "plaintext"):
            print(f"{mode:10} {med[mode]:9.1f} {med['peer']:9.1f} {med['peer'] / med[mode]:7.2f} {1.0:7.2f}")


TARGETS = {"disk MiB": 0.5, "disk MiB allocated": 0.5}  # at most twice the peer's bytes; every other ratio at least 1.0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--calls", type=int, default=2000)
    ap.add_argument("--stored", default="0,1000,100000")
    ap.add_argument("--batch-only", type=int, metavar="ROUNDS", default=0,
                    help="run only the remember_batch row, ROUNDS fresh servers per side and stored count")
    args = ap.parse_args()
    counts = [int(s) for s in args.stored.split(",")]
    if args.batch_only:
        batch_only(counts, args.batch_only)
        return
    ours_by_count = {}
    for stored in counts:
        # Peer and ours alternate on each count, so that load on the machine
        # falls on both sides alike.
        b = measure(peer, stored, args.calls)
        for mode in ("encrypted", "plaintext"):
            a = measure(lambda s: ours(s, mode), stored, args.calls)
            ours_by_count[(mode, stored)] = a
            print(f"\n{stored} stored atoms, ours {mode} vs peer (SDK + sqlite3)")
            print(f"{'figure':28} {'ours':>12} {'peer':>12} {'ratio':>8} {'target':>7}")
            for key in a:
                higher_is_better = key.endswith("calls/s")
                ratio = a[key] / b[key] if higher_is_better else b[key] / a[key]
                target = TARGETS.get(key, 1.0) if key != "peak RSS MiB" else float("nan")
                print(f"{key:28} {a[key]:12.1f} {b[key]:12.1f} {ratio:8.2f} {target:7.2f}")
    if len(counts) > 1:
        first, last = counts[0], counts[-1]
        print(f"\nours at {last} stored atoms against ours at {first} (cost growth; target at most 1.20)")
        for mode in ("encrypted", "plaintext"):
            a, z = ours_by_count[(mode, first)], ours_by_count[(mode, last)]
            for key in a:
                if key.endswith("calls/s"):
                    print(f"{mode:10} {key:28} {a[key] / z[key]:8.2f}")
                elif key.endswith(" us"):
                    print(f"{mode:10} {key:28} {z[key] / a[key]:8.2f}")


if __name__ == "__main__":
    main()
