"""The newest row of a (region, kind) prefix through Python: `SELECT ...
FROM atoms WHERE region_id = $1 AND kind = $2 ORDER BY id DESC LIMIT 1`,
read backwards through the (region_id, kind) index, against Python sqlite3
(WAL) on the same seeded rows, file-backed. The parameters change with
every call so that no result cache answers a repeat; the engines take turns
call by call. A variant with a residual condition (`AND text <> $3`) shows
the cost when the index does not answer the whole WHERE.

Printed: median µs per statement of each engine and sqlite3 time / our
time (above 1: we are faster).

    python bench/python/newest_row_bench.py [--atoms 10000] [--calls 2000]
"""

import argparse
import os
import random
import sqlite3
import statistics
import tempfile
import time

import dadidazod as dz

KEY = "bench passphrase"
SCHEMA = ("CREATE TABLE atoms (id INTEGER PRIMARY KEY, region_id INTEGER NOT NULL, kind TEXT NOT NULL, "
          "text TEXT NOT NULL, payload TEXT NOT NULL)")
INDEX = "CREATE INDEX atoms_region_kind ON atoms (region_id, kind)"
KINDS = ["belief", "goal", "fact", "check", "note"]
CASES = {
    "newest": ("SELECT id, text, payload FROM atoms WHERE region_id = $1 AND kind = $2 ORDER BY id DESC LIMIT 1",
               lambda r, k: [r, k]),
    "newest residual": ("SELECT id, text, payload FROM atoms WHERE region_id = $1 AND kind = $2 AND text <> $3 "
                        "ORDER BY id DESC LIMIT 1", lambda r, k: [r, k, "no such text"]),
}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--atoms", type=int, default=10000)
    ap.add_argument("--calls", type=int, default=2000)
    ap.add_argument("--regions", type=int, default=50)
    args = ap.parse_args()
    rng = random.Random(7)
    rows = [(i, rng.randrange(args.regions), rng.choice(KINDS), f"text {i}", "x" * 40) for i in range(1, args.atoms + 1)]
    with tempfile.TemporaryDirectory() as folder:
        ours = dz.connect(os.path.join(folder, "ours.db"), key=KEY, create=True,
                          options=dz.DatabaseOptions(argon2_profile="iot"))
        ours.execute(SCHEMA)
        ours.execute(INDEX)
        ours.execute("BEGIN")
        for r in rows:
            ours.execute("INSERT INTO atoms VALUES ($1, $2, $3, $4, $5)", list(r))
        ours.execute("COMMIT")
        peer = sqlite3.connect(os.path.join(folder, "peer.db"), isolation_level=None)
        peer.execute("PRAGMA journal_mode=WAL")
        peer.execute(SCHEMA.replace("$", "?"))
        peer.execute(INDEX)
        peer.execute("BEGIN")
        peer.executemany("INSERT INTO atoms VALUES (?, ?, ?, ?, ?)", rows)
        peer.execute("COMMIT")
        for name, (sql, params_of) in CASES.items():
            peer_sql = sql.replace("$1", "?1").replace("$2", "?2").replace("$3", "?3")
            # Each (region, kind) pair once per call round, so no call repeats the one before it.
            pairs = [(r, k) for r in range(args.regions) for k in KINDS]
            rng.shuffle(pairs)
            times = {"ours": [], "sqlite3": []}
            for i in range(args.calls):
                params = params_of(*pairs[i % len(pairs)])
                t0 = time.perf_counter()
                got = ours.query(sql, params).rows
                t1 = time.perf_counter()
                want = peer.execute(peer_sql, params).fetchall()
                t2 = time.perf_counter()
                if i < len(pairs) and [tuple(r) for r in got] != [tuple(r) for r in want]:
                    raise SystemExit(f"{name}: rows differ for {params}: {got} vs {want}")
                times["ours"].append(t1 - t0)
                times["sqlite3"].append(t2 - t1)
            o = statistics.median(times["ours"]) * 1e6
            p = statistics.median(times["sqlite3"]) * 1e6
            print(f"{name:16s} ours {o:7.1f} µs  sqlite3 {p:6.1f} µs  sqlite3/ours {p / o:5.2f}")
        ours.close()
        peer.close()


if __name__ == "__main__":
    main()
