"""The cost of one statement through Python: `Database.query` / `execute`
against Python sqlite3 (WAL) and SQLCipher (PyPI sqlcipher3, WAL), all three
in this one process on the same seeded rows, file-backed, default page
caches (ours and sqlite3's 2 MiB, but the sqlcipher3 build's about 7.8 MiB,
which holds its whole file where ours holds a quarter of ours; `--cache-mib`
sets all three alike, to see the statement's own cost apart from the pages
read and authenticated again).

The table: 100,000 rows of five columns (id INTEGER PRIMARY KEY, k INTEGER
with a secondary index, grp INTEGER in 0..99, v REAL, s TEXT) and a table g
of 100 rows (id, name, region) for the join. Every case runs RUNS times; in
each run the three engines take turns (the order rotates per run) on the
same parameters, which change with every call and every run so that no
result cache answers a repeat. Writes run in one explicit transaction per
run (BEGIN ... COMMIT, timed with the commit); the rows a DELETE run removed
are put back afterwards, untimed, so every run sees 100,000 rows. Peers run
`conn.execute(sql, params)` (and `.fetchall()` for queries), ours
`db.query(sql, params).rows` and `db.execute(sql, params)`.

Printed: the median µs per statement of each engine over the runs, and
peer time / our time (above 1: we are faster) beside the targets: at least
1.0 against SQLCipher, at least 0.8 against sqlite3, and at least 1.0
against sqlite3 for the scan-bound rows. A read whose rows differ between
the engines on a run's first call is reported (floats compared to 7
significant digits, rows unordered where the SQL has no ORDER BY).

    bash scripts/bench_deps.sh                     # sqlcipher3
    python bench/python/statement_bench.py [--rows 100000] [--runs 5] [--scale 1.0] [--cache-mib 0]
"""

import argparse
import gc
import os
import random
import shutil
import sqlite3
import statistics
import tempfile
import time

import dadidazod as dz

try:
    import sqlcipher3
except ImportError:  # the peer is optional: report what is there
    sqlcipher3 = None

KEY = "bench passphrase"
T_COLUMNS = "id INTEGER PRIMARY KEY, k INTEGER NOT NULL, grp INTEGER NOT NULL, v REAL NOT NULL, s TEXT NOT NULL"
G_COLUMNS = "id INTEGER PRIMARY KEY, name TEXT NOT NULL, region INTEGER NOT NULL"
ALL_T = "id, k, grp, v, s"


class Engine:
    """One engine behind the four calls a case makes."""

    def __init__(self, name, conn, ours):
        self.name = name
        self.conn = conn
        self.ours = ours

    def sql(self, text):
        # Cases write `$1`-style placeholders; the peers take `?` in order.
        if self.ours:
            return text
        out = text
        for i in range(9, 0, -1):
            out = out.replace(f"${i}", "?")
        return out

    def query(self, sql, params):
        if self.ours:
            return self.conn.query(sql, params).rows
        return self.conn.execute(sql, params).fetchall()

    def execute(self, sql, params=None):
        if self.ours:
            return self.conn.execute(sql, params)
        return self.conn.execute(sql, params or ())


def open_engines(folder, cache_mib):
    pages = cache_mib * 1024 * 1024 // 8192 if cache_mib else None  # our pages are 8 KiB
    ours = dz.connect(os.path.join(folder, "ours.db"), key=KEY, create=True,
                      options=dz.DatabaseOptions(argon2_profile="iot", cache_size=pages))
    engines = [Engine("ours", ours, True)]
    peers = [("sqlite3", sqlite3, None)]
    if sqlcipher3 is not None:
        peers.append(("sqlcipher", sqlcipher3, KEY))
    for name, module, key in peers:
        conn = module.connect(os.path.join(folder, f"{name}.db"), isolation_level=None)
        if key:
            conn.execute(f"PRAGMA key = '{key}'")
        conn.execute("PRAGMA journal_mode=WAL")
        if cache_mib:
            conn.execute(f"PRAGMA cache_size = -{cache_mib * 1024}")
        engines.append(Engine(name, conn, False))
    return engines


def t_row(rng, i, k):
    return [i, k, rng.randrange(100), round(rng.random() * 1000, 3), f"name-{rng.randrange(10**9):09d}"]


def load(engines, rows, rng):
    ks = list(range(rows))
    rng.shuffle(ks)
    data = [t_row(rng, i, ks[i]) for i in range(rows)]
    groups = [[i, f"group {i}", i % 10] for i in range(100)]
    for e in engines:
        e.execute(f"CREATE TABLE t ({T_COLUMNS})")
        e.execute("CREATE INDEX t_k ON t (k)")
        e.execute(f"CREATE TABLE g ({G_COLUMNS})")
        e.execute("BEGIN")
        for row in data:
            e.execute(e.sql("INSERT INTO t VALUES ($1, $2, $3, $4, $5)"), row)
        for row in groups:
            e.execute(e.sql("INSERT INTO g VALUES ($1, $2, $3)"), row)
        e.execute("COMMIT")
    return data


def comparable(rows, ordered):
    def cell(v):
        return f"{v:.7g}" if isinstance(v, float) else v
    out = [tuple(cell(v) for v in r) for r in rows]
    return out if ordered else sorted(out, key=repr)


class Case:
    """One row of the table: `prepare(run)` returns the run's parameter
    lists (one per call); `run(engine, params)` times nothing itself."""

    def __init__(self, label, scan_bound, calls):
        self.label = label
        self.scan_bound = scan_bound
        self.calls = calls


class ReadCase(Case):
    def __init__(self, label, sql, params, calls, scan_bound=False, ordered=False):
        super().__init__(label, scan_bound, calls)
        self.text = sql
        self.params = params  # (rng, rows) -> one call's parameters
        self.ordered = ordered

    def prepare(self, rng, rows):
        return [self.params(rng, rows) for _ in range(self.calls)]

    def run(self, e, plist):
        sql = e.sql(self.text)
        q = e.query
        for p in plist:
            q(sql, p)

    def first_rows(self, e, plist):
        return comparable(e.query(e.sql(self.text), plist[0]), self.ordered)


class WriteCase(Case):
    """`calls` statements in one transaction; `after` puts state back."""

    def __init__(self, label, calls, setup, statements, after=None):
        super().__init__(label, False, calls)
        self.setup = setup            # (engine, run) -> None, untimed
        self.statements = statements  # (rng, rows, run) -> (sql, [params...])
        self.after = after            # (engine, run, sql, plist) -> None, untimed

    def prepare(self, rng, rows):
        return self.statements(rng, rows, self.calls)

    def run(self, e, prepared):
        text, plist = prepared
        sql = e.sql(text)
        ex = e.execute
        ex("BEGIN")
        for p in plist:
            ex(sql, p)
        ex("COMMIT")


def make_cases(rows, scale, data):
    def n(calls):
        return max(1, int(calls * scale))

    run_no = [0]  # the run being prepared, for fresh table names

    def insert_statements(rng, rows_, calls):
        base = rng.randrange(10**6)
        ks = list(range(calls))
        rng.shuffle(ks)
        return (f"INSERT INTO ins{run_no[0]} VALUES ($1, $2, $3, $4, $5)",
                [t_row(rng, base + i, ks[i]) for i in range(calls)])

    def fresh_insert_table(e, prepared):
        name = prepared[0].split()[2]
        e.execute(f"CREATE TABLE {name} ({T_COLUMNS})")
        e.execute(f"CREATE INDEX {name}_k ON {name} (k)")

    def drop_insert_table(e, prepared):
        e.execute(f"DROP TABLE {prepared[0].split()[2]}")

    def update_statements(rng, rows_, calls):
        return ("UPDATE t SET v = $1 WHERE id = $2",
                [[round(rng.random() * 1000, 3), rng.randrange(rows_)] for _ in range(calls)])

    def delete_statements(rng, rows_, calls):
        return ("DELETE FROM t WHERE id = $1", [[i] for i in rng.sample(range(rows_), calls)])

    def reinsert(e, prepared):
        # The deleted rows come back as they were loaded (later UPDATEs of
        # their v are the same in every engine, so they stay equal).
        e.execute("BEGIN")
        sql = e.sql("INSERT INTO t VALUES ($1, $2, $3, $4, $5)")
        for (i,) in prepared[1]:
            e.execute(sql, data[i])
        e.execute("COMMIT")

    cases = [
        ReadCase("point SELECT by primary key", f"SELECT {ALL_T} FROM t WHERE id = $1",
                 lambda rng, r: [rng.randrange(r)], n(4000)),
        ReadCase("point SELECT by secondary index", f"SELECT {ALL_T} FROM t WHERE k = $1",
                 lambda rng, r: [rng.randrange(r)], n(4000)),
        ReadCase("range scan of 100 rows", f"SELECT {ALL_T} FROM t WHERE id BETWEEN $1 AND $2",
                 lambda rng, r: (lambda a: [a, a + 99])(rng.randrange(r - 99)), n(400)),
        WriteCase(f"INSERT of {n(rows) // 1000}k rows in one transaction", n(rows), fresh_insert_table,
                  insert_statements, drop_insert_table),
        WriteCase("UPDATE by primary key, 2,000 in one transaction", n(2000), None, update_statements),
        WriteCase("DELETE by primary key, 1,000 in one transaction", n(1000), None, delete_statements, reinsert),
        ReadCase("count(*) with a filter over the whole table", "SELECT count(*) FROM t WHERE v > $1",
                 lambda rng, r: [rng.random() * 1000], n(15), scan_bound=True),
        ReadCase("GROUP BY 100 groups with sum/avg",
                 "SELECT grp, sum(v), avg(v) FROM t WHERE v >= $1 GROUP BY grp",
                 lambda rng, r: [rng.random() * 10], n(8), scan_bound=True),
        ReadCase("join 100k x 100 with a filter and GROUP BY",
                 "SELECT g.region, count(*), sum(t.v) FROM t JOIN g ON t.grp = g.id WHERE t.v > $1 GROUP BY g.region",
                 lambda rng, r: [rng.random() * 500], n(8), scan_bound=True),
        ReadCase("ORDER BY a non-key column LIMIT 10",
                 f"SELECT {ALL_T} FROM t WHERE v > $1 ORDER BY s, id LIMIT 10",
                 lambda rng, r: [rng.random() * 100], n(15), scan_bound=True, ordered=True),
    ]
    return cases, run_no


def timed(f):
    gc.collect()
    gc.disable()
    try:
        start = time.perf_counter()
        f()
        return time.perf_counter() - start
    finally:
        gc.enable()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=100_000)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--scale", type=float, default=1.0, help="multiplies every case's statement count")
    ap.add_argument("--only", help="run the cases whose label contains this text")
    ap.add_argument("--cache-mib", type=int, default=0,
                    help="every engine's page cache in MiB (0: each engine's default: 2 MiB for ours and sqlite3, about 7.8 MiB for sqlcipher3)")
    args = ap.parse_args()
    rng = random.Random(58)
    folder = tempfile.mkdtemp(prefix="dz-statement-bench-")
    try:
        engines = open_engines(folder, args.cache_mib)
        started = time.perf_counter()
        data = load(engines, args.rows, rng)
        print(f"loaded {args.rows} rows into {len(engines)} engines in {time.perf_counter() - started:.1f} s; "
              f"peers: {', '.join(e.name for e in engines[1:])}", flush=True)
        cases, run_no = make_cases(args.rows, args.scale, data)
        if args.only:
            cases = [c for c in cases if args.only in c.label]
        results = []
        for case in cases:
            per_engine = {e.name: [] for e in engines}
            mismatch = None
            runs = min(args.runs, 3) if isinstance(case, WriteCase) and case.calls >= 10_000 else args.runs
            if isinstance(case, ReadCase):
                # Untimed: caches warm and statements prepared in every engine.
                warm = case.prepare(rng, args.rows)[: max(1, case.calls // 10)]
                for e in engines:
                    case.run(e, warm)
            for r in range(runs):
                run_no[0] = r
                prepared = case.prepare(rng, args.rows)
                order = engines[r % len(engines):] + engines[:r % len(engines)]
                for e in order:
                    if isinstance(case, WriteCase) and case.setup:
                        case.setup(e, prepared)
                    seconds = timed(lambda: case.run(e, prepared))
                    per_engine[e.name].append(seconds * 1e6 / case.calls)
                    if isinstance(case, WriteCase) and case.after:
                        case.after(e, prepared)
                if isinstance(case, ReadCase) and mismatch is None:
                    want = case.first_rows(engines[1], prepared)
                    differ = [e.name for e in engines[:1] + engines[2:] if case.first_rows(e, prepared) != want]
                    mismatch = " and ".join(differ) or None
            results.append((case, {k: statistics.median(v) for k, v in per_engine.items()}, mismatch))
            print(f"  {case.label}: " + ", ".join(f"{k} {statistics.median(v):.2f} us" for k, v in per_engine.items())
                  + (f"  (rows of {mismatch} differ from sqlite3's)" if mismatch else ""), flush=True)
        print_table(results, [e.name for e in engines[1:]], args.runs, args.cache_mib)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def print_table(results, peers, runs, cache_mib):
    print()
    cache = f"page caches of {cache_mib} MiB" if cache_mib else "default page caches"
    print(f"median µs per statement over {runs} runs, {cache}; ratio = peer time / our time (above 1: we are faster)")
    head = f"{'statement':52}{'ours':>10}" + "".join(f"{p:>11}" for p in peers)
    head += "".join(f"{'vs ' + p:>15}{'target':>8}" for p in peers)
    print(head)
    missed = 0
    for case, us, mismatch in results:
        line = f"{case.label:52}{us['ours']:10.2f}" + "".join(f"{us[p]:11.2f}" for p in peers)
        for p in peers:
            target = 1.0 if p == "sqlcipher" or case.scan_bound else 0.8
            ratio = us[p] / us["ours"]
            ok = ratio >= target
            missed += not ok
            line += f"{ratio:13.2f}{' ' if ok else ' !'}{'':<1}{target:7.1f}"
        print(line + (f"  rows of {mismatch} differ" if mismatch else ""))
    print(f"{missed} ratio(s) below target (marked !)")


if __name__ == "__main__":
    main()
