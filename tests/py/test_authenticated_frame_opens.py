"""Reads over a buffer pool far smaller than their tables: rows a statement
probes through a secondary index, and ranges it scans. On a file opened cold
their frames are read ahead together on the thread pool; once the open
database has authenticated every frame, each call still misses the pool for
most of its rows or leaves, and opens each missed frame once on its own
thread, handing the thread pool no job. Seeded random keys and bounds;
every answer is SQLite's."""
import random

import pytest

from sqlite_oracle import SqliteOracle, create_and_fill

K = "correct horse"
KEYS = 2000  # distinct t_id values: ten rows of u each
ROWS = 20000  # rows of t
SCHEMA = ["CREATE TABLE w (id INTEGER PRIMARY KEY, b INTEGER)",
          "CREATE TABLE u (id INTEGER PRIMARY KEY, t_id INTEGER, v INTEGER, pad TEXT)",
          "CREATE INDEX u_t ON u (t_id)",
          "CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, pad TEXT)"]
# (statement, the w keys it names from $1): each reads the rows of u whose
# t_id the w keys name, on leaves all over u.
PROBES = [
    ("SELECT sum(u.v) FROM w JOIN u ON u.t_id = w.id WHERE w.id BETWEEN $1 AND $1 + 9", 10),
    ("SELECT w.id, (SELECT max(u.v) FROM u WHERE u.t_id = w.id) FROM w WHERE w.id BETWEEN $1 AND $1 + 4", 5),
    ("SELECT w.id, u.v FROM w LEFT JOIN u ON u.t_id = w.id WHERE w.id BETWEEN $1 AND $1 + 9", 10),
]
# Each walks some dozens of leaves of t in key order, either way.
SCANS = [
    "SELECT count(*) FROM t WHERE id BETWEEN $1 AND $1 + 2999",
    "SELECT sum(a), max(pad) FROM t WHERE id BETWEEN $1 AND $1 + 2999",
    "SELECT id, a FROM t WHERE id BETWEEN $1 AND $1 + 1999 ORDER BY id DESC",
]


def fill(conns, rng):
    rows = {"w": [(i, rng.randrange(1000)) for i in range(KEYS)],
            "u": [(i, rng.randrange(KEYS), rng.randrange(1000), f"pad-{i:06d}-" + "p" * 80)
                  for i in range(10 * KEYS)],
            "t": [(i, rng.randrange(ROWS), f"pad-{i:06d}-" + "p" * 80) for i in range(ROWS)]}
    create_and_fill(conns, SCHEMA, rows)


@pytest.fixture(scope="module")
def read_file(hooks, tmp_path_factory):
    path = str(tmp_path_factory.mktemp("opens") / "opens.db")
    d = hooks.connect(path, key=K, create=True)
    d.execute("BEGIN")
    fill([d], random.Random(41))
    d.execute("COMMIT")
    d.close()
    lite = SqliteOracle()
    fill([lite], random.Random(41))
    return path, lite


@pytest.fixture
def small_pool(hooks, read_file):
    d = hooks.connect(read_file[0], key=K, options=hooks.DatabaseOptions(cache_size=32))
    yield d
    d.close()


def call(hooks, d, lite, sql, params, ordered=True):
    """The frames and pool jobs one statement moved, after checking its rows."""
    before = hooks.page_reads()
    got = d.query(sql, params).rows
    moved = {name: hooks.page_reads()[name] - before[name] for name in before}
    want = lite.execute(sql, params)
    if not ordered:
        got, want = sorted(got), sorted(want)
    assert got == want, (sql, params)
    return moved


def test_a_cold_probe_reads_its_rows_ahead_on_the_pool(hooks, read_file, small_pool):
    cold = call(hooks, small_pool, read_file[1], PROBES[0][0], [700])
    # About a hundred rows on some eighty leaves, none authenticated yet.
    assert cold["frames_read"] > 40 and cold["pool_jobs_shared"] > 0, cold


@pytest.mark.parametrize("sql, width", PROBES)
def test_authenticated_probed_rows_open_on_the_calling_thread(hooks, read_file, small_pool, sql, width):
    d, lite = small_pool, read_file[1]
    # Every frame of u and its index authenticated once.
    d.query("SELECT max(pad), max(t_id) FROM u").rows
    d.query("SELECT count(*) FROM u WHERE t_id >= 0").rows
    rng = random.Random(5)
    rows = 0
    reads = {"frames_read": 0, "pool_jobs_shared": 0}
    for _ in range(30):
        params = [rng.randrange(KEYS - width)]
        moved = call(hooks, d, lite, sql, params, ordered=False)
        rows += len(lite.execute(f"SELECT 1 FROM u WHERE t_id BETWEEN $1 AND $1 + {width - 1}", params))
        for name in reads:
            reads[name] += moved[name]
    assert reads["pool_jobs_shared"] == 0, reads
    # Most rows miss a pool of 32 pages, but no frame is opened twice for
    # one row (read ahead, then again by the row's point read): at most one
    # a row, beside the few leaves of w and of the index a call walks.
    assert reads["frames_read"] > rows // 2, (reads, rows)
    assert reads["frames_read"] <= rows + 30 * 4, (reads, rows)


@pytest.mark.parametrize("sql", SCANS)
def test_scans_read_ahead_only_frames_not_yet_authenticated(hooks, read_file, small_pool, sql):
    d, lite = small_pool, read_file[1]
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
