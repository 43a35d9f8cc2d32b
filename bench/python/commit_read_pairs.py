"""Instructions of a point read right after a commit, through `dadidazod`
SQL: one table of N rows (id INTEGER PRIMARY KEY, k INTEGER with an index,
v TEXT); each pair writes one row, committed, then reads one row by key or
by the index, alternating. The reads change with every pair, and every
read follows a commit, so no result cache answers it.

Modes (`--mode`): `auto` writes with an autocommit INSERT on the reading
connection; `explicit` writes in BEGIN ... COMMIT on it; `other` writes
through a second connection of the same file, the reader seeing its commit.

Run it under `valgrind --tool=callgrind --collect-atstart=no
--toggle-collect=<the marked function>` or `perf stat`; `--pairs` sets the
timed pairs; the untimed set-up runs first. Prints µs per pair.

    python bench/python/commit_read_pairs.py [--rows 2000] [--pairs 200] [--mode auto]
"""

import argparse
import os
import random
import tempfile
import time

import dadidazod as dz

KEY = "bench passphrase"


def timed_pairs(writer, reader, mode, pairs, rows, rng, first_id):
    """The measured part: one committed write then one point read, `pairs` times."""
    next_id = first_id
    read_time = 0.0
    for i in range(pairs):
        row = [next_id, rng.randrange(10**9), f"note-{i}"]
        next_id += 1
        if mode == "explicit":
            writer.execute("BEGIN")
            writer.execute("INSERT INTO t VALUES ($1, $2, $3)", row)
            writer.execute("COMMIT")
        else:
            writer.execute("INSERT INTO t VALUES ($1, $2, $3)", row)
        target = rng.randrange(rows)
        start = time.perf_counter()
        if i % 2 == 0:
            reader.query("SELECT id, k, v FROM t WHERE id = $1", [target]).rows
        else:
            reader.query("SELECT id, k, v FROM t WHERE k = $1", [target * 7]).rows
        read_time += time.perf_counter() - start
    return read_time


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=2000)
    ap.add_argument("--pairs", type=int, default=200)
    ap.add_argument("--mode", choices=["auto", "explicit", "other"], default="auto")
    args = ap.parse_args()
    rng = random.Random(7)
    folder = tempfile.mkdtemp(prefix="commit_read_pairs_")
    path = os.path.join(folder, "pairs.db")
    opts = dz.DatabaseOptions(argon2_profile="iot", sync_mode="off")
    reader = dz.connect(path, key=KEY, create=True, options=opts)
    reader.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, k INTEGER NOT NULL, v TEXT NOT NULL)")
    reader.execute("CREATE INDEX t_k ON t (k)")
    reader.execute("BEGIN")
    for i in range(args.rows):
        reader.execute("INSERT INTO t VALUES ($1, $2, $3)", [i, i * 7, f"row-{i}"])
    reader.execute("COMMIT")
    writer = dz.connect(path, key=KEY) if args.mode == "other" else reader
    # Warm the statement caches and pages before the measured part.
    timed_pairs(writer, reader, args.mode, 20, args.rows, rng, args.rows)
    start = time.perf_counter()
    reads = timed_pairs(writer, reader, args.mode, args.pairs, args.rows, rng, args.rows + 20)
    elapsed = time.perf_counter() - start
    print(f"mode {args.mode}: {elapsed / args.pairs * 1e6:.1f} µs per pair, {reads / args.pairs * 1e6:.1f} µs "
          f"per read, over {args.pairs} pairs")


if __name__ == "__main__":
    main()
