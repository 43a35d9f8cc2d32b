"""Ranges a statement scans, over a buffer pool far smaller than the table:
on a file opened cold their leaves are read ahead on the thread pool; once
the open database has authenticated every frame, each call still misses
the pool for most of its leaves, opens each missed frame once on its own
thread, and hands the thread pool no job. Seeded random bounds; every
answer is SQLite's."""
import random

import pytest

from sqlite_oracle import SqliteOracle, create_and_fill

K = "correct horse"
ROWS = 20000
SCHEMA = ["CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, pad TEXT)"]
# Each walks some dozens of leaves of t in key order, either way.
SCANS = [
    "SELECT count(*) FROM t WHERE id BETWEEN $1 AND $1 + 2999",
    "SELECT sum(a), max(pad) FROM t WHERE id BETWEEN $1 AND $1 + 2999",
    "SELECT id, a FROM t WHERE id BETWEEN $1 AND $1 + 1999 ORDER BY id DESC",
]


def fill(conns, rng):
    rows = {"t": [(i, rng.randrange(ROWS), f"pad-{i:06d}-" + "p" * 80) for i in range(ROWS)]}
    create_and_fill(conns, SCHEMA, rows)


@pytest.fixture(scope="module")
def scanned_file(hooks, tmp_path_factory):
    path = str(tmp_path_factory.mktemp("scans") / "scans.db")
    d = hooks.connect(path, key=K, create=True)
    d.execute("BEGIN")
    fill([d], random.Random(43))
    d.execute("COMMIT")
    d.close()
    lite = SqliteOracle()
    fill([lite], random.Random(43))
    return path, lite


def reads_of(hooks, run):
    before = hooks.page_reads()
    run()
    return {name: hooks.page_reads()[name] - before[name] for name in before}


def call(hooks, d, lite, sql, params):
    got = []
    moved = reads_of(hooks, lambda: got.append(d.query(sql, params).rows))
    assert got[0] == lite.execute(sql, params), (sql, params)
    return moved


@pytest.mark.parametrize("sql", SCANS)
def test_scans_read_ahead_only_frames_not_yet_authenticated(hooks, scanned_file, sql):
    path, lite = scanned_file
    d = hooks.connect(path, key=K, options=hooks.DatabaseOptions(cache_size=32))
    try:
        cold = call(hooks, d, lite, sql, [7000])
        # Dozens of leaves, none authenticated yet: read ahead on the pool.
        assert cold["frames_read"] > 10 and cold["pool_jobs_shared"] > 0, cold
        # Every frame of t authenticated once.
        d.query("SELECT max(pad) FROM t").rows
        rng = random.Random(11)
        calls = [call(hooks, d, lite, sql, [rng.randrange(ROWS - 3000)]) for _ in range(20)]
        assert sum(c["pool_jobs_shared"] for c in calls) == 0, (sql, calls)
        # Their leaves miss a pool of 32 pages, on average twice as many a
        # call as start a read-ahead, and each is opened once: no more than
        # a cold walk of as many leaves reads.
        assert sum(c["frames_read"] for c in calls) > 20 * 6, (cold, calls)
        assert max(c["frames_read"] for c in calls) <= cold["frames_read"], (cold, calls)
    finally:
        d.close()
