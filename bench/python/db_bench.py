"""The Python Database bindings against sqlite3, sqlcipher3 and duckdb, each
engine in a process of its own (peak RSS per engine), ratios ours/peer
(below 1: we are ahead).

(a) connect, ms: create a file, open it again, in memory; ours per KDF and
    Argon2 profile (sqlcipher3: PRAGMA key at its defaults); our registry
    reuse (a second connect to a path this process holds open) beside
    sqlite3.connect of an existing file.
(b) µs per call over CALLS calls: execute("SELECT 1"); a 3-parameter point
    SELECT on 100,000 rows; a 3-parameter INSERT inside one transaction;
    peers run execute(...).fetchall().
(c) rows/s over 100,000 rows of mixed types (INTEGER, REAL, TEXT, BLOB,
    BOOLEAN, TIMESTAMP, JSON; 10 % NULL): query().rows and to_dicts()
    against fetchall() raw and with the same conversions (datetime, dict,
    bool, dicts keyed by column).

    bash scripts/bench_deps.sh           # optional peers: duckdb, sqlcipher3
    python bench/python/db_bench.py [--calls 200000] [--rows 100000]
"""

import argparse
import datetime
import json
import os
import resource
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

ENGINES = ["ours", "sqlite3", "sqlcipher3", "duckdb"]
KEY = "bench passphrase"


def ms(f, repeats=5):
    times = []
    for i in range(repeats):
        start = time.perf_counter()
        f(i)
        times.append((time.perf_counter() - start) * 1000)
    return statistics.median(times)


def per_call_us(f, calls):
    start = time.perf_counter()
    for i in range(calls):
        f(i)
    return (time.perf_counter() - start) * 1e6 / calls


def mixed_row(i):
    null = (lambda v: None if (i * 7 + v) % 10 == 0 else True)
    ts = datetime.datetime(2024, 1, 1) + datetime.timedelta(seconds=i * 37)
    return (i,
            (i * 13) % 1000 if null(1) else None,
            i / 7 if null(2) else None,
            f"text {i}" if null(3) else None,
            i.to_bytes(8, "little") if null(4) else None,
            (i % 2 == 0) if null(5) else None,
            ts if null(6) else None,
            {"k": i, "tags": ["a", "b"]} if null(7) else None)


COLUMNS = ["id", "n", "r", "s", "b", "f", "ts", "j"]


def convert_sqlite(row):
    """What our bindings hand back, built from SQLite's raw cells."""
    i, n, r, s, b, f, ts, j = row
    return (i, n, r, s, b, None if f is None else bool(f),
            None if ts is None else datetime.datetime.fromisoformat(ts), None if j is None else json.loads(j))


def run_ours(folder, calls, nrows):
    import dadidazod as dz
    out = {}
    fast = dz.DatabaseOptions(argon2_profile="iot")
    for label, options in [("argon2id iot", fast), ("argon2id desktop", dz.DatabaseOptions(argon2_profile="desktop")),
                           ("pbkdf2", dz.DatabaseOptions(kdf="pbkdf2"))]:
        paths = [os.path.join(folder, f"c{label}{i}.db") for i in range(3)]
        out[f"connect create ({label})"] = ms(lambda i: dz.connect(paths[i], key=KEY, options=options).close(), 3)
        out[f"connect open ({label})"] = ms(lambda i: dz.connect(paths[0], key=KEY).close(), 3)
    out["connect :memory:"] = ms(lambda i: dz.connect(None, key=KEY, options=fast).close())
    held = dz.connect(os.path.join(folder, "citer iot0.db"), key=KEY, options=fast, create=True)
    out["connect reuse (registry)"] = ms(lambda i: dz.connect(os.path.join(folder, "citer iot0.db"), key=KEY), 50)
    held.close()

    db = dz.connect(os.path.join(folder, "b.db"), key=KEY, options=fast, create=True)
    db.execute("CREATE TABLE p (id INTEGER PRIMARY KEY, a INTEGER, s TEXT)")
    db.execute("BEGIN")
    for i in range(100_000):
        db.execute("INSERT INTO p VALUES ($1, $2, $3)", [i, i % 97, f"s{i}"])
    db.execute("COMMIT")
    db.execute("CREATE TABLE w (id INTEGER PRIMARY KEY, a INTEGER, s TEXT)")
    out["execute SELECT 1"] = per_call_us(lambda i: db.execute("SELECT 1"), calls)
    out["point SELECT, 3 parameters"] = per_call_us(
        lambda i: db.query("SELECT id, a, s FROM p WHERE id = $1 AND a >= $2 AND s <> $3",
                           [(i * 7919) % 100_000, 0, "x"]).rows, calls)
    db.execute("BEGIN")
    out["INSERT, 3 parameters, one transaction"] = per_call_us(
        lambda i: db.execute("INSERT INTO w VALUES ($1, $2, $3)", [i, i % 97, "v"]), calls)
    db.execute("COMMIT")

    db.execute("CREATE TABLE m (id INTEGER PRIMARY KEY, n INTEGER, r REAL, s TEXT, b BLOB, f BOOLEAN, ts TIMESTAMP, "
               "j JSON)")
    db.execute("BEGIN")
    for i in range(nrows):
        db.execute("INSERT INTO m VALUES ($1, $2, $3, $4, $5, $6, $7, $8)", list(mixed_row(i)))
    db.execute("COMMIT")
    out["rows/s rows"] = nrows / (ms(lambda i: db.query("SELECT * FROM m").rows, 3) / 1000)
    out["rows/s dicts"] = nrows / (ms(lambda i: db.query("SELECT * FROM m").to_dicts(), 3) / 1000)
    db.close()
    return out


def run_sqlite_like(module, folder, calls, nrows, keyed):
    out = {}

    def connect(path):
        c = module.connect(path)
        if keyed:
            c.execute(f"PRAGMA key = '{KEY}'")
        return c

    def create(i):
        c = connect(os.path.join(folder, f"c{i}.db"))
        c.execute("CREATE TABLE x (a INTEGER)")
        c.commit()
        c.close()

    def reopen(i):
        c = connect(os.path.join(folder, "c0.db"))
        c.execute("SELECT count(*) FROM x").fetchall()
        c.close()
    out["connect create"] = ms(create, 3)
    out["connect open"] = ms(reopen, 3)
    out["connect :memory:"] = ms(lambda i: connect(":memory:").close())
    out["connect reuse (registry)"] = ms(lambda i: module.connect(os.path.join(folder, "c0.db")).close(), 50)

    db = connect(os.path.join(folder, "b.db"))
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("CREATE TABLE p (id INTEGER PRIMARY KEY, a INTEGER, s TEXT)")
    db.executemany("INSERT INTO p VALUES (?, ?, ?)", ((i, i % 97, f"s{i}") for i in range(100_000)))
    db.commit()
    db.execute("CREATE TABLE w (id INTEGER PRIMARY KEY, a INTEGER, s TEXT)")
    out["execute SELECT 1"] = per_call_us(lambda i: db.execute("SELECT 1").fetchall(), calls)
    out["point SELECT, 3 parameters"] = per_call_us(
        lambda i: db.execute("SELECT id, a, s FROM p WHERE id = ? AND a >= ? AND s <> ?",
                             ((i * 7919) % 100_000, 0, "x")).fetchall(), calls)
    out["INSERT, 3 parameters, one transaction"] = per_call_us(
        lambda i: db.execute("INSERT INTO w VALUES (?, ?, ?)", (i, i % 97, "v")).fetchall(), calls)
    db.commit()

    db.execute("CREATE TABLE m (id INTEGER PRIMARY KEY, n INTEGER, r REAL, s TEXT, b BLOB, f INTEGER, ts TEXT, j TEXT)")
    db.executemany("INSERT INTO m VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                   ((i, n, r, s, b, f, None if ts is None else ts.isoformat(sep=" "),
                     None if j is None else json.dumps(j)) for i, n, r, s, b, f, ts, j in map(mixed_row, range(nrows))))
    db.commit()
    out["rows/s raw fetchall"] = nrows / (ms(lambda i: db.execute("SELECT * FROM m").fetchall(), 3) / 1000)
    out["rows/s rows"] = nrows / (ms(lambda i: [convert_sqlite(r) for r in db.execute("SELECT * FROM m")], 3) / 1000)
    out["rows/s dicts"] = nrows / (ms(lambda i: [dict(zip(COLUMNS, convert_sqlite(r)))
                                                 for r in db.execute("SELECT * FROM m")], 3) / 1000)
    db.close()
    return out


def run_duckdb(folder, calls, nrows):
    import duckdb
    out = {}
    out["connect create"] = ms(lambda i: duckdb.connect(os.path.join(folder, f"c{i}.duckdb")).close(), 3)
    out["connect open"] = ms(lambda i: duckdb.connect(os.path.join(folder, "c0.duckdb")).close(), 3)
    out["connect :memory:"] = ms(lambda i: duckdb.connect(":memory:").close())
    db = duckdb.connect(os.path.join(folder, "b.duckdb"))
    db.execute("CREATE TABLE p (id INTEGER PRIMARY KEY, a INTEGER, s TEXT)")
    db.execute("INSERT INTO p SELECT i, i % 97, 's' || i FROM range(100000) AS r(i)")
    db.execute("CREATE TABLE w (id INTEGER PRIMARY KEY, a INTEGER, s TEXT)")
    few = max(1, calls // 20)  # DuckDB's per-statement cost makes full runs long; the rate is per call anyway
    out["execute SELECT 1"] = per_call_us(lambda i: db.execute("SELECT 1").fetchall(), few)
    out["point SELECT, 3 parameters"] = per_call_us(
        lambda i: db.execute("SELECT id, a, s FROM p WHERE id = ? AND a >= ? AND s <> ?",
                             ((i * 7919) % 100_000, 0, "x")).fetchall(), few)
    db.execute("BEGIN")
    out["INSERT, 3 parameters, one transaction"] = per_call_us(
        lambda i: db.execute("INSERT INTO w VALUES (?, ?, ?)", (i, i % 97, "v")).fetchall(), few)
    db.execute("COMMIT")
    db.execute("CREATE TABLE m (id INTEGER PRIMARY KEY, n INTEGER, r DOUBLE, s TEXT, b BLOB, f BOOLEAN, "
               "ts TIMESTAMP, j JSON)")
    db.executemany("INSERT INTO m VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                   [(i, n, r, s, b, f, ts, None if j is None else json.dumps(j))
                    for i, n, r, s, b, f, ts, j in map(mixed_row, range(nrows))])
    out["rows/s raw fetchall"] = nrows / (ms(lambda i: db.execute("SELECT * FROM m").fetchall(), 3) / 1000)
    out["rows/s rows"] = nrows / (ms(lambda i: [r[:7] + (None if r[7] is None else json.loads(r[7]),)
                                                for r in db.execute("SELECT * FROM m").fetchall()], 3) / 1000)
    out["rows/s dicts"] = nrows / (ms(lambda i: [dict(zip(COLUMNS, r[:7] + (None if r[7] is None else json.loads(r[7]),)))
                                                 for r in db.execute("SELECT * FROM m").fetchall()], 3) / 1000)
    db.close()
    return out


def child(engine, folder, calls, nrows):
    if engine == "ours":
        out = run_ours(folder, calls, nrows)
    elif engine == "sqlite3":
        out = run_sqlite_like(sqlite3, folder, calls, nrows, False)
    elif engine == "sqlcipher3":
        from sqlcipher3 import dbapi2
        out = run_sqlite_like(dbapi2, folder, calls, nrows, True)
    else:
        out = run_duckdb(folder, calls, nrows)
    out["peak RSS MiB"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(json.dumps(out))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--calls", type=int, default=200_000)
    ap.add_argument("--rows", type=int, default=100_000)
    ap.add_argument("--engine", help=argparse.SUPPRESS)
    ap.add_argument("--dir", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.engine:
        child(args.engine, args.dir, args.calls, args.rows)
        return
    results = {}
    for engine in ENGINES:
        folder = tempfile.mkdtemp(prefix="dz-db-bench-")
        try:
            done = subprocess.run([sys.executable, __file__, "--engine", engine, "--calls", str(args.calls),
                                   "--rows", str(args.rows), "--dir", folder], capture_output=True, text=True)
        finally:
            shutil.rmtree(folder, ignore_errors=True)
        if done.returncode != 0:
            print(f"{engine}: left out ({done.stderr.strip().splitlines()[-1] if done.stderr.strip() else 'failed'})")
            continue
        results[engine] = json.loads(done.stdout.strip().splitlines()[-1])
    names = list(results)
    peers = [e for e in names if e != "ours"]
    ours = results.get("ours", {})
    labels = []
    for e in names:
        labels += [k for k in results[e] if k not in labels]
    print(f"{args.calls} calls, {args.rows} mixed rows; ms for connects, µs per call, rows/s; "
          "ours/peer (for rows/s: peer/ours; below 1: we are ahead)")
    print(f"{'':40}" + "".join(f"{e:>13}" for e in names) + "".join(f"{'/' + e:>13}" for e in peers))
    for label in labels:
        cells = [f"{results[e][label]:.1f}" if label in results[e] else "" for e in names]
        ratios = []
        for e in peers:
            # Connect figures of ours are per KDF: the peer's line is the plain one.
            base = label.split(" (")[0] if label not in ours and label.startswith("connect") else label
            mine = ours.get(label, ours.get(base + " (argon2id iot)"))
            theirs = results[e].get(label)
            if mine is None or theirs is None:
                ratios.append("")
            elif label.startswith("rows/s"):
                ratios.append(f"{theirs / mine:.2f}")
            else:
                ratios.append(f"{mine / theirs:.2f}")
        print(f"{label:40}" + "".join(f"{c:>13}" for c in cells) + "".join(f"{c:>13}" for c in ratios))


if __name__ == "__main__":
    main()
