"""Joins whose inner table is read by key for the left side's values (an
index nested loop) answer as SQLite does and as the same engine does with
every inner table read whole, row for row and in the same order, on seeded
random tables: INNER and LEFT joins, NULL and repeated join keys, filters
on both sides, composite keys and extra ON conditions, inner tables keyed
by an INTEGER primary key, the leading column of a composite primary key
or an index (one column, leading two, unique, partial)."""
import random

import dadidazod as dz
from sqlite_oracle import SqliteOracle, create_and_fill

K = "correct horse"

SCHEMA = [
    "CREATE TABLE a (id INTEGER PRIMARY KEY, k INTEGER, g INTEGER NOT NULL, r REAL, x TEXT)",
    "CREATE TABLE b (id INTEGER PRIMARY KEY, v INTEGER, s TEXT)",
    "CREATE TABLE c (src INTEGER NOT NULL, dst INTEGER NOT NULL, kind TEXT NOT NULL, w INTEGER, "
    "PRIMARY KEY (src, dst, kind))",
    "CREATE TABLE d (id INTEGER PRIMARY KEY, k INTEGER, w TEXT)",
    "CREATE INDEX d_k ON d (k)",
    "CREATE TABLE f (id INTEGER PRIMARY KEY, k INTEGER, m INTEGER)",
    "CREATE INDEX f_km ON f (k, m)",
    "CREATE TABLE h (id INTEGER PRIMARY KEY, k INTEGER)",
    "CREATE UNIQUE INDEX h_k ON h (k)",
    "CREATE TABLE p (id INTEGER PRIMARY KEY, k INTEGER)",
    "CREATE INDEX p_k ON p (k) WHERE k = 0",
]

# (statement, whether its ORDER BY fixes the order of every row)
QUERIES = [
    ("SELECT a.id, b.s FROM a JOIN b ON b.id = a.k WHERE a.id = $1", False),
    ("SELECT a.id, b.id, b.v FROM a LEFT JOIN b ON b.id = a.k WHERE a.g = $1", False),
    ("SELECT a.id, b.v FROM a JOIN b ON a.k = b.id AND a.g = b.v WHERE a.g = $1", False),
    ("SELECT a.id, c.dst, c.kind FROM a JOIN c ON c.src = a.k WHERE a.g = $1 AND c.kind = 'x'", False),
    ("SELECT a.id, c.dst FROM a LEFT JOIN c ON c.src = a.k AND c.dst = a.g WHERE a.g <= $1", False),
    ("SELECT a.id, d.id, d.w FROM a JOIN d ON d.k = a.k WHERE a.g = $1 ORDER BY d.id DESC, a.id", True),
    ("SELECT a.id, d.id FROM a LEFT JOIN d ON a.k = d.k AND d.w > 'm' WHERE a.g = $1", False),
    ("SELECT a.id, b.id, d.id FROM a JOIN b ON b.id = a.k JOIN d ON d.k = b.v WHERE a.g = $1", False),
    ("SELECT a.id, b.s FROM a JOIN b ON b.id = a.k WHERE a.g = $1 AND b.v > 3", False),
    ("SELECT b.v, count(*), count(d.id) FROM a JOIN b ON b.id = a.k LEFT JOIN d ON d.k = a.g "
     "WHERE a.g = $1 GROUP BY b.v ORDER BY b.v", True),
    ("SELECT a.id, b.s FROM a JOIN b ON b.id = a.k WHERE a.g = $1 ORDER BY a.id LIMIT 3", True),
    ("SELECT a.id, b.id FROM a JOIN b ON b.id = a.r WHERE a.g = $1", False),
    ("SELECT a.id, c.src, c.dst, c.kind FROM a JOIN c ON c.src = a.id WHERE a.x = 'p' AND a.g = $1", False),
    ("SELECT a.id, b.id FROM a LEFT JOIN b ON b.id = a.k", False),
    ("SELECT a.id, b.s FROM a JOIN b ON b.id = a.k WHERE a.k = $1", False),
    ("SELECT a.id, d.id FROM a JOIN d ON d.k = a.k WHERE (a.g = $1 OR a.x = 'q') AND a.k IN (1, 2, 3, $1) "
     "AND NOT a.id > 250", False),
    ("SELECT a.id, b.v FROM a LEFT JOIN b ON b.id = a.k WHERE a.g IN ($1, 3) AND (b.v > 2 OR b.v IS NULL)", False),
    ("SELECT a.id, f.id, f.m FROM a JOIN f ON f.k = a.k WHERE a.g = $1", False),
    ("SELECT a.id, f.m FROM a LEFT JOIN f ON f.k = a.k AND f.m > 2 WHERE a.g <= $1", False),
    ("SELECT a.id, h.id FROM a LEFT JOIN h ON h.k = a.k WHERE a.g = $1", False),
    ("SELECT a.id, p.id FROM a JOIN p ON p.k = a.k WHERE a.g = $1", False),
    # Columns each read by one clause alone: a table's rows are decoded only
    # at the columns the statement names, so each clause must find its own.
    ("SELECT sum(d.k) FROM a JOIN d ON d.k = a.k WHERE a.g = $1", False),
    ("SELECT a.g, max(b.s) FROM a JOIN b ON b.id = a.k WHERE a.g <= $1 GROUP BY a.g HAVING min(b.v) > 1 "
     "ORDER BY a.g", True),
    ("SELECT d.id FROM a JOIN d ON d.k = a.k WHERE a.g = $1 ORDER BY a.x, d.w, d.id, a.id", True),
]


def fill(conns, rng):
    rows = {
        "a": [(i, rng.choice([None] + list(range(-5, 60))), rng.randrange(12),
               rng.choice([None, 1.0, 2.0, 2.5, 7.0]), rng.choice(["p", "q", None])) for i in range(300)],
        "b": [(i, rng.choice([None, 1, 2, 3, 4, 5, 6]), rng.choice(["s", "t", None]))
              for i in rng.sample(range(-10, 900), 400)],
        "c": list({(rng.randrange(-5, 60), rng.randrange(12), rng.choice(["x", "y"])): rng.randrange(9)
                   for _ in range(700)}.items()),
        "d": [(i, rng.choice([None] + list(range(-5, 60))), rng.choice(["a", "n", "z", None]))
              for i in rng.sample(range(2000), 900)],
    }
    rows["c"] = [k + (w,) for k, w in rows["c"]]
    rows["f"] = [(i, rng.choice([None] + list(range(-5, 60))), rng.randrange(6)) for i in range(700)]
    rows["h"] = [(i, k) for i, k in enumerate(rng.sample(range(-5, 60), 40) + [None] * 5)]
    rows["p"] = [(i, rng.choice([None, 0, 0, 1] + list(range(-5, 60)))) for i in range(500)]
    create_and_fill(conns, SCHEMA, rows)


def test_probed_joins_answer_as_sqlite_and_the_whole_table_road(hooks, monkeypatch):
    ours = hooks.connect(None, key=K)
    monkeypatch.setenv("DADIDAZOD_DEBUG_NO_COMPILE", "join_probes")
    whole = hooks.connect(None, key=K)
    monkeypatch.delenv("DADIDAZOD_DEBUG_NO_COMPILE")
    lite = SqliteOracle()
    fill([ours, whole, lite], random.Random(60))
    rng = random.Random(61)
    before = hooks.compiled_counters()
    checked = 0
    for sql, ordered in QUERIES:
        for _ in range(6):
            params = [rng.randrange(-6, 14)] if "$1" in sql else []
            got = ours.query(sql, params).rows
            # The whole-table road's rows, in its order.
            assert got == whole.query(sql, params).rows, (sql, params)
            want = lite.execute(sql, params)
            if ordered:
                assert got == want, (sql, params)
            else:
                assert sorted(got, key=repr) == sorted(want, key=repr), (sql, params)
            checked += len(got)
    after = hooks.compiled_counters()
    assert after["join_probes"] > before["join_probes"]
    assert after["join_cache_builds"] > before["join_cache_builds"]
    assert checked > 500
    ours.close()
    whole.close()


def test_probes_follow_commits(hooks):
    # A probe reads the snapshot of its own run: rows written since appear.
    d = hooks.connect(None, key=K)
    d.execute_script(
        "CREATE TABLE n (id INTEGER PRIMARY KEY, name TEXT);"
        "CREATE TABLE e (src INTEGER, dst INTEGER, PRIMARY KEY (src, dst))")
    for i in range(200):
        d.execute("INSERT INTO n VALUES ($1, $2)", [i, f"n{i}"])
    sql = "SELECT e.dst, n.name FROM e JOIN n ON n.id = e.dst WHERE e.src = $1 ORDER BY e.dst"
    assert d.query(sql, [1]).rows == []
    d.execute("INSERT INTO e VALUES (1, 5), (1, 9), (2, 5)")
    assert d.query(sql, [1]).rows == [(5, "n5"), (9, "n9")]
    d.execute("UPDATE n SET name = 'renamed' WHERE id = 9")
    d.execute("DELETE FROM n WHERE id = 5")
    assert d.query(sql, [1]).rows == [(9, "renamed")]
    d.close()


def test_explain_names_the_index_a_probe_reads():
    # A partial index the probe's stand-in value happens to satisfy is no
    # road for every key: the join names what it reads.
    d = dz.connect(None, key=K)
    fill([d], random.Random(60))
    lines = {"f": "SEARCH TABLE f USING INDEX f_km (k = a.k)", "h": "SEARCH TABLE h USING INDEX h_k (k = a.k)",
             "p": "SCAN TABLE p"}
    for table, line in lines.items():
        plan = [r[0] for r in d.execute(f"EXPLAIN SELECT a.id, {table}.id FROM a JOIN {table} "
                                        f"ON {table}.k = a.k WHERE a.g = 3").rows]
        assert plan[1].startswith(line), plan
    d.close()
