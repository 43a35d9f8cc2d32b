"""Uncorrelated subqueries of a cached statement run once per call through
the plans the statement keeps for its schema generation, and their answers
are folded into it before it runs. Each statement of the table below, with
seeded parameters (values of other types and NULL among them), gives the
outcome (rows, error class and text) it gives with that road switched off,
and SQLite's rows where the two engines read it alike; the statements the
road takes are counted by it, and their inner SELECTs of a scan form are
answered by compiled scans. Inside a write transaction the statement sees
the transaction's own rows."""
import random
import sqlite3

import dadidazod as dz
from compile_switches import connect_with

SCHEMA = ["CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, c TEXT)",
          "CREATE TABLE w (k INTEGER PRIMARY KEY, n TEXT, g INTEGER)",
          "CREATE INDEX w_g ON w (g)",
          "CREATE VIEW vw AS SELECT k, g FROM w WHERE k % 2 = 0"]

# (statement, whether the fold road takes it, whether SQLite reads it alike)
READS = [
    ("SELECT c FROM t WHERE id IN (SELECT k FROM w WHERE g = $1)", True, True),
    ("SELECT id FROM t WHERE id NOT IN (SELECT g FROM w WHERE k < $1) AND id < 40", True, True),
    ("SELECT id, (SELECT max(g) FROM w WHERE k < $1) FROM t WHERE id < 5", True, True),
    ("SELECT id, c IN (SELECT n FROM w WHERE k < $1) FROM t WHERE id < 5", True, True),
    ("SELECT c FROM t WHERE id = 3 AND c IN (SELECT n FROM w WHERE k < $1)", True, True),
    ("SELECT id FROM t WHERE EXISTS (SELECT 1 FROM w WHERE g = $1) AND id < 8", True, True),
    ("SELECT id FROM t WHERE NOT EXISTS (SELECT 1 FROM w WHERE g = $1) AND id < 8", True, True),
    ("SELECT id FROM t WHERE a = (SELECT g FROM w WHERE k = $1)", True, True),
    ("SELECT c FROM t WHERE id = (SELECT g FROM w WHERE k = $1)", True, True),
    ("SELECT id FROM t WHERE id < (SELECT max(k) FROM w WHERE g = $1) AND a = 3", True, True),
    ("SELECT c FROM t WHERE id = $1 AND NOT EXISTS (SELECT 1 FROM w WHERE k = $1)", True, True),
    ("SELECT id FROM t WHERE a = (SELECT g FROM w WHERE g > $1)", True, False),
    ("SELECT id FROM t WHERE a > ANY (SELECT g FROM w WHERE k < $1) AND id < 30", True, False),
    ("SELECT id FROM t WHERE id IN (SELECT k FROM vw WHERE g = $1)", True, True),
    ("SELECT id FROM t WHERE id IN (SELECT k FROM w WHERE g IN (SELECT g FROM w WHERE k = $1))", True, True),
    ("SELECT id FROM t WHERE id IN (SELECT 10 / g FROM w WHERE k < $1)", True, False),
    ("SELECT count(*) FROM t WHERE c IN (SELECT n FROM w WHERE k < $1)", True, True),
    ("SELECT id FROM t WHERE id IN (SELECT k, g FROM w WHERE k < $1)", True, False),
    ("SELECT id FROM t WHERE id IN (SELECT k FROM w WHERE g = $1) ORDER BY id DESC LIMIT 2", True, True),
    ("SELECT id FROM t WHERE id IN (SELECT k FROM w WHERE g = $1) AND 7 / (a - 5) > 0", True, False),
    # Scalar answers a scan of t takes as parameters: computed from, of
    # other kinds than the key (REAL, TEXT, NULL), bounding a range or an
    # ordered read, beside a row test that fails where it is met.
    ("SELECT c FROM t WHERE id = (SELECT g FROM w WHERE k = $1) - 1", True, True),
    ("SELECT c FROM t WHERE id = (SELECT g / 2.0 FROM w WHERE k = $1)", True, True),
    ("SELECT c FROM t WHERE id = (SELECT n FROM w WHERE k = $1)", True, False),
    ("SELECT id FROM t WHERE id = (SELECT g FROM w WHERE k = $1) AND 7 / (a - 5) > 0", True, False),
    ("SELECT id FROM t WHERE id > (SELECT max(k) FROM w WHERE g = $1) AND 7 / (a - 5) > 0", True, False),
    ("SELECT id FROM t WHERE id BETWEEN (SELECT min(k) FROM w WHERE g = $1) AND (SELECT max(k) FROM w WHERE g = $1)",
     True, True),
    ("SELECT id, c FROM t WHERE id > (SELECT max(k) FROM w WHERE g = $1) ORDER BY id LIMIT 3", True, True),
    # Ordered by other columns than the path's: the answers folded in.
    ("SELECT id, c FROM t WHERE a = (SELECT g FROM w WHERE k = $1) ORDER BY c, id LIMIT 2", True, True),
    ("SELECT id FROM t WHERE a = (SELECT g FROM w WHERE k = $1) AND id < $1 + 50", True, True),
    ("SELECT c FROM t WHERE id = (SELECT k, g FROM w WHERE k = $1)", True, False),
    # Not the fold road's: correlated, a subquery in LIMIT, a join.
    ("SELECT id FROM t WHERE EXISTS (SELECT 1 FROM w WHERE w.k = t.id) AND id < $1", False, True),
    ("SELECT id FROM t ORDER BY id LIMIT (SELECT count(*) FROM w WHERE g = $1)", False, True),
    ("SELECT t.id FROM t JOIN w ON w.k = t.id WHERE t.id IN (SELECT k FROM w WHERE g = $1)", False, True),
]

ROWS = 200
ODD = [None, "3", 2.5, "x", True, 2**63 - 1]


def seed(both, rng):
    for sql in SCHEMA:
        both(sql, [])
    for i in range(ROWS):
        both("INSERT INTO t VALUES ($1, $2, $3)",
             [i, None if rng.random() < 0.1 else rng.randrange(12), f"n{rng.randrange(40)}"])
        if rng.random() < 0.7:
            both("INSERT INTO w VALUES ($1, $2, $3)",
                 [i, f"n{rng.randrange(40)}", None if rng.random() < 0.1 else rng.randrange(12)])


def outcome(run):
    try:
        r = run()
    except dz.VantrelError as e:
        return ("error", type(e).__name__, str(e))
    return (tuple(r.columns), sorted(map(tuple, r.rows), key=repr))


def open_pair(hooks, monkeypatch, switches, rng, oracle=None):
    d = connect_with(hooks, monkeypatch, switches)

    def both(sql, params):
        d.execute(sql, params)
        if oracle is not None:
            oracle.execute(sql.replace("$1", "?1").replace("$2", "?2").replace("$3", "?3"), params)
    seed(both, rng)
    return d


def param(rng, odd):
    if odd and rng.random() < 0.25:
        return [rng.choice(ODD)]
    return [rng.randrange(-2, 60)]


def test_folded_subqueries_answer_as_the_general_road(hooks, monkeypatch):
    folded = open_pair(hooks, monkeypatch, "", random.Random(97))
    general = open_pair(hooks, monkeypatch, "subqueries", random.Random(97))
    rng = random.Random(970)
    for sql, folds, _ in READS:
        before = hooks.compiled_counters()
        for _ in range(6):
            params = param(rng, True)
            want = outcome(lambda: general.query(sql, params))
            # The second and third runs are the cached statement's (or its
            # result cache's, when the parameters repeat).
            for _ in range(3):
                assert outcome(lambda: folded.query(sql, params)) == want, (sql, params)
        moved = hooks.compiled_counters()["subquery_folds"] - before["subquery_folds"]
        assert (moved > 0) == folds, (sql, moved)
    folded.close()
    general.close()


def test_inner_selects_and_the_folded_statement_run_as_compiled_scans(hooks, monkeypatch):
    d = open_pair(hooks, monkeypatch, "", random.Random(97))
    # (statement, inner SELECTs a compiled scan answers, whether the folded
    # statement is one too: only when every subquery is in the WHERE, and
    # not a key lookup whose key an answer gives). An EXISTS that is no key
    # lookup stops at its first row, as the general road reads it.
    cases = [("SELECT c FROM t WHERE id IN (SELECT k FROM w WHERE g = $1)", 1, True),
             ("SELECT id FROM t WHERE id IN (SELECT k FROM w WHERE g IN (SELECT g FROM w WHERE k = $1))", 0, True),
             ("SELECT id FROM t WHERE id IN (SELECT k FROM vw WHERE g = $1)", 0, True),
             ("SELECT id FROM t WHERE id = $1 AND c IN (SELECT n FROM w WHERE g < $1)", 1, True),
             ("SELECT id FROM t WHERE EXISTS (SELECT 1 FROM w WHERE g = $1) AND a IN (SELECT g FROM w WHERE k = $1)",
              1, True),
             ("SELECT id FROM t WHERE a = (SELECT g FROM w WHERE k = $1)", 1, True),
             ("SELECT c FROM t WHERE id = $1 AND NOT EXISTS (SELECT 1 FROM w WHERE k = $1)", 1, False),
             ("SELECT id FROM t WHERE id < (SELECT max(k) FROM w WHERE g = $1) AND a = 3", 0, True),
             ("SELECT c FROM t WHERE id = (SELECT g FROM w WHERE k = $1)", 1, False),
             ("SELECT id FROM t WHERE id IN (SELECT k FROM w WHERE g = $1) ORDER BY id DESC LIMIT 2", 1, False),
             ("SELECT id, c IN (SELECT n FROM w WHERE g = $1) FROM t WHERE id < 5", 1, False)]
    scans = ("planned_scans", "key_lookups")
    for sql, inner, outer in cases:
        d.query(sql, [3])
        before = hooks.compiled_counters()
        d.query(sql, [4])
        after = hooks.compiled_counters()
        assert after["subquery_folds"] - before["subquery_folds"] == 1, sql
        assert after["subquery_scans"] - before["subquery_scans"] == inner, sql
        assert sum(after[k] - before[k] for k in scans) == inner + outer, sql
        assert after["general_runs"] == before["general_runs"], sql
    d.close()


def test_scalar_answers_bound_the_compiled_read_of_the_outer_table(hooks, monkeypatch):
    d = open_pair(hooks, monkeypatch, "", random.Random(97))
    # Parameters whose answers are keys of t (k = 1 + i % 3 and g = i % 4
    # below), so the outer read finds its rows by key or key range.
    d.execute("DELETE FROM w")
    for i in range(1, 60):
        d.execute("INSERT INTO w VALUES ($1, $2, $3)", [i, f"n{i}", i % 4])
    # (statement, outer counter)
    cases = [("SELECT c FROM t WHERE id = (SELECT max(k) FROM w WHERE g = $1)", "key_lookups"),
             ("SELECT c FROM t WHERE id = (SELECT max(k) FROM w WHERE g = $1) - 10", "key_lookups"),
             ("SELECT id FROM t WHERE id > (SELECT max(k) FROM w WHERE g = $1) - 3", "planned_scans"),
             ("SELECT id FROM t WHERE id BETWEEN (SELECT min(k) FROM w WHERE g = $1) AND "
              "(SELECT min(k) FROM w WHERE g = $1) + 2 ORDER BY id", "planned_scans")]
    for sql, outer in cases:
        d.query(sql, [0])
        for g in (1, 2, 3):
            before = hooks.compiled_counters()
            rows = d.query(sql, [g]).rows
            after = hooks.compiled_counters()
            moved = {k: after[k] - before[k] for k in after}
            assert rows, (sql, g)
            assert moved["answer_parameter_scans"] == 1, (sql, moved)
            assert moved[outer] == 1, (sql, moved)
            assert moved["general_runs"] == 0, (sql, moved)
            assert moved["scan_paths_planned"] + moved["scan_paths_reused"] <= 1, (sql, moved)
    d.close()


def test_folded_subqueries_answer_as_sqlite_does_in_and_out_of_a_write_transaction(hooks, monkeypatch):
    oracle = sqlite3.connect(":memory:", isolation_level=None)
    d = open_pair(hooks, monkeypatch, "", random.Random(98), oracle)
    rng = random.Random(980)
    alike = [sql for sql, _, same in READS if same]
    for step in range(120):
        sql = rng.choice(alike)
        params = param(rng, False)
        in_txn = step % 3 == 2
        if in_txn:
            d.execute("BEGIN")
            oracle.execute("BEGIN")
            row = [1000 + step, f"n{rng.randrange(40)}", rng.randrange(12)]
            for eng in (d, oracle):
                eng.execute("INSERT INTO w VALUES (?1, ?2, ?3)" if eng is oracle else
                            "INSERT INTO w VALUES ($1, $2, $3)", row)
            for eng in (d, oracle):
                eng.execute("UPDATE t SET id = id + 500 WHERE id = ?1" if eng is oracle else
                            "UPDATE t SET id = id + 500 WHERE id = $1", [row[2]])
        want = sorted(oracle.execute(sql.replace("$1", "?1"), params).fetchall(), key=repr)
        for _ in range(2):
            got = sorted(map(tuple, d.query(sql, params).rows), key=repr)
            assert got == want, (step, sql, params, in_txn)
        if in_txn:
            d.execute("ROLLBACK")
            oracle.execute("ROLLBACK")
    d.close()
