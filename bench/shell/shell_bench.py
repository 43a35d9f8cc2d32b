"""The `dadidazod` shell beside the sqlite3 shell (and psql and sqlcipher
when they are there), in one run: ratios above 1 mean we are ahead.

  (a) start-up: `-V`, and one `SELECT 1` on a database with the cheap KDF
      profile, against `python3 -c pass` as the floor of a Python console
      script; wall time (median) and peak RSS per process.
  (b) `.dump` of ROWS rows (INTEGER key, TEXT, REAL, BOOLEAN, BLOB, 10%
      NULL), and reloading that dump piped and by `.read`, against sqlite3
      (WAL, synchronous FULL).
  (c) MODE_ROWS rows to /dev/null in every output mode against sqlite3's.

  python bench/shell/shell_bench.py [--rows 1000000] [--mode-rows 100000]
      [--runs 9] [--dir DIR] [--psql-host 127.0.0.1]

Run with the Python that has the package installed; the `dadidazod`
command is taken from the same bin directory. psql is timed only when
--psql-host names a server that accepts `psql -h HOST -c 'SELECT 1'`.
"""

import argparse
import os
import random
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

import dadidazod as dz

KEY = "bench passphrase"
FAST = dz.DatabaseOptions(argon2_profile="iot")
SHELL = os.path.join(os.path.dirname(sys.executable), "dadidazod")


# GNU time reports the peak RSS of the program itself; the rusage of a
# child forked from this (large) Python process would count the fork's copy.
TIME = "/usr/bin/time" if os.path.exists("/usr/bin/time") else None


def run(cmd, stdin=None, env=None):
    """Wall seconds and peak RSS (KiB, 0 when unknown) of one process run to its end."""
    full = [TIME, "-f", "@@%M"] + cmd if TIME else cmd
    start = time.perf_counter()
    p = subprocess.run(full, input=stdin, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
    elapsed = time.perf_counter() - start
    err = p.stderr.decode(errors="replace")
    if p.returncode != 0:
        raise SystemExit(f"{cmd[:3]} failed: {err}")
    rss = int(err.rsplit("@@", 1)[1].split()[0]) if TIME and "@@" in err else 0
    return elapsed, rss


def median_run(cmd, runs, stdin=None, env=None):
    samples = [run(cmd, stdin, env) for _ in range(runs)]
    return statistics.median(s[0] for s in samples), max(s[1] for s in samples)


def show(label, ours, peer, peer_name):
    ratio = peer[0] / ours[0] if ours[0] > 0 else float("inf")
    print(f"  {label:<34} ours {ours[0] * 1000:9.1f} ms {ours[1] / 1024:7.1f} MiB   "
          f"{peer_name} {peer[0] * 1000:9.1f} ms {peer[1] / 1024:7.1f} MiB   ratio {ratio:5.2f}")


def fill(ours_path, sqlite_path, rows, seed):
    rng = random.Random(seed)
    d = dz.connect(ours_path, key=KEY, options=FAST, create=True)
    d.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, score REAL, flag BOOLEAN, data BLOB)")
    s = sqlite3.connect(sqlite_path)
    s.execute("PRAGMA journal_mode=WAL")
    s.execute("PRAGMA synchronous=FULL")
    s.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, score REAL, flag BOOLEAN, data BLOB)")
    batch = []

    def maybe(v):
        return None if rng.random() < 0.1 else v

    for i in range(rows):
        batch.append((i, maybe(f"name {rng.randrange(10**9)}, 'q'"), maybe(rng.random() * 1e6),
                      maybe(rng.random() < 0.5), maybe(rng.randbytes(16))))
        if len(batch) == 10000 or i == rows - 1:
            d.execute("BEGIN")
            for r in batch:
                d.execute("INSERT INTO t VALUES ($1, $2, $3, $4, $5)", list(r))
            d.execute("COMMIT")
            s.executemany("INSERT INTO t VALUES (?, ?, ?, ?, ?)", batch)
            s.commit()
            batch.clear()
    d.close()
    s.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--mode-rows", type=int, default=100_000)
    ap.add_argument("--runs", type=int, default=9)
    ap.add_argument("--dir")
    ap.add_argument("--psql-host")
    a = ap.parse_args()
    if not os.path.exists(SHELL):
        raise SystemExit(f"no dadidazod command next to {sys.executable}")
    sqlite_cli = shutil.which("sqlite3")
    if sqlite_cli is None:
        raise SystemExit("sqlite3 shell not found (scripts/deps.sh installs it)")
    work = tempfile.mkdtemp(dir=a.dir)
    env = dict(os.environ, VANTREL_KEY=KEY)
    try:
        small = os.path.join(work, "small.db")
        dz.connect(small, key=KEY, options=FAST, create=True).close()
        small_sqlite = os.path.join(work, "small.sqlite")
        sqlite3.connect(small_sqlite).close()

        print("(a) start-up, median of", a.runs, "runs")
        floor = median_run([sys.executable, "-c", "pass"], a.runs)
        print(f"  floor: python3 -c pass {floor[0] * 1000:.1f} ms {floor[1] / 1024:.1f} MiB")
        ours_v = median_run([SHELL, "-V"], a.runs, env=env)
        sqlite_v = median_run([sqlite_cli, "-version"], a.runs)
        show("-V", ours_v, sqlite_v, "sqlite3")
        ours_q = median_run([SHELL, small, "SELECT 1"], a.runs, env=env)
        sqlite_q = median_run([sqlite_cli, small_sqlite, "SELECT 1"], a.runs)
        show("SELECT 1", ours_q, sqlite_q, "sqlite3")
        above = ours_q[0] - floor[0]
        print(f"  time above the floor: ours {above * 1000:.1f} ms, sqlite3 {sqlite_q[0] * 1000:.1f} ms "
              f"(target: ours <= sqlite3's)")
        sqlcipher = shutil.which("sqlcipher")
        if sqlcipher:
            cipher_db = os.path.join(work, "c.db")
            run([sqlcipher, cipher_db], stdin=b"PRAGMA key='k'; CREATE TABLE x(a);\n")
            show("SELECT 1", ours_q, median_run([sqlcipher, cipher_db], a.runs,
                                                stdin=b"PRAGMA key='k';\nSELECT 1;\n"), "sqlcipher")
        else:
            print("  sqlcipher shell not found: skipped")
        if a.psql_host and shutil.which("psql"):
            show("SELECT 1", ours_q, median_run(["psql", "-h", a.psql_host, "-c", "SELECT 1"], a.runs), "psql")
        else:
            print("  psql: no --psql-host given, skipped")

        print(f"(b) .dump of {a.rows} rows and its reload")
        ours_db = os.path.join(work, "big.db")
        sqlite_db = os.path.join(work, "big.sqlite")
        fill(ours_db, sqlite_db, a.rows, seed=7)
        ours_dump = os.path.join(work, "ours.sql")
        sqlite_dump = os.path.join(work, "sqlite.sql")
        ours = run([SHELL, ours_db], stdin=f".output {ours_dump}\n.dump\n".encode(), env=env)
        peer = run([sqlite_cli, sqlite_db], stdin=f".output {sqlite_dump}\n.dump\n".encode())
        show(".dump", ours, peer, "sqlite3")
        with open(ours_dump, "rb") as f:
            ours_text = f.read()
        with open(sqlite_dump, "rb") as f:
            sqlite_text = f.read()
        for how in ("piped", ".read"):
            target = os.path.join(work, f"reload-{how}.db")
            dz.connect(target, key=KEY, options=FAST, create=True).close()
            target_sqlite = os.path.join(work, f"reload-{how}.sqlite")
            prep = sqlite3.connect(target_sqlite)
            prep.execute("PRAGMA journal_mode=WAL")
            prep.close()
            pragmas = b"PRAGMA synchronous=FULL;\n"
            if how == "piped":
                ours = run([SHELL, target], stdin=ours_text, env=env)
                peer = run([sqlite_cli, target_sqlite], stdin=pragmas + sqlite_text)
            else:
                ours = run([SHELL, target], stdin=f".read {ours_dump}\n".encode(), env=env)
                peer = run([sqlite_cli, target_sqlite], stdin=pragmas + f".read {sqlite_dump}\n".encode())
            show(f"reload {how}", ours, peer, "sqlite3")

        print(f"(c) {a.mode_rows} rows to /dev/null per mode")
        q = f"SELECT * FROM t WHERE id < {a.mode_rows}"
        for mode in ("box", "table", "csv", "json", "line"):
            sqlite_mode = {"box": "box", "table": "table", "csv": "csv", "json": "json", "line": "line"}[mode]
            ours = median_run([SHELL, "--mode", mode, ours_db, q], 3, env=env)
            peer = median_run([sqlite_cli, f"-{sqlite_mode}", sqlite_db, q], 3)
            show(mode, ours, peer, "sqlite3")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
