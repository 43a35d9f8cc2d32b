"""Compiled statements seen from Python: every fast path answers as the
general executor does (one database per switch setting, the same seeded
data and the same steps on each), the compiled roads against SQLite and
PostgreSQL over seeded random tables, and the edges of key lookups and the
result cache."""
import math
import os
import random
import sqlite3

import pytest

import dadidazod as dz
from compile_switches import connect_with

K = "correct horse"
SETTINGS = ["", "all", "result_cache", "scan", "join", "compound", "subqueries"]


def seed_tables(d, rng):
    d.execute_script(
        "CREATE TABLE t (id INTEGER PRIMARY KEY, k INTEGER, r REAL, s TEXT COLLATE NOCASE, v TEXT);"
        "CREATE INDEX t_k ON t (k);"
        "CREATE UNIQUE INDEX t_v ON t (v);"
        "CREATE TABLE ab (a INTEGER, b INTEGER, x TEXT, PRIMARY KEY (a, b));"
        "CREATE TABLE w (id INTEGER PRIMARY KEY, tk INTEGER, r REAL, s TEXT COLLATE NOCASE);"
        "CREATE TABLE m (id INTEGER PRIMARY KEY, name TEXT);"
        "CREATE VIEW tv AS SELECT id, v FROM t")
    reals = [0.0, -0.0, 1.0, 2.5, float("nan"), None]
    texts = ["abc", "Abc", "x", "1", None]
    for i in range(30):
        d.execute("INSERT INTO t VALUES ($1, $2, $3, $4, $5)",
                  [i, rng.choice([None, 0, 1, 2, 3]), rng.choice(reals), rng.choice(texts),
                   None if i % 7 == 0 else f"v{i}"])
        d.execute("INSERT INTO w VALUES ($1, $2, $3, $4)",
                  [i + 5, rng.choice([None, 1, 2, 5, 9]), rng.choice(reals), rng.choice(texts)])
        d.execute("INSERT INTO ab VALUES ($1, $2, $3)", [i % 6, i // 6, rng.choice(texts)])
    for i in range(4):
        d.execute("INSERT INTO m VALUES ($1, $2)", [i, f"name{i}"])
    # Rows older than the column: they read its DEFAULT.
    d.execute("ALTER TABLE m ADD COLUMN seven INTEGER DEFAULT 7")
    d.execute("INSERT INTO m VALUES (9, 'late', 8)")


ID_PARAMS = [[1], [1.0], ["1"], ["abc"], [None], [9223372036854775807]]
QUERIES = [
    ("SELECT v FROM t WHERE id = $1", ID_PARAMS),
    ("SELECT * FROM t WHERE id = $1", ID_PARAMS),
    ("SELECT x FROM ab WHERE a = $1 AND b = $2", [[1, 0], [2.0, 3], [None, 1]]),
    ("SELECT id FROM t WHERE id > $1 AND id <= $2", [[3, 9], [2.5, 8.0], ["a", 5]]),
    ("SELECT k, id FROM t WHERE k = $1", [[1], [2.0], [None]]),
    ("SELECT k, id FROM t WHERE k = $1 AND v > 'v1'", [[1], [3]]),
    ("SELECT id FROM t WHERE r", [[]]),
    ("SELECT id, s FROM t WHERE s = $1", [["ABC"], ["x"]]),
    ("SELECT name, seven FROM m WHERE id = $1", [[1], [9]]),
    ("SELECT t.id, w.id FROM t JOIN w ON w.tk = t.k", [[]]),
    ("SELECT t.id, w.id FROM t LEFT JOIN w ON w.r = t.r", [[]]),
    ("SELECT t.id, w.id FROM t RIGHT JOIN w ON w.s = t.s", [[]]),
    ("SELECT t.id, w.id FROM t FULL JOIN w ON w.tk = t.r", [[]]),
    ("SELECT t.id, w.id FROM t JOIN w ON w.tk = t.k AND w.id > t.id + 10", [[]]),
    ("SELECT t.v, w.s FROM t JOIN w ON w.tk = t.k WHERE t.id = $1", [[2], [2.0], ["x"]]),
    ("SELECT w.tk, count(*) FROM t JOIN w ON w.tk = t.k GROUP BY w.tk ORDER BY w.tk", [[]]),
    ("SELECT t.id, w.id FROM t JOIN w ON w.tk = t.k ORDER BY t.id DESC, w.id LIMIT 4", [[]]),
    ("SELECT t.id, ab.x, w.id FROM t JOIN ab ON ab.a = t.k LEFT JOIN w ON w.tk = ab.b", [[]]),
    ("SELECT w.s, t.v, w.s FROM t JOIN w ON w.tk = t.k", [[]]),
    ("SELECT w.id, t.s FROM t RIGHT JOIN w ON w.r = t.r", [[]]),
    ("SELECT t.v, w.id, t.id FROM t FULL JOIN w ON w.tk = t.k WHERE t.id > $1", [[3], [None]]),
    ("SELECT t.id, w.id FROM t LEFT JOIN w ON w.tk = t.k AND w.s = t.s ORDER BY t.id, w.id", [[]]),
    ("SELECT ab.x, w.s FROM t JOIN ab ON ab.a = t.k AND ab.b < t.id FULL JOIN w ON w.tk = ab.b", [[]]),
    ("SELECT t.id, w.id FROM t JOIN w ON w.tk = t.k AND w.id > t.id WHERE w.s IS NULL", [[]]),
    ("SELECT t.id, ab.x FROM t JOIN ab ON ab.a = t.k AND ab.b = t.k", [[]]),
    ("SELECT t.id, w.id FROM t LEFT JOIN w ON w.s = t.s AND w.tk = t.k", [[]]),
    ("SELECT t.v, ab.x, count(*) FROM t FULL JOIN ab ON ab.x = t.v GROUP BY t.v, ab.x", [[]]),
    ("SELECT w.id, t.id FROM w JOIN t ON t.r = w.tk", [[]]),
    ("SELECT id, k, id FROM t WHERE k >= $1 AND k < $2", [[1, 3], [0, 2.5]]),
    ("SELECT k FROM t UNION SELECT tk FROM w", [[]]),
    ("SELECT r FROM t UNION ALL SELECT r FROM w", [[]]),
    ("SELECT s FROM t INTERSECT SELECT s FROM w", [[]]),
    ("SELECT r FROM t EXCEPT SELECT r FROM w", [[]]),
    ("SELECT k FROM t INTERSECT ALL SELECT tk FROM w", [[]]),
    ("SELECT s FROM t EXCEPT ALL SELECT s FROM w", [[]]),
    ("SELECT k, k FROM t UNION SELECT tk, id FROM w", [[]]),
    ("SELECT id, now() > '2000-01-01' FROM t WHERE id = $1", [[1]]),
    ("SELECT id, v FROM tv WHERE id < $1", [[5]]),
    ("WITH c AS (SELECT id FROM t WHERE k > $1) SELECT id FROM c", [[1]]),
    ("SELECT id, row_number() OVER (ORDER BY id) FROM t", [[]]),
    ("SELECT id FROM t WHERE k IN (SELECT tk FROM w)", [[]]),
    ("SELECT table_name FROM information_schema.tables", [[]]),
    ("SELECT id FROM t ORDER BY id LIMIT 3", [[]]),
    ("SELECT v FROM t WHERE nope = $1", [[1]]),
]


def outcome(d, sql, params):
    try:
        r = d.query(sql, params)
    except dz.VantrelError as e:
        return ("error", str(e))
    def cell(v):
        if isinstance(v, float) and math.isnan(v):
            return ("nan",)
        if isinstance(v, float):
            return ("real", v, math.copysign(1.0, v))
        return (type(v).__name__, v)
    rows = [tuple(cell(v) for v in row) for row in r.rows]
    return (tuple(r.columns), rows if "ORDER BY" in sql else sorted(rows, key=repr))


def transcript(d):
    """Per text and parameters: run, run, a write, run, a zone change, run, a new column, run."""
    out = []
    for n, (sql, param_sets) in enumerate(QUERIES):
        for params in param_sets:
            out.append(outcome(d, sql, params))
            out.append(outcome(d, sql, params))
            d.execute("INSERT INTO w (id, tk, r, s) VALUES ($1, $2, 1.0, 'abc')", [1000 + len(out), n % 4])
            out.append(outcome(d, sql, params))
            d.execute("SET TIME ZONE 'Asia/Tokyo'" if len(out) % 2 else "SET TIME ZONE 'UTC'")
            out.append(outcome(d, sql, params))
            d.execute(f"ALTER TABLE w ADD COLUMN c{len(out)} INTEGER DEFAULT 7")
            out.append(outcome(d, sql, params))
    return out


def test_every_fast_path_answers_as_the_general_executor(hooks, monkeypatch):
    transcripts, moved = {}, {}
    for setting in SETTINGS:
        d = connect_with(hooks, monkeypatch, setting)
        seed_tables(d, random.Random(34))
        before = hooks.compiled_counters()
        transcripts[setting] = transcript(d)
        after = hooks.compiled_counters()
        moved[setting] = {k for k in after if after[k] > before[k]}
        d.close()
    plain = transcripts["all"]
    for setting in SETTINGS:
        for i, (got, want) in enumerate(zip(transcripts[setting], plain)):
            assert got == want, (setting, i, QUERIES)
    assert moved["all"] == set()
    assert {"result_cache_hits", "key_lookups", "planned_scans", "covering_scans", "direct_covering_scans",
            "join_runs", "integer_probes", "projected_joins", "driving_filters", "join_cache_builds",
            "join_key_tables", "compound_runs", "compound_cache_builds", "general_runs"} <= moved[""]
    assert "result_cache_hits" not in moved["result_cache"]
    assert not moved["scan"] & {"key_lookups", "planned_scans", "covering_scans", "direct_covering_scans"}
    assert not moved["join"] & {"join_runs", "integer_probes", "projected_joins", "driving_filters",
                                "join_key_tables"}
    assert "compound_runs" not in moved["compound"]
    assert "subquery_folds" in moved[""] and "subquery_folds" not in moved["subqueries"]


def test_key_lookup_edges(hooks):
    d = hooks.connect(None, key=K)
    d.execute_script("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT); INSERT INTO t VALUES (1, 'a')")
    sql = "SELECT v FROM t WHERE id = $1"
    for _ in range(2):
        assert d.query(sql, ["abc"]).rows == []
        assert d.query(sql, [1]).rows == [("a",)]
        assert d.query(sql, [1.0]).rows == [("a",)]
        r = d.query(sql, [2])
        assert (r.columns, r.rows) == (["v"], [])
    with pytest.raises(dz.VantrelError, match=r"^parameter count mismatch: expected 3, got 2$"):
        d.query("SELECT v FROM t WHERE id = $3", [1, 2])
    d.close()


def test_result_cache_keeps_kinds_and_bits_apart(hooks):
    d = hooks.connect(None, key=K)
    values = [1, 1.0, 0.0, -0.0, float("nan"), 1, "1"]
    for v in values:
        got = d.query("SELECT $1", [v]).rows[0][0]
        assert type(got) is type(v)
        if isinstance(v, float) and not math.isnan(v):
            assert math.copysign(1.0, got) == math.copysign(1.0, v)
    before = hooks.compiled_counters()["result_cache_hits"]
    assert math.isnan(d.query("SELECT $1", [float("nan")]).rows[0][0])
    assert math.isnan(d.query("SELECT $1", [float("nan")]).rows[0][0])
    assert hooks.compiled_counters()["result_cache_hits"] == before + 1
    # A clock-reading query has no result cache.
    d.query("SELECT now()")
    d.query("SELECT now()")
    assert hooks.compiled_counters()["result_cache_hits"] == before + 1
    d.close()


# ---- engine oracles ----

def oracle_rows(rng):
    rows = []
    for i in range(rng.randint(0, 25)):
        rows.append((i, rng.choice([None, 0, 1, 2, 3, 4]), rng.choice([None, 0, 1, 2]),
                     rng.choice([None, "a", "b", "c"])))
    return rows


def fill_oracles(ours, others, rng):
    for t in ("p", "q", "o"):
        for d in [ours] + others:
            d.execute(f"DROP TABLE IF EXISTS {t}")
        ours.execute(f"CREATE TABLE {t} (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER, s TEXT)")
        for d in others:
            d.execute(f"CREATE TABLE {t} (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER, s TEXT)")
        for row in oracle_rows(rng):
            ours.execute(f"INSERT INTO {t} VALUES ($1, $2, $3, $4)", list(row))
            for d in others:
                marks = "?, ?, ?, ?" if isinstance(d, sqlite3.Connection) else "%s, %s, %s, %s"
                d.execute(f"INSERT INTO {t} VALUES ({marks})", row)


def random_oracle_query(rng, kinds, set_ops):
    if rng.random() < 0.5:
        kind = rng.choice(kinds)
        on = rng.choice(["p.a = q.a", "p.a = q.b", "p.s = q.s", "p.a = q.a AND p.b = q.b", "p.a = q.a AND p.id < q.id"])
        # Plain column lists in and out of order, with repeats: the last
        # join builds only these values.
        cols = rng.choice(["p.id, q.id, q.s", "q.s, p.id", "q.id, q.id, p.b", "p.b, p.id, q.a"])
        sql = f"SELECT {cols} FROM p {kind} q ON {on}"
        if rng.random() < 0.3:
            cols = rng.choice(["p.id, q.id, o.id", "o.s, p.id", "q.b, o.id, o.id"])
            sql = f"SELECT {cols} FROM p {kind} q ON {on} {rng.choice(kinds)} o ON o.b = q.a"
        if rng.random() < 0.3:
            sql += f" WHERE p.id = {rng.randint(0, 5)}"
        return sql
    op = rng.choice(set_ops)
    cols = rng.choice([("a",), ("a", "b"), ("s",), ("a", "s"), ("b", "b")])
    left = ", ".join(cols)
    right = ", ".join(rng.choice(["a", "b"]) if c != "s" else "s" for c in cols)
    return f"SELECT {left} FROM p {op} SELECT {right} FROM q"


def normal(rows):
    return sorted(tuple((v is None, v if v is not None else 0) for v in row) for row in rows)


def run_against(oracle, cursor_of, kinds, set_ops, count):
    seed = int(os.environ.get("DZ_SEED", random.randrange(1 << 30)))
    rng = random.Random(seed)
    ours = dz.connect(None, key=K)
    done = 0
    while done < count:
        fill_oracles(ours, [oracle], rng)
        for _ in range(50):
            sql = random_oracle_query(rng, kinds, set_ops)
            cur = cursor_of(oracle)
            cur.execute(sql)
            expected = normal(cur.fetchall())
            for _ in range(2):  # the second run is served by the compiled caches
                assert normal(ours.query(sql).rows) == expected, (seed, sql)
            done += 1
    ours.close()


def test_joins_and_set_operations_agree_with_sqlite():
    oracle = sqlite3.connect(":memory:")
    run_against(oracle, lambda o: o.cursor(), ["JOIN", "LEFT JOIN"], ["UNION", "UNION ALL", "INTERSECT", "EXCEPT"],
                250)


def test_outer_joins_and_counted_set_operations_agree_with_postgres(pg):
    run_against(pg, lambda o: o.cursor(), ["RIGHT JOIN", "FULL JOIN", "JOIN"],
                ["INTERSECT ALL", "EXCEPT ALL", "UNION"], 250)


def test_cached_select_inside_a_transaction_reads_its_writes(hooks):
    d = hooks.connect(None, key=K)
    d.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)")
    sql = "SELECT count(*) FROM t WHERE v = $1"
    for _ in range(2):  # compiled and cached outside the transaction
        assert d.query(sql, ["a"]).rows == [(0,)]
    d.execute("BEGIN")
    d.execute("INSERT INTO t VALUES (1, 'a')")
    hits = hooks.compiled_counters()["result_cache_hits"]
    for _ in range(2):
        assert d.query(sql, ["a"]).rows == [(1,)]
    # Nothing read inside the transaction is kept for later readers.
    assert hooks.compiled_counters()["result_cache_hits"] == hits
    d.execute("ROLLBACK")
    assert d.query(sql, ["a"]).rows == [(0,)]
    d.close()
