"""Point reads through secondary indexes: seeded random reads, with writes
between them, answer as SQLite does (runs of equal keys crossing leaf
boundaries, NULL and missing keys, a unique and a two-column index), and a
read of one key from a cold pool reads one leaf of the index and one of the
table, nothing ahead of them; random reads through a pool smaller than
the index read each missed leaf once; a cold walk of the index reads its
rows ahead together and a warm one reads nothing."""
import os
import random
import sqlite3

import dadidazod as dz

K = "correct horse"
SCHEMA = ["CREATE TABLE t (id INTEGER PRIMARY KEY, k INTEGER, s TEXT, r REAL)",
          "CREATE INDEX t_k ON t (k)",
          "CREATE UNIQUE INDEX t_s ON t (s)",
          "CREATE INDEX t_kr ON t (k, r)"]
READS = [("SELECT * FROM t WHERE k = $1", 1),
         ("SELECT id, s FROM t WHERE s = $1", 1),
         ("SELECT id, r FROM t WHERE k = $1 AND r = $2", 2),
         ("SELECT s, k FROM t WHERE k = $1 AND id > $2", 2)]


def row(rng, i):
    # Few distinct keys: a key's entries run across several index leaves.
    return [i, rng.choice([None] + list(range(12))), f"s{i:05d}-" + "x" * rng.randrange(40),
            rng.randrange(8) / 4]


def param(rng, sql, n):
    if "s = " in sql:
        return [rng.choice([f"s{rng.randrange(2500):05d}-", "nope", None])]
    k = rng.choice([rng.randrange(-1, 13), None, 3.0, 2.5])
    return [k] + [rng.choice([rng.randrange(8) / 4, rng.randrange(2500)]) for _ in range(n - 1)]


def both(ours, oracle, sql, params):
    ours.execute(sql, params)
    oracle.execute(sql.replace("$1", "?").replace("$2", "?").replace("$3", "?"), params)


def settled_pool(hooks, path, rng, n, cache_size, create, row, sql, expected):
    """A file whose table t holds rows `row(i, k)` for the keys 0..n-1 in a
    shuffled order, k indexed, opened again with a pool of `cache_size`
    pages that 1000 random reads of `sql` (each answering `expected(k, i)`)
    have settled; with it, the id of each key."""
    d = hooks.connect(path, key=K, create=True)
    d.execute(create)
    d.execute("CREATE INDEX t_k ON t (k)")
    ks = list(range(n))
    rng.shuffle(ks)
    d.execute("BEGIN")
    for i, k in enumerate(ks):
        values = row(i, k)
        marks = ", ".join(f"${j + 1}" for j in range(len(values)))
        d.execute(f"INSERT INTO t VALUES ({marks})", values)
    d.execute("COMMIT")
    d.close()

    d = hooks.connect(path, key=K, options=hooks.DatabaseOptions(cache_size=cache_size))
    id_of = {k: i for i, k in enumerate(ks)}
    for k in rng.sample(range(n), 1000):
        assert d.query(sql, [k]).rows == [expected(k, id_of[k])]
    return d, id_of


def test_index_point_reads_agree_with_sqlite():
    seed = int(os.environ.get("DZ_SEED", 58))
    rng = random.Random(seed)
    ours = dz.connect(None, key=K)
    oracle = sqlite3.connect(":memory:")
    for s in SCHEMA:
        ours.execute(s)
        oracle.execute(s)
    rows = [row(rng, i) for i in range(2500)]
    rng.shuffle(rows)
    ours.execute("BEGIN")
    for r in rows:
        both(ours, oracle, "INSERT INTO t VALUES ($1, $2, $3, $4)", r)
    ours.execute("COMMIT")
    for step in range(600):
        if step % 25 == 24:
            # Writes between reads: rows move between keys or go.
            ours.execute("BEGIN")
            for _ in range(20):
                i = rng.randrange(2500)
                if rng.random() < 0.5:
                    both(ours, oracle, "UPDATE t SET k = $1 WHERE id = $2", [rng.choice([None, rng.randrange(12)]), i])
                else:
                    both(ours, oracle, "DELETE FROM t WHERE id = $1", [i])
            ours.execute("COMMIT")
        sql, n = rng.choice(READS)
        params = param(rng, sql, n)
        want = sorted(oracle.execute(sql.replace("$1", "?").replace("$2", "?"), params).fetchall(), key=repr)
        for _ in range(2):  # the second run may be served by the compiled caches
            got = sorted(ours.query(sql, params).rows, key=repr)
            assert got == want, (seed, step, sql, params)
    ours.close()


def shuffled_keys_file(hooks, path, seed):
    """A closed file whose table t holds 6000 rows, row i with the key k at
    place i of a shuffled 0..5999 (indexed), and that order."""
    d = hooks.connect(path, key=K, create=True)
    d.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, k INTEGER NOT NULL, s TEXT NOT NULL)")
    d.execute("CREATE INDEX t_k ON t (k)")
    ks = list(range(6000))
    random.Random(seed).shuffle(ks)
    d.execute("BEGIN")
    for i, k in enumerate(ks):
        d.execute("INSERT INTO t VALUES ($1, $2, $3)", [i, k, f"name-{i:06d}-" + "y" * 30])
    d.execute("COMMIT")
    d.close()
    return ks


def test_a_point_read_reads_one_leaf_of_the_index_and_one_of_the_table(hooks, tmp_path):
    path = str(tmp_path / "points.db")
    ks = shuffled_keys_file(hooks, path, 7)
    d = hooks.connect(path, key=K)
    sql = "SELECT id, k, s FROM t WHERE k = $1"
    # The first read loads the catalog and both trees' upper levels.
    assert d.query(sql, [0]).rows == [(ks.index(0), 0, f"name-{ks.index(0):06d}-" + "y" * 30)]
    for k in (5999, 3000, 1500):
        before, counters = hooks.page_reads(), hooks.compiled_counters()
        i = ks.index(k)
        assert d.query(sql, [k]).rows == [(i, k, f"name-{i:06d}-" + "y" * 30)]
        after, moved = hooks.page_reads(), hooks.compiled_counters()
        # One index leaf and one table leaf at most, none read ahead.
        assert after["frames_read"] - before["frames_read"] <= 2, k
        assert moved["planned_scans"] == counters["planned_scans"] + 1
        assert moved["general_runs"] == counters["general_runs"]
    d.close()


def test_random_point_reads_through_a_small_pool_read_each_missed_leaf_once(hooks, tmp_path):
    # A pool smaller than the index (its leaves hold every answer here): a
    # random read misses its one leaf or nothing, and a leaf it reads stays
    # at hand for the rest of the statement; a pool that turned pages away
    # and read them again within one statement would exceed the bounds.
    rng = random.Random(11)
    n = 20000
    sql = "SELECT id, k FROM t WHERE k = $1"
    d, id_of = settled_pool(
        hooks, str(tmp_path / "pool.db"), rng, n, 32,
        "CREATE TABLE t (id INTEGER PRIMARY KEY, k INTEGER NOT NULL, s TEXT NOT NULL)",
        lambda i, k: [i, k, f"name-{i:06d}-" + "y" * 30],
        sql, lambda k, i: (i, k))
    per_statement = {}
    for _ in range(2000):
        k = rng.randrange(n)
        before = hooks.page_reads()["frames_read"]
        assert d.query(sql, [k]).rows == [(id_of[k], k)]
        read = hooks.page_reads()["frames_read"] - before
        per_statement[read] = per_statement.get(read, 0) + 1
    # Measured: about half the reads miss their leaf (0.53 frames a read);
    # a few read more than one frame.
    assert sum(c for r, c in per_statement.items() if r > 1) <= 40, per_statement
    assert sum(r * c for r, c in per_statement.items()) <= 0.75 * 2000, per_statement
    d.close()


def test_random_point_reads_through_the_index_keep_its_leaves_beside_the_tables(hooks, tmp_path):
    # Every read takes one index leaf and one table leaf at random, the
    # index's leaves fewer and so each read more often: a pool that admits
    # every page it misses trades them for table leaves read once, and
    # misses about 1.36 frames a read here; one that keeps the pages asked
    # for more often misses about 1.05.
    rng = random.Random(11)
    n = 20000
    sql = "SELECT id, k, grp FROM t WHERE k = $1"
    d, id_of = settled_pool(
        hooks, str(tmp_path / "both.db"), rng, n, 64,
        "CREATE TABLE t (id INTEGER PRIMARY KEY, k INTEGER NOT NULL, grp INTEGER NOT NULL, v REAL NOT NULL,"
        " s TEXT NOT NULL)",
        lambda i, k: [i, k, i % 100, i / 7, f"name-{rng.randrange(10**9):09d}"],
        sql, lambda k, i: (i, k, i % 100))
    before = hooks.page_reads()["frames_read"]
    for _ in range(2000):
        k = rng.randrange(n)
        assert d.query(sql, [k]).rows == [(id_of[k], k, id_of[k] % 100)]
    read = hooks.page_reads()["frames_read"] - before
    assert read <= 1.2 * 2000, read
    d.close()


def test_a_cold_index_walk_reads_its_rows_ahead_and_a_warm_one_reads_nothing(hooks, tmp_path):
    # Rows in shuffled order: the rows of consecutive index entries sit on
    # leaves all over the table, so a cold walk misses a leaf per row
    # unless those leaves are read ahead together on the pool.
    path = str(tmp_path / "walk.db")
    ks = shuffled_keys_file(hooks, path, 11)
    d = hooks.connect(path, key=K)
    assert d.query("SELECT count(*) FROM t WHERE id = 0").rows == [(1,)]  # the catalog and the table's root
    want = [(ks.index(k), k) for k in range(5999, 5599, -1)]
    sql = "SELECT id, k FROM t ORDER BY k DESC LIMIT 400"
    before = hooks.page_reads()
    assert d.query(sql).rows == want
    cold = {name: hooks.page_reads()[name] - before[name] for name in before}
    assert cold["pool_jobs_shared"] > 0, cold
    assert cold["frames_read"] > 40, cold
    before = hooks.page_reads()
    assert d.query(sql).rows == want
    warm = {name: hooks.page_reads()[name] - before[name] for name in before}
    assert warm["frames_read"] == 0 and warm["pool_jobs_shared"] == 0, warm
    d.close()
