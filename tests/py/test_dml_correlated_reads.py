"""UPDATE and DELETE whose WHERE or SET holds a correlated subquery: the
target rows are read under the key and index bounds of the WHERE's
conjuncts without a subquery, and the keyed subqueries read the inner
table only at those rows' keys when they are few. A seeded random run
against SQLite compares the tables (and a trigger's log) after every
statement; then the entries a statement reads are bounded and EXPLAIN
names the read that ran."""
import random
import re
import sqlite3

import pytest

import dadidazod as dz
from planned_tables import fill_planned_tables, scanned

K = "correct horse"
LOW = -9223372036854775808  # abs() of it overflows in both engines

SCHEMA = ["CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, c TEXT)",
          "CREATE INDEX t_a ON t (a)",
          "CREATE TABLE u (id INTEGER PRIMARY KEY, t_id INTEGER, v INTEGER)",
          "CREATE INDEX u_t ON u (t_id)",
          "CREATE TABLE e (src INTEGER, dst INTEGER, kind TEXT, PRIMARY KEY (src, dst, kind))",
          "CREATE TABLE log (seq INTEGER, what TEXT, id INTEGER)"]

TRIGGERS = ["CREATE TRIGGER td AFTER DELETE ON t FOR EACH ROW BEGIN "
            "INSERT INTO log SELECT count(*), 'd', OLD.id FROM log; END",
            "CREATE TRIGGER tu BEFORE UPDATE ON t FOR EACH ROW BEGIN "
            "INSERT INTO log SELECT count(*), 'u', NEW.id FROM log; END"]


def lite_sql(sql):
    return re.sub(r"\$(\d+)", r"?\1", sql)


def fill(rng, conns, triggers):
    n = rng.choice([0, 5, 40, 40, 120])
    rows = {
        "t": [(i, rng.choice([None, LOW] + list(range(8))) if rng.random() < 0.2 else rng.randrange(8),
               rng.choice([None, "x", "y"])) for i in range(n)],
        "u": [(i, rng.choice([None] + list(range(n + 5))),
               rng.choice([None, LOW]) if rng.random() < 0.04 else rng.randrange(6))
              for i in range(rng.choice([0, n // 2, 2 * n]))],
        "e": sorted({(rng.randrange(n + 3), rng.randrange(10), rng.choice(["k", "m"]))
                     for _ in range(rng.choice([0, n, 3 * n]))}),
    }
    for c in conns:
        for s in SCHEMA + (TRIGGERS if triggers else []):
            c.execute(s)
    ours, lite = conns
    ours.execute("BEGIN")
    for name, table_rows in rows.items():
        for r in table_rows:
            ours.execute(f"INSERT INTO {name} VALUES ($1, $2, $3)", list(r))
        lite.executemany(f"INSERT INTO {name} VALUES (?, ?, ?)", table_rows)
    ours.execute("COMMIT")
    return n


def bound(rng, n):
    """A WHERE conjunct a key or an index bounds; parameters; whether the
    rows go in key order on both engines."""
    lo = rng.randrange(-2, n + 2)
    return rng.choice([
        ("id BETWEEN $1 AND $2", [lo, lo + rng.randrange(0, 30)], True),
        ("id BETWEEN $1 AND $1 + 5", [lo], True),
        ("id = $1", [lo], True),
        ("id >= $1 AND id < $2", [lo, lo + 8], True),
        ("id IN ($1, $1 + 2, $2)", [lo, lo + 3], True),
        ("a = $1", [rng.randrange(8)], True),
        ("a = $1 AND id < $2", [rng.randrange(8), lo], True),
        ("a BETWEEN $1 AND $1 + 1", [rng.randrange(8)], False),
        ("coalesce(c, '') = 'x'", [], True),
    ])


CONDITIONS = [
    "EXISTS (SELECT 1 FROM u WHERE u.t_id = t.id)",
    "NOT EXISTS (SELECT 1 FROM u WHERE u.t_id = t.id)",
    "EXISTS (SELECT 1 FROM u WHERE u.t_id = t.id AND u.v > t.a)",
    "NOT EXISTS (SELECT 1 FROM e WHERE e.src = t.id)",
    "EXISTS (SELECT 1 FROM e WHERE e.src = t.id AND e.kind = 'k')",
    "t.id IN (SELECT t_id FROM u WHERE u.v = t.a)",
    "t.a IN (SELECT v FROM u WHERE u.t_id = t.id)",
    "t.a NOT IN (SELECT v FROM u WHERE u.t_id = t.id)",
    "t.a < (SELECT count(*) FROM e WHERE e.src = t.id)",
    "(SELECT max(dst) FROM e WHERE e.src = t.id) > 4",
    "t.a = (SELECT v FROM u WHERE u.id = t.id)",
]

# Conditions that fail on a row of u holding LOW. A WHERE's AND goes on past
# a NULL operand where SQLite's stops, so these come right after the bound,
# which is never NULL.
FAILING = [
    "(SELECT abs(v) FROM u WHERE u.id = t.id) > 1",
    "(SELECT sum(abs(v)) FROM u WHERE u.t_id = t.id) >= 2",
    "(SELECT abs(max(v)) FROM u WHERE u.t_id = t.id) > 1",
]

SETS = [
    "a = (SELECT count(*) FROM e WHERE e.src = t.id)",
    "a = (SELECT max(v) FROM u WHERE u.t_id = t.id), c = 'set'",
    "c = (SELECT kind FROM e WHERE e.src = t.id ORDER BY dst, kind LIMIT 1)",
    "a = (SELECT abs(v) FROM u WHERE u.id = t.id)",
    "a = abs(a)",
    "c = 'w'",
]


def statement(rng, n):
    where, params, ordered = bound(rng, n)
    if rng.random() < 0.8:
        parts = [where, rng.choice(CONDITIONS + FAILING)]
        if rng.random() < 0.3:
            parts.append(rng.choice(CONDITIONS))
        if rng.random() < 0.2:
            parts.append("c IS NOT NULL")
        where = " AND ".join(parts)
    if rng.random() < 0.4:
        return f"DELETE FROM t WHERE {where}", params, ordered
    return f"UPDATE t SET {rng.choice(SETS)} WHERE {where}", params, ordered


def outcome(run):
    try:
        run()
        return None
    except (dz.VantrelError, sqlite3.Error) as err:
        return "error" if "overflow" in str(err) else str(err)


def test_correlated_writes_match_sqlite():
    rng = random.Random(96)
    for case in range(40):
        ours = dz.connect(None, key=K, options=dz.DatabaseOptions(argon2_profile="iot"))
        lite = sqlite3.connect(":memory:", isolation_level=None)
        triggers = case % 3 == 0
        n = fill(rng, (ours, lite), triggers)
        for _ in range(20):
            sql, params, ordered = statement(rng, n)
            got = outcome(lambda: ours.execute(sql, params))
            want = outcome(lambda: lite.execute(lite_sql(sql), params))
            assert got == want, (case, sql, params)
            for name in ("t", "u", "e"):
                assert ours.query(f"SELECT * FROM {name} ORDER BY 1, 2, 3").rows == \
                    lite.execute(f"SELECT * FROM {name} ORDER BY 1, 2, 3").fetchall(), (case, sql, params)
            log_order = "seq" if ordered else "what, id"
            assert ours.query(f"SELECT what, id FROM log ORDER BY {log_order}").rows == \
                lite.execute(f"SELECT what, id FROM log ORDER BY {log_order}").fetchall(), (case, sql, params)
        ours.close()
        lite.close()


N = 6000


@pytest.fixture(scope="module")
def d():
    db = dz.connect(None, key=K, options=dz.DatabaseOptions(argon2_profile="iot"))
    fill_planned_tables(db, SCHEMA[:5], N)
    yield db
    db.close()



# (statement, parameters, EXPLAIN's lines, most entries read of the target
# and the inner table); a whole read of t, e or u is 6000 entries.
RANGE = "SEARCH TABLE t USING PRIMARY KEY RANGE (id >= 100, id <= 109) of 6000 rows"
BOUNDED = [
    ("DELETE FROM t WHERE id BETWEEN $1 AND $2 AND EXISTS (SELECT 1 FROM u WHERE u.t_id = t.id)", [100, 109],
     ["DELETE FROM " + RANGE, "SUBQUERY KEYED (u.t_id = t.id) COUNTING INDEX u_t ENTRIES"], 40),
    ("DELETE FROM t WHERE id BETWEEN $1 AND $1 + 9 AND NOT EXISTS (SELECT 1 FROM e WHERE e.src = t.id)", [100],
     ["DELETE FROM " + RANGE, "SUBQUERY KEYED (e.src = t.id) COUNTING PRIMARY KEY ENTRIES"], 40),
    ("UPDATE t SET a = (SELECT count(*) FROM e WHERE e.src = t.id) WHERE id BETWEEN $1 AND $2", [100, 109],
     ["UPDATE " + RANGE, "SUBQUERY KEYED (e.src = t.id) COUNTING PRIMARY KEY ENTRIES"], 40),
    ("UPDATE t SET c = 'q' WHERE id BETWEEN $1 AND $2 AND a < (SELECT count(*) FROM e WHERE e.src = t.id)",
     [100, 109], ["UPDATE " + RANGE, "SUBQUERY KEYED (e.src = t.id) COUNTING PRIMARY KEY ENTRIES"], 40),
    ("UPDATE t SET c = 'q' WHERE id BETWEEN $1 AND $2 AND t.a IN (SELECT v FROM u WHERE u.t_id = t.id)",
     [100, 109], ["UPDATE " + RANGE, "SUBQUERY KEYED (u.t_id = t.id) PROBING INDEX u_t"], 40),
    ("DELETE FROM t WHERE a = $1 AND id < $2 AND EXISTS (SELECT 1 FROM u WHERE u.t_id = t.id AND u.v > t.a)",
     [5, 1000], ["DELETE FROM SEARCH TABLE t USING INDEX t_a (a = ?, id < ?) of 6000 rows",
                 "SUBQUERY KEYED (u.t_id = t.id)"], 60),
    ("UPDATE t SET c = (SELECT max(kind) FROM e WHERE e.src = t.id) WHERE id = $1 AND "
     "NOT EXISTS (SELECT 1 FROM u WHERE u.t_id = t.id)", [77],
     ["UPDATE SEARCH TABLE t USING PRIMARY KEY (id = 77) of 6000 rows",
      "SUBQUERY KEYED (u.t_id = t.id) COUNTING INDEX u_t ENTRIES", "SUBQUERY KEYED (e.src = t.id) PROBING PRIMARY KEY"],
     10),
]


@pytest.mark.parametrize("sql, params, lines, most", BOUNDED)
def test_correlated_writes_read_at_their_keys(d, sql, params, lines, most):
    explained = [r[0] for r in d.execute("EXPLAIN " + sql, params).rows]
    assert explained == lines
    d.execute("BEGIN")
    try:
        analyzed = [r[0] for r in d.execute("EXPLAIN ANALYZE " + sql, params).rows]
    finally:
        d.execute("ROLLBACK")
    assert [re.sub(r" \(actual time=.*\)$", "", line) for line in analyzed] == explained
    assert scanned(analyzed) <= most, analyzed


def test_correlated_writes_over_many_rows_read_the_inner_table_once(d):
    """Without a bound every target row is read, and the inner table once,
    whole, not once per row."""
    sql = "UPDATE t SET c = 'q' WHERE a < (SELECT count(*) FROM e WHERE e.src = t.id)"
    d.execute("BEGIN")
    try:
        analyzed = [r[0] for r in d.execute("EXPLAIN ANALYZE " + sql).rows]
    finally:
        d.execute("ROLLBACK")
    assert analyzed[0].startswith("UPDATE SCAN TABLE t"), analyzed
    assert analyzed[1:] == ["SUBQUERY KEYED (e.src = t.id)"], analyzed
    assert scanned(analyzed) <= 2 * N + 10, analyzed


@pytest.mark.parametrize("write", ["UPDATE t SET c = c", "DELETE FROM t"])
def test_rows_read_through_an_index_change_in_key_order(d, write):
    """An index range gives the rows in index order; they change (and come
    back) in key order, as from the whole read."""
    where = "a > 93 AND EXISTS (SELECT 1 FROM u WHERE u.t_id = t.id)"
    want = [r[0] for r in d.query(f"SELECT id FROM t WHERE {where} ORDER BY id").rows]
    assert len(want) > 5
    assert "INDEX t_a" in d.execute(f"EXPLAIN {write} WHERE {where}").rows[0][0]
    d.execute("BEGIN")
    try:
        got = [r[0] for r in d.execute(f"{write} WHERE {where} RETURNING id").rows]
    finally:
        d.execute("ROLLBACK")
    assert got == want
