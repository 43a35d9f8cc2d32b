"""Rows a statement probes through a secondary index, over a buffer pool far
smaller than the table: on a file opened cold their frames are read ahead
together on the thread pool; once the open database has authenticated
every frame, each call still misses the pool for most of its rows, and
opens each missed frame once on its own thread, handing the thread pool
no job. Seeded random keys; every answer is SQLite's."""
import random

import pytest

from sqlite_oracle import SqliteOracle, create_and_fill

K = "correct horse"
KEYS = 2000  # distinct t_id values: ten rows of u each
SCHEMA = ["CREATE TABLE w (id INTEGER PRIMARY KEY, b INTEGER)",
          "CREATE TABLE u (id INTEGER PRIMARY KEY, t_id INTEGER, v INTEGER, pad TEXT)",
          "CREATE INDEX u_t ON u (t_id)"]
# (statement, the w keys it names from $1): each reads the rows of u whose
# t_id the w keys name, on leaves all over u.
PROBES = [
    ("SELECT sum(u.v) FROM w JOIN u ON u.t_id = w.id WHERE w.id BETWEEN $1 AND $1 + 9", 10),
    ("SELECT w.id, (SELECT max(u.v) FROM u WHERE u.t_id = w.id) FROM w WHERE w.id BETWEEN $1 AND $1 + 4", 5),
    ("SELECT w.id, u.v FROM w LEFT JOIN u ON u.t_id = w.id WHERE w.id BETWEEN $1 AND $1 + 9", 10),
]


def fill(conns, rng):
    rows = {"w": [(i, rng.randrange(1000)) for i in range(KEYS)],
            "u": [(i, rng.randrange(KEYS), rng.randrange(1000), f"pad-{i:06d}-" + "p" * 80)
                  for i in range(10 * KEYS)]}
    create_and_fill(conns, SCHEMA, rows)


@pytest.fixture(scope="module")
def probed_file(hooks, tmp_path_factory):
    path = str(tmp_path_factory.mktemp("probes") / "probes.db")
    d = hooks.connect(path, key=K, create=True)
    d.execute("BEGIN")
    fill([d], random.Random(41))
    d.execute("COMMIT")
    d.close()
    lite = SqliteOracle()
    fill([lite], random.Random(41))
    return path, lite


def reads_of(hooks, run):
    before = hooks.page_reads()
    run()
    return {name: hooks.page_reads()[name] - before[name] for name in before}


def test_a_cold_probe_reads_its_rows_ahead_on_the_pool(hooks, probed_file):
    path, lite = probed_file
    sql = PROBES[0][0]
    d = hooks.connect(path, key=K, options=hooks.DatabaseOptions(cache_size=32))
    got = []
    cold = reads_of(hooks, lambda: got.append(d.query(sql, [700]).rows))
    assert got[0] == lite.execute(sql, [700])
    # About a hundred rows on some eighty leaves, none authenticated yet.
    assert cold["frames_read"] > 40 and cold["pool_jobs_shared"] > 0, cold
    d.close()


@pytest.mark.parametrize("sql, width", PROBES)
def test_authenticated_frames_missing_the_pool_open_on_the_calling_thread(hooks, probed_file, sql, width):
    path, lite = probed_file
    d = hooks.connect(path, key=K, options=hooks.DatabaseOptions(cache_size=32))
    try:
        probe_calls(hooks, d, lite, sql, width)
    finally:
        d.close()


def probe_calls(hooks, d, lite, sql, width):
    # Every frame of u and its index authenticated once.
    d.query("SELECT max(pad), max(t_id) FROM u").rows
    d.query("SELECT count(*) FROM u WHERE t_id >= 0").rows
    rng = random.Random(5)
    rows = 0
    reads = {"frames_read": 0, "pool_jobs_shared": 0}
    for _ in range(30):
        params = [rng.randrange(KEYS - width)]
        got = []
        moved = reads_of(hooks, lambda: got.append(d.query(sql, params).rows))
        want = lite.execute(sql, params)
        assert sorted(got[0]) == sorted(want), (sql, params)
        rows += sum(1 for _ in lite.execute(f"SELECT 1 FROM u WHERE t_id BETWEEN ?1 AND ?1 + {width - 1}", params))
        for name in reads:
            reads[name] += moved[name]
    assert reads["pool_jobs_shared"] == 0, reads
    # Most rows miss a pool of 32 pages, but no frame is opened twice for
    # one row (read ahead, then again by the row's point read): at most one
    # a row, beside the few leaves of w and of the index a call walks.
    assert reads["frames_read"] > rows // 2, (reads, rows)
    assert reads["frames_read"] <= rows + 30 * 4, (reads, rows)
