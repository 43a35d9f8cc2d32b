"""INSERT, UPDATE and DELETE statements through Python, one statement per
call, against Python sqlite3 (WAL) and SQLCipher (PyPI sqlcipher3) when it
is installed, in one process with the engines' runs interleaved.

The table has five columns and a secondary index:
t (id INTEGER PRIMARY KEY, a INTEGER, b TEXT, c REAL, d INTEGER), index on a.

- INSERT of ROWS rows in one transaction, one parameterised statement each;
- UPDATE by primary key, 2,000 statements in one transaction (SET c, d);
- DELETE by primary key, 1,000 statements in one transaction.

Each round draws fresh keys and values (seeded per round), so no engine's
cache answers a repeat. Prints the median time of each case per engine (its
COMMIT's share in parentheses) and peer time / ours (above 1: we are faster), with the targets (>= 0.8 against
sqlite3, >= 1.0 against SQLCipher).

    python bench/dml/dml_statements.py [--rows 100000] [--rounds 5] [--only insert,update,delete] [--general]
"""

import argparse
import os
import random
import shutil
import sqlite3
import statistics
import tempfile
import time

try:
    import sqlcipher3
except ImportError:  # the peer is optional: report what is there
    sqlcipher3 = None

import dadidazod as dz

CREATE = "CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b TEXT, c REAL, d INTEGER)"
INDEX = "CREATE INDEX t_a ON t (a)"
KEY = "bench passphrase"


def row(rng, i):
    return (i, rng.randrange(1000), f"text {rng.randrange(1 << 30)}", rng.random(), rng.randrange(1 << 40))


class Ours:
    def __init__(self, folder, name="ours", switches=""):
        # The connection reads the switch list when it opens.
        self.name = name
        os.environ["DADIDAZOD_DEBUG_NO_COMPILE"] = switches
        try:
            self.db = dz.connect(os.path.join(folder, name + ".dz"), key=KEY, create=True,
                                 options=dz.DatabaseOptions(argon2_profile="iot"))
        finally:
            del os.environ["DADIDAZOD_DEBUG_NO_COMPILE"]
        self.db.execute(CREATE)
        self.db.execute(INDEX)
        self.ins = "INSERT INTO t VALUES ($1, $2, $3, $4, $5)"
        self.upd = "UPDATE t SET c = $1, d = $2 WHERE id = $3"
        self.dele = "DELETE FROM t WHERE id = $1"

    def run(self, sql, rows):
        db = self.db
        db.execute("BEGIN")
        for r in rows:
            db.execute(sql, r)
        start = time.perf_counter()
        db.execute("COMMIT")
        return time.perf_counter() - start

    def count(self):
        return self.db.query("SELECT count(*) FROM t").rows[0][0]


class Lite:
    def __init__(self, name, module, folder, keyed):
        self.name = name
        self.db = module.connect(os.path.join(folder, name + ".db"), isolation_level=None)
        if keyed:
            self.db.execute(f"PRAGMA key = '{KEY}'")
        self.db.execute("PRAGMA journal_mode=WAL")
        self.db.execute(CREATE)
        self.db.execute(INDEX)
        self.ins = "INSERT INTO t VALUES (?, ?, ?, ?, ?)"
        self.upd = "UPDATE t SET c = ?, d = ? WHERE id = ?"
        self.dele = "DELETE FROM t WHERE id = ?"

    def run(self, sql, rows):
        db = self.db
        db.execute("BEGIN")
        for r in rows:
            db.execute(sql, r)
        start = time.perf_counter()
        db.execute("COMMIT")
        return time.perf_counter() - start

    def count(self):
        return self.db.execute("SELECT count(*) FROM t").fetchall()[0][0]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=100_000)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--only", default="insert,update,delete")
    ap.add_argument("--general", action="store_true",
                    help="also our connection with compiled writes switched off (DADIDAZOD_DEBUG_NO_COMPILE=writes)")
    args = ap.parse_args()
    only = set(args.only.split(","))
    folder = tempfile.mkdtemp(prefix="dml_statements_")
    try:
        engines = [Ours(folder), Lite("sqlite3", sqlite3, folder, False)]
        if args.general:
            engines.insert(1, Ours(folder, "general", "writes"))
        if sqlcipher3 is not None:
            engines.append(Lite("sqlcipher", sqlcipher3, folder, True))
        times = {(case, e.name): [] for case in ("insert", "update", "delete") for e in engines}
        commits = {(case, e.name): [] for case in ("insert", "update", "delete") for e in engines}
        next_id = 0
        live = []
        for rnd in range(args.rounds):
            rng = random.Random(rnd)
            ins_rows = [row(rng, next_id + i) for i in range(args.rows)]
            next_id += args.rows
            upd_keys = None
            cases = []
            if "insert" in only or not live:
                cases.append(("insert", ins_rows))
            for case, rows in cases:
                for e in engines[rnd % len(engines):] + engines[:rnd % len(engines)]:
                    start = time.perf_counter()
                    commits[(case, e.name)].append(e.run(e.ins, rows))
                    times[(case, e.name)].append(time.perf_counter() - start)
            live.extend(r[0] for r in ins_rows)
            upd_keys = rng.sample(live, 2000)
            upd_rows = [(rng.random(), rng.randrange(1 << 40), k) for k in upd_keys]
            del_keys = rng.sample(live, 1000)
            dropped = set(del_keys)
            live = [k for k in live if k not in dropped]
            for case, sql_of, rows in (("update", lambda e: e.upd, upd_rows),
                                       ("delete", lambda e: e.dele, [(k,) for k in del_keys])):
                if case not in only:
                    continue
                for e in engines[rnd % len(engines):] + engines[:rnd % len(engines)]:
                    start = time.perf_counter()
                    commits[(case, e.name)].append(e.run(sql_of(e), rows))
                    times[(case, e.name)].append(time.perf_counter() - start)
        counts = {e.name: e.count() for e in engines}
        print(f"rows per round {args.rows}, rounds {args.rounds}, final counts {counts}")
        names = [e.name for e in engines]
        header = f"{'case':28}" + "".join(f"{n + ' ms (commit)':>24}" for n in names)
        header += "".join(f"{n + '/ours':>16}" for n in names[1:])
        print(header)
        labels = {"insert": f"INSERT {args.rows} rows, 1 txn", "update": "UPDATE by key, 2000, 1 txn",
                  "delete": "DELETE by key, 1000, 1 txn"}
        for case in ("insert", "update", "delete"):
            if not times[(case, "ours")]:
                continue
            med = {n: statistics.median(times[(case, n)]) * 1000 for n in names}
            com = {n: statistics.median(commits[(case, n)]) * 1000 for n in names}
            line = f"{labels[case]:28}" + "".join(f"{med[n]:14.1f} ({com[n]:6.1f})" for n in names)
            line += "".join(f"{med[n] / med['ours']:16.2f}" for n in names[1:])
            print(line)
        print("targets: sqlite3/ours >= 0.8, sqlcipher/ours >= 1.0")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
