"""Joins and key reads that should read only what their keys name, through
`Database.query` against Python sqlite3 (WAL), file-backed, default page
caches, the same seeded rows:

    t (id INTEGER PRIMARY KEY, a INTEGER, c TEXT), an index on a, ROWS rows
    e (src INTEGER, dst INTEGER, kind TEXT, PRIMARY KEY (src, dst, kind)), ROWS rows
    big (id INTEGER PRIMARY KEY, x INTEGER), 6,000 rows

Each row of the table runs in a child process of its own that holds both
engines, so that a statement whose memory grows without bound fails there
("failed: memory", the child's address space being limited to --mem-gib)
instead of taking the machine, and a statement slower than --limit-s is
reported "over limit" instead of holding the run (sqlite3's time for its one
call is printed beside it). In the child, one untimed call of each engine
warms the caches and compares the rows; a row whose calls are slow makes
fewer of them per run, so that no run of an engine passes a few seconds;
then RUNS runs
interleave the engines (the order rotates per run) on the same parameters,
new on every call and every run so that no result cache answers a repeat.
A statement written with literals takes a new literal on every call, in
both engines alike.

Printed: the median ms per statement of each engine and sqlite3 / ours
(above 1: we are faster) beside the target 0.8.

    python bench/joins/key_join_bench.py [--rows 100000] [--runs 5] [--calls 20] [--only TEXT]
                                         [--limit-s 20] [--mem-gib 4] [--dir DIR]
"""

import argparse
import json
import os
import queue
import random
import resource
import shutil
import signal
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
from statement_bench import comparable, timed  # noqa: E402

import dadidazod as dz  # noqa: E402

KEY = "bench passphrase"
BIG_ROWS = 6000
TARGET = 0.8
DDL = ["CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, c TEXT)",
       "CREATE INDEX t_a ON t (a)",
       "CREATE TABLE e (src INTEGER, dst INTEGER, kind TEXT, PRIMARY KEY (src, dst, kind))",
       "CREATE TABLE big (id INTEGER PRIMARY KEY, x INTEGER)"]
JOIN_COLUMNS = "t.id, t.c, e.dst, e.kind"


def numbered(sql):
    """Our `$n` placeholders as sqlite3's `?n`."""
    for i in range(9, 0, -1):
        sql = sql.replace(f"${i}", f"?{i}")
    return sql


class Case:
    """One row of the table. `make(rng, rows)` gives one call's statement
    and parameters: (ours sql, ours params, sqlite3 sql, sqlite3 params)."""

    def __init__(self, name, make, weight=1.0):
        self.name = name
        self.make = make
        self.weight = weight  # the share of --calls this row makes per run


def same(sql, params):
    """A statement both engines take as written, with the same parameters."""
    return lambda rng, rows: (lambda p: (sql, p, numbered(sql), p))(params(rng, rows))


def cases():
    key = lambda rng, rows: [rng.randrange(rows)]
    return [
        Case("JOIN ON t.id = e.src WHERE e.src = $1",
             same(f"SELECT {JOIN_COLUMNS} FROM t JOIN e ON t.id = e.src WHERE e.src = $1", key)),
        Case("comma t.id = e.src AND t.id = $1",
             same(f"SELECT {JOIN_COLUMNS} FROM t, e WHERE t.id = e.src AND t.id = $1", key)),
        Case("comma e.src = $1 AND t.id = e.src",
             same(f"SELECT {JOIN_COLUMNS} FROM t, e WHERE e.src = $1 AND t.id = e.src", key)),
        Case("t a, e, t b WHERE a.id = $1 AND e.src = a.id AND b.id = e.dst",
             same("SELECT a.id, a.c, e.kind, b.id, b.c FROM t a, e, t b "
                  "WHERE a.id = $1 AND e.src = a.id AND b.id = e.dst", key)),
        Case("JOIN ON e.src = t.id WHERE t.a = $1 AND t.id < $2",
             same(f"SELECT {JOIN_COLUMNS} FROM t JOIN e ON e.src = t.id WHERE t.a = $1 AND t.id < $2",
                  lambda rng, rows: [rng.randrange(rows), rng.randrange(rows)])),
        Case("id BETWEEN $1 AND $1 + 99 (sqlite3: $1 AND $2)",
             lambda rng, rows: (lambda p: ("SELECT * FROM t WHERE id BETWEEN $1 AND $1 + 99", [p],
                                           "SELECT * FROM t WHERE id BETWEEN ?1 AND ?2", [p, p + 99]))(
                 rng.randrange(rows - 99))),
        Case("id = 5 + 1 (a new literal per call)",
             lambda rng, rows: (lambda n: (f"SELECT * FROM t WHERE id = {n} + 1", [],
                                           f"SELECT * FROM t WHERE id = {n} + 1", []))(rng.randrange(rows - 1))),
        Case("id = $1 + 1", same("SELECT * FROM t WHERE id = $1 + 1", key)),
        Case("id >= $1 AND id < $1 + 100",
             same("SELECT * FROM t WHERE id >= $1 AND id < $1 + 100",
                  lambda rng, rows: [rng.randrange(rows - 99)])),
        Case("count(*) FROM big a, big b WHERE a.x + b.x > $1",
             same("SELECT count(*) FROM big a, big b WHERE a.x + b.x > $1",
                  lambda rng, rows: [rng.randrange(490, 511)]), weight=0.05),
        Case("a IN (5 values) on the index",
             same("SELECT * FROM t WHERE a IN ($1, $2, $3, $4, $5)",
                  lambda rng, rows: [rng.randrange(rows) for _ in range(5)])),
        Case("key prefix e.src IN (5 values)",
             same("SELECT * FROM e WHERE src IN ($1, $2, $3, $4, $5)",
                  lambda rng, rows: [rng.randrange(rows) for _ in range(5)])),
        Case("range of 100 rows by key (BETWEEN $1 AND $2)",
             same("SELECT * FROM t WHERE id BETWEEN $1 AND $2",
                  lambda rng, rows: (lambda a: [a, a + 99])(rng.randrange(rows - 99)))),
    ]


# ---- loading, in the parent ----

def load(folder, rows):
    rng = random.Random(90)
    t = [(i, rng.randrange(rows), f"name-{rng.randrange(10**9):09d}") for i in range(rows)]
    edges = set()
    while len(edges) < rows:
        edges.add((rng.randrange(rows), rng.randrange(rows), rng.choice(("knows", "cites", "likes"))))
    e = sorted(edges, key=lambda _: rng.random())
    big = [(i, rng.randrange(501)) for i in range(BIG_ROWS)]
    ours = dz.connect(os.path.join(folder, "ours.db"), key=KEY, create=True,
                      options=dz.DatabaseOptions(argon2_profile="iot"))
    lite = sqlite3.connect(os.path.join(folder, "sqlite.db"), isolation_level=None)
    lite.execute("PRAGMA journal_mode=WAL")
    for sql in DDL:
        ours.execute(sql)
        lite.execute(sql)
    for table, data in (("t", t), ("e", e), ("big", big)):
        marks = ", ".join(f"${i + 1}" for i in range(len(data[0])))
        ours.execute("BEGIN")
        for row in data:
            ours.execute(f"INSERT INTO {table} VALUES ({marks})", list(row))
        ours.execute("COMMIT")
        lite.execute("BEGIN")
        lite.executemany(f"INSERT INTO {table} VALUES ({numbered(marks)})", data)
        lite.execute("COMMIT")
    ours.close()
    lite.close()


# ---- one row, in a child process ----

def child(args):
    """Runs the row named by --child and writes its findings as JSON lines."""
    limit = int(args.mem_gib * 1024**3)
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    case = next(c for c in cases() if c.name == args.child)

    def say(**what):
        print(json.dumps(what), flush=True)

    ours = dz.connect(os.path.join(args.dir, "ours.db"), key=KEY, options=dz.DatabaseOptions(argon2_profile="iot"))
    lite = sqlite3.connect(os.path.join(args.dir, "sqlite.db"), isolation_level=None)
    engines = {"ours": lambda sql, p: ours.query(sql, p).rows,
               "sqlite3": lambda sql, p: lite.execute(sql, p).fetchall()}
    rng = random.Random(zlib.crc32(case.name.encode()))
    probe = case.make(rng, args.rows)
    # sqlite3 first: its time stands beside ours even when ours fails.
    start = time.perf_counter()
    theirs = engines["sqlite3"](probe[2], probe[3])
    lite_s = time.perf_counter() - start
    say(sqlite_probe_ms=lite_s * 1e3)
    try:
        start = time.perf_counter()
        mine = engines["ours"](probe[0], probe[1])
        ours_s = time.perf_counter() - start
    except MemoryError:
        say(failed="memory")
        return
    except Exception as e:  # reported as the row's outcome
        say(failed=f"{type(e).__name__}: {e}")
        return
    differ = comparable(mine, False) != comparable(theirs, False)
    say(probe=True, differ=differ)
    # No run of an engine longer than a few seconds: slow rows make fewer calls.
    calls = max(1, min(int(args.calls * case.weight) or 1, int(3.0 / max(ours_s, lite_s, 1e-6))))
    times = {name: [] for name in engines}
    names = list(engines)
    for run in range(args.runs):
        made = [case.make(rng, args.rows) for _ in range(calls)]
        for name in names[run % 2:] + names[:run % 2]:
            f = engines[name]
            plist = [(m[0], m[1]) if name == "ours" else (m[2], m[3]) for m in made]

            def go():
                for sql, p in plist:
                    f(sql, p)
            try:
                seconds = timed(go)
            except MemoryError:
                say(failed="memory")
                return
            times[name].append(seconds * 1e3 / calls)
        say(run=run)
    say(done=True, calls=calls, ours_ms=statistics.median(times["ours"]),
        sqlite_ms=statistics.median(times["sqlite3"]))


def watch(args, case):
    """The child's outcome for one row: a dict with done or failed."""
    cmd = [sys.executable, os.path.abspath(__file__), "--child", case.name, "--dir", args.dir,
           "--rows", str(args.rows), "--runs", str(args.runs), "--calls", str(args.calls),
           "--mem-gib", str(args.mem_gib)]
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    lines = queue.Queue()
    threading.Thread(target=lambda: [lines.put(line) for line in proc.stdout] + [lines.put(None)],
                     daemon=True).start()
    got = {}
    # The first call must come back within the limit; then every run must.
    while True:
        try:
            line = lines.get(timeout=args.limit_s * (1 if "probe" not in got else max(3, args.calls)))
        except queue.Empty:
            proc.kill()
            proc.wait()
            return {**got, "failed": f"over limit ({args.limit_s:g} s)"}
        if line is None:
            break
        got.update(json.loads(line))
        if "done" in got or "failed" in got:
            break
    proc.wait()
    if "done" in got or "failed" in got:
        return got
    if proc.returncode < 0:
        sig = signal.Signals(-proc.returncode).name
        # An allocation the address-space limit refused ends in an abort.
        return {**got, "failed": f"memory ({sig})" if sig in ("SIGABRT", "SIGKILL") else sig}
    err = proc.stderr.read().strip().splitlines()
    return {**got, "failed": f"exit {proc.returncode}: {err[-1] if err else ''}"}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=100_000)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--calls", type=int, default=20, help="statements per engine per run (fewer where slow)")
    ap.add_argument("--only", help="run the rows whose name contains this text")
    ap.add_argument("--limit-s", type=float, default=20.0, help="a first call slower than this is 'over limit'")
    ap.add_argument("--mem-gib", type=float, default=4.0, help="each row's child address-space limit")
    ap.add_argument("--dir", help="keep the files here; a later run skips the load")
    ap.add_argument("--child", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        child(args)
        return
    keep = args.dir is not None
    folder = args.dir or tempfile.mkdtemp(prefix="dz-key-join-")
    os.makedirs(folder, exist_ok=True)
    args.dir = folder
    try:
        if not os.path.exists(os.path.join(folder, "ours.db")):
            started = time.perf_counter()
            load(folder, args.rows)
            print(f"loaded {args.rows} rows of t and e, {BIG_ROWS} of big, in {time.perf_counter() - started:.1f} s",
                  flush=True)
        rows = [c for c in cases() if not args.only or args.only in c.name]
        results = []
        for case in rows:
            got = watch(args, case)
            results.append((case, got))
            print(f"  {case.name}: {describe(got)}", flush=True)
        print_table(results, args)
    finally:
        if not keep:
            shutil.rmtree(folder, ignore_errors=True)


def describe(got):
    if "failed" in got:
        return "failed: " + got["failed"] if not got["failed"].startswith("over limit") else got["failed"]
    return f"ours {got['ours_ms']:.3f} ms, sqlite3 {got['sqlite_ms']:.3f} ms over {got['calls']} calls"


def ratio_text(ratio):
    return f"{ratio:.3f}" if ratio >= 0.01 else f"{ratio:.1e}"


def print_table(results, args):
    print()
    print(f"median ms per statement over {args.runs} runs, {args.rows} rows, default page caches; "
          f"ratio = sqlite3 time / our time (above 1: we are faster)")
    print(f"{'statement':66}{'ours':>11}{'sqlite3':>10}{'ratio':>9}{'target':>8}")
    missed = 0
    for case, got in results:
        if "failed" in got:
            missed += 1
            lite = f"{got['sqlite_probe_ms']:10.3f}" if "sqlite_probe_ms" in got else f"{'':10}"
            print(f"{case.name:66}{'—':>11}{lite}{'—':>9}{TARGET:8.1f} !  {describe(got)}"
                  + ("" if "sqlite_probe_ms" not in got else "  (sqlite3: one call)"))
            continue
        ratio = got["sqlite_ms"] / got["ours_ms"]
        ok = ratio >= TARGET
        missed += not ok
        print(f"{case.name:66}{got['ours_ms']:11.3f}{got['sqlite_ms']:10.3f}{ratio_text(ratio):>9}{TARGET:8.1f}"
              + ("" if ok else " !") + ("  rows differ from sqlite3's" if got.get("differ") else ""))
    print(f"{missed} row(s) below target or failed (marked !)")


if __name__ == "__main__":
    main()
