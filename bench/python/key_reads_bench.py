"""Key reads against SQLite (WAL), both file-backed, default caches, one
process: bounds written as expressions of a parameter, short IN lists on a
secondary index and on a composite key's first column, and short key
ranges, on the tables
  t (id INTEGER PRIMARY KEY, a INTEGER, c TEXT), a indexed, N rows
  e (src INTEGER, dst INTEGER, kind TEXT, PRIMARY KEY (src, dst, kind)), N rows
Each statement runs an untimed batch, then R rounds; a round times a batch of B runs on each
engine in turn (the order alternating), every run with fresh parameters
drawn from one seeded sequence that both engines share. Printed per
statement: the best batch's time per run for each, and the ratio
sqlite3 / ours (above 1: we are ahead).

    python bench/python/key_reads_bench.py [--rows 100000] [--rounds 7] [--batch 200]
"""

import argparse
import os
import random
import sqlite3
import tempfile
import time

import dadidazod as dz

STATEMENTS = [
    ("id BETWEEN $1 AND $1 + 99", "SELECT * FROM t WHERE id BETWEEN $1 AND $1 + 99", 1),
    ("id = $1 + 1", "SELECT * FROM t WHERE id = $1 + 1", 1),
    ("id >= $1 AND id < $1 + 100", "SELECT * FROM t WHERE id >= $1 AND id < $1 + 100", 1),
    ("a = $1 * 2 (index)", "SELECT * FROM t WHERE a = $1 * 2", 1),
    ("id IN ($1, $1 + 1)", "SELECT * FROM t WHERE id IN ($1, $1 + 1)", 1),
    ("id = abs($1)", "SELECT * FROM t WHERE id = abs($1)", 1),
    ("range of 100 rows by key", "SELECT * FROM t WHERE id BETWEEN $1 AND $2", 2),
    ("a IN (5 values) (index)", "SELECT * FROM t WHERE a IN ($1, $2, $3, $4, $5)", 5),
    ("key prefix src IN (5 values)", "SELECT * FROM e WHERE src IN ($1, $2, $3, $4, $5)", 5),
    ("id = $1 (point)", "SELECT * FROM t WHERE id = $1", 1),
]


def fill(ours, peer, n):
    rng = random.Random(1)
    ours.execute_script("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, c TEXT);"
                        "CREATE INDEX t_a ON t (a);"
                        "CREATE TABLE e (src INTEGER, dst INTEGER, kind TEXT, PRIMARY KEY (src, dst, kind))")
    peer.executescript("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, c TEXT);"
                       "CREATE INDEX t_a ON t (a);"
                       "CREATE TABLE e (src INTEGER, dst INTEGER, kind TEXT, PRIMARY KEY (src, dst, kind))")
    trows = [(i, rng.randrange(2 * n), f"name-{i:07d}") for i in range(n)]
    erows = [(rng.randrange(n), rng.randrange(n), rng.choice(["a", "b", "c"])) for _ in range(n)]
    erows = list(dict.fromkeys(erows))
    ours.execute("BEGIN")
    for r in trows:
        ours.execute("INSERT INTO t VALUES ($1, $2, $3)", list(r))
    for r in erows:
        ours.execute("INSERT INTO e VALUES ($1, $2, $3)", list(r))
    ours.execute("COMMIT")
    peer.executemany("INSERT INTO t VALUES (?, ?, ?)", trows)
    peer.executemany("INSERT INTO e VALUES (?, ?, ?)", erows)
    peer.commit()


def params_for(rng, sql, count, n):
    if count == 2:
        k = rng.randrange(n - 100)
        return [k, k + 99]
    if "a = $1 * 2" in sql:
        return [rng.randrange(n)]
    if count == 5:
        return [rng.randrange(2 * n if "a IN" in sql else n) for _ in range(5)]
    return [rng.randrange(n - 100)]


def timed(run, batch):
    start = time.perf_counter()
    for params in batch:
        run(params)
    return (time.perf_counter() - start) / len(batch)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=100000)
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--batch", type=int, default=200)
    ap.add_argument("--only", default="")
    args = ap.parse_args()
    where = tempfile.mkdtemp()
    ours = dz.connect(os.path.join(where, "ours.db"), key="bench", create=True)
    peer = sqlite3.connect(os.path.join(where, "peer.db"))
    peer.execute("PRAGMA journal_mode=WAL")
    fill(ours, peer, args.rows)
    print(f"{'statement':34} {'ours us':>9} {'sqlite us':>9} {'ratio':>6}")
    for name, sql, count in STATEMENTS:
        if args.only and args.only not in name:
            continue
        lite = sql.replace("$1", "?1").replace("$2", "?2").replace("$3", "?3").replace("$4", "?4").replace("$5", "?5")
        rng = random.Random(hash(name) & 0xFFFF)
        best_ours = best_peer = float("inf")
        # One untimed batch each first: the caches settle into this statement's pages.
        warm = [params_for(rng, sql, count, args.rows) for _ in range(args.batch)]
        timed(lambda p: ours.query(sql, p).rows, warm)
        timed(lambda p: peer.execute(lite, p).fetchall(), warm)
        for r in range(args.rounds):
            batch = [params_for(rng, sql, count, args.rows) for _ in range(args.batch)]
            a = lambda: timed(lambda p: ours.query(sql, p).rows, batch)
            b = lambda: timed(lambda p: peer.execute(lite, p).fetchall(), batch)
            if r % 2:
                best_peer = min(best_peer, b())
                best_ours = min(best_ours, a())
            else:
                best_ours = min(best_ours, a())
                best_peer = min(best_peer, b())
            # Answers agree (sorted: the engines' orders may differ).
            p = batch[0]
            assert sorted(ours.query(sql, p).rows) == sorted(peer.execute(lite, p).fetchall()), (name, p)
        print(f"{name:34} {best_ours * 1e6:9.1f} {best_peer * 1e6:9.1f} {best_peer / best_ours:6.2f}", flush=True)
    ours.close()
    peer.close()


if __name__ == "__main__":
    main()
