"""Belief-graph reads and writes as the region's history grows, beside
Python's sqlite3, in one run.

At each --atoms size the region holds that many atoms (notes, tasks and
audit records interleaved, every task refining the goal), written in bulk;
the peer holds the same rows in an atoms table indexed on (region, kind, id)
and an edges table keyed (src, dst, kind), one commit per write. Per size,
timed per call (median over --calls calls, the two engines interleaved call
by call):
- fetch_last: the newest audit record (one atom in fifty is one) (ours Memory.fetch_last; peer
  ORDER BY id DESC LIMIT 1 on the index);
- fetch: the 10 newest tasks (ours Memory.fetch newest=True);
- fetch_one: one atom by id, a different one each call;
- link: a derived_from edge between two existing atoms (ours Memory.link,
  which checks both ends live; peer one INSERT and commit);
- has_provenance: whether an action refines the goal (it does not);
- provenance_held: the same for a task that does refine it (ours also reads
  the edge's ends and the goal, which must be live and immutable);
- record_check: one audit check appended to the chain (peer: read the head,
  hash with BLAKE3, insert, commit);
- verify_chain: the whole chain replayed, every record's link and hash
  checked (peer: scan the region's audit rows in id order, rehash each with
  BLAKE3). The chain holds one record per fifty atoms plus the calls above.
Before each call of the reads whose arguments repeat (fetch_last, fetch,
has_provenance, provenance_held) both engines store one note atom, untimed, so that no
result cache answers a repeat. Ratio = peer time / ours (above 1: ours faster). The last column compares
ours with ours at the smallest size: the target is flat (at most 1.2x).

    python bench/agent/graph_bench.py [--atoms 1000,3000,6000,100000] [--calls 200]
"""
import argparse
import json
import sqlite3
import statistics
import struct
import time

import blake3

import dadidazod as dz

REGION = "g"


def canonical(action, goal, self_model, ts, prev):
    a, p = action.encode(), prev.encode()
    return (struct.pack("<IQ", 1, len(a)) + a + struct.pack("<qqBBBIIqQ", goal, self_model, 1, 1, 0, 0, 3, ts, len(p))
            + p)


class Ours:
    def __init__(self):
        self.mem = dz.connect(None, key="k", options=dz.DatabaseOptions(argon2_profile="iot")).memory()
        self.mem.create_region(REGION, dz.MockEmbedder(8))
        self.graph = dz.BeliefGraph(self.mem, REGION)
        self.goal = self.graph.add_goal(dz.Goal("g"))
        self.self_model = self.graph.set_self_model(dz.SelfModel("agent"))
        self.task = self.graph.add_task(dz.Task("refining"), [], self.goal)
        self.check = dz.CoInstantiationCheck("act", self.goal, self.self_model, True, True, 0, 3)
        self.ids = []
        self.count = 3

    def grow(self, n):
        checks = max(3, (n - self.count) // 50)
        while self.count < n:
            batch = min(5000, n - self.count)
            atoms = [{"kind": ("note", "task", "evidence")[i % 3], "text": f"atom {self.count + i}",
                      "payload": {"i": self.count + i}, "immutable": True} for i in range(batch)]
            self.ids += self.mem.remember_batch(REGION, atoms)
            self.count += batch
        # One audit record in fifty atoms: a chain that grows with the history.
        for _ in range(checks):
            self.graph.record_check(self.check, self.goal)

    def store_note(self, i):
        self.mem.remember_batch(REGION, [{"kind": "note", "text": f"between {i}", "payload": {"i": i}}])

    def fetch_last(self):
        return self.mem.fetch_last(REGION, "audit")

    def fetch(self):
        return self.mem.fetch(REGION, "task", limit=10, newest=True)

    def fetch_one(self, i):
        return self.mem.fetch_one(REGION, self.ids[i % len(self.ids)])

    def link(self, i):
        self.mem.link(REGION, self.ids[-1 - (i % 500)], self.ids[i % 500], "derived_from")

    def has_provenance(self):
        return self.graph.has_provenance(self.ids[-1], self.goal)

    def provenance_held(self):
        assert self.graph.has_provenance(self.task, self.goal)

    def record_check(self):
        self.graph.record_check(self.check, self.goal)

    def verify_chain(self):
        report = self.graph.verify_chain()
        assert report.valid, report


class Peer:
    def __init__(self):
        self.con = sqlite3.connect(":memory:", isolation_level=None)
        self.con.executescript("""
            CREATE TABLE atoms (id INTEGER PRIMARY KEY, region TEXT, kind TEXT, text TEXT, payload TEXT);
            CREATE INDEX atoms_region_kind ON atoms(region, kind, id);
            CREATE TABLE edges (src INTEGER, dst INTEGER, kind TEXT, PRIMARY KEY (src, dst, kind));
            CREATE TABLE audit (id INTEGER PRIMARY KEY, region TEXT, prev TEXT, hash TEXT, ts INTEGER);
            CREATE INDEX audit_region ON audit(region, id);
        """)
        self.goal = self.con.execute("INSERT INTO atoms (region, kind, text, payload) VALUES (?, 'goal', 'g', '{}')",
                                     (REGION,)).lastrowid
        self.task = self.con.execute("INSERT INTO atoms (region, kind, text, payload) VALUES (?, 'task', 't', '{}')",
                                     (REGION,)).lastrowid
        self.con.execute("INSERT INTO edges VALUES (?, ?, 'refines')", (self.task, self.goal))
        self.ids = []
        self.count = 3

    def grow(self, n):
        checks = max(3, (n - self.count) // 50)
        self.con.execute("BEGIN")
        while self.count < n:
            i = self.count
            self.ids.append(self.con.execute("INSERT INTO atoms (region, kind, text, payload) VALUES (?, ?, ?, ?)",
                                             (REGION, ("note", "task", "evidence")[i % 3], f"atom {i}",
                                              json.dumps({"i": i}))).lastrowid)
            self.count += 1
        for _ in range(checks):
            self.record_check()
        self.con.execute("COMMIT")

    def store_note(self, i):
        self.con.execute("INSERT INTO atoms (region, kind, text, payload) VALUES (?, 'note', ?, ?)",
                         (REGION, f"between {i}", json.dumps({"i": i})))

    def fetch_last(self):
        return self.con.execute("SELECT * FROM audit WHERE region = ? ORDER BY id DESC LIMIT 1", (REGION,)).fetchone()

    def fetch(self):
        return self.con.execute("SELECT * FROM atoms WHERE region = ? AND kind = 'task' ORDER BY id DESC LIMIT 10",
                                (REGION,)).fetchall()

    def fetch_one(self, i):
        return self.con.execute("SELECT * FROM atoms WHERE id = ? AND region = ?",
                                (self.ids[i % len(self.ids)], REGION)).fetchone()

    def link(self, i):
        self.con.execute("INSERT OR REPLACE INTO edges VALUES (?, ?, 'derived_from')",
                         (self.ids[-1 - (i % 500)], self.ids[i % 500]))

    def has_provenance(self):
        return self.con.execute("SELECT 1 FROM edges WHERE src = ? AND dst = ? AND kind = 'refines'",
                                (self.ids[-1], self.goal)).fetchone()

    def provenance_held(self):
        assert self.con.execute("SELECT 1 FROM edges WHERE src = ? AND dst = ? AND kind = 'refines'",
                                (self.task, self.goal)).fetchone()

    def record_check(self):
        head = self.con.execute("SELECT hash FROM audit WHERE region = ? ORDER BY id DESC LIMIT 1",
                                (REGION,)).fetchone()
        prev = head[0] if head else ""
        ts = time.time_ns() // 1000
        h = blake3.blake3(canonical("act", 1, 2, ts, prev)).hexdigest()
        self.con.execute("INSERT INTO audit (region, prev, hash, ts) VALUES (?, ?, ?, ?)", (REGION, prev, h, ts))

    def verify_chain(self):
        expected = ""
        for prev, h, ts in self.con.execute("SELECT prev, hash, ts FROM audit WHERE region = ? ORDER BY id", (REGION,)):
            assert prev == expected and blake3.blake3(canonical("act", 1, 2, ts, prev)).hexdigest() == h
            expected = h


OPS = ["fetch_last", "fetch", "fetch_one", "link", "has_provenance", "provenance_held", "record_check", "verify_chain"]


# Reads whose arguments repeat from call to call: a write goes before each.
REPEATING_READS = ("fetch_last", "fetch", "has_provenance", "provenance_held")


def call(engine, op, i):
    if op in REPEATING_READS:
        engine.store_note(i)
    fn = getattr(engine, op)
    t = time.perf_counter_ns()
    fn(i) if op in ("fetch_one", "link") else fn()
    return time.perf_counter_ns() - t


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--atoms", default="1000,3000,6000,100000")
    ap.add_argument("--calls", type=int, default=200)
    args = ap.parse_args()
    sizes = [int(x) for x in args.atoms.split(",") if x]
    ours, peer = Ours(), Peer()
    first = {}
    print(f"graph operations, us/call (median of {args.calls}, interleaved); ratio = peer/ours; "
          f"growth = ours / ours at {sizes[0]} atoms", flush=True)
    for n in sizes:
        ours.grow(n)
        peer.grow(n)
        for op in OPS:
            o, p = [], []
            for i in range(args.calls):
                o.append(call(ours, op, i))
                p.append(call(peer, op, i))
            om, pm = statistics.median(o) / 1000.0, statistics.median(p) / 1000.0
            first.setdefault(op, om)
            print(f"  {n:>7} atoms  {op:<15} ours {om:9.1f} | sqlite {pm:7.1f} | ratio {pm / om:6.3f}"
                  f" | growth {om / first[op]:5.2f}x", flush=True)
    report = ours.graph.verify_chain()
    assert report.valid, report


if __name__ == "__main__":
    main()
