"""Joins probed by a key computed from the outer row (`u.id = t.id + 1`,
`t.a * 2`, coalesce, CAST) and LEFT joins whose WHERE drops the rows they
NULL-extend.

A seeded differential over small tables (NULLs, duplicate keys, empty
tables) checks both against SQLite and against the statement spelled so
that no key is taken (the key's value behind a CASE, the NULL-dropping
conjunct behind a CASE), which tests every pair as written: the same rows,
in the same order for computed keys, and the same error where a key's
value fails to compute (division by zero, a bad cast). A LEFT join whose
WHERE can hold on its NULL-extended rows (IS NULL, coalesce, OR with the
other table, IS DISTINCT FROM) keeps them. Over larger tables each shape
reads only the rows its keys reach, and EXPLAIN names that road. The
outcomes of another seeded set, on both roads, stay as recorded before
these roads existed."""
import random

import pytest

import dadidazod as dz
from compile_switches import both_roads_and_sqlite
from planned_tables import scanned
from road_transcripts import assert_recorded, assert_same_story

SCHEMA = ["CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, c TEXT)",
          "CREATE INDEX t_a ON t (a)",
          "CREATE TABLE u (id INTEGER PRIMARY KEY, t_id INTEGER, v INTEGER, w TEXT)",
          "CREATE INDEX u_t ON u (t_id)"]


def lite_int(text):
    """CAST(text AS INTEGER) where it succeeds, else NULL (ours fails)."""
    try:
        return int(text)
    except (TypeError, ValueError):
        return None


def lite_div(a, b):
    """Integer division truncated toward zero; NULL for a zero divisor."""
    if a is None or b is None or b == 0:
        return None
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b >= 0) else -q


# (ours, SQLite's): a key's value computed from t's columns.
EXPRESSIONS = [
    ("t.id + {k}", "t.id + {k}"),
    ("t.a - {k}", "t.a - {k}"),
    ("t.a * {k}", "t.a * {k}"),
    ("-t.a", "-t.a"),
    ("(t.a + {k}) * 2", "(t.a + {k}) * 2"),
    ("coalesce(t.a, {k})", "coalesce(t.a, {k})"),
    ("t.a * 1.0", "t.a * 1.0"),
    ("CAST(t.c AS INTEGER)", "lite_int(t.c)"),
    ("t.id / t.a", "lite_div(t.id, t.a)"),
]

# WHERE conjuncts on u that no NULL-extended row passes, and ones that a
# NULL-extended row can pass.
REJECTING = ["u.id = {k}", "u.id < {k}", "u.v = {k}", "u.v IN ({k}, 1, 2)", "u.v BETWEEN 1 AND {k}",
             "u.v IS NOT NULL", "NOT (u.v IS NULL)", "u.v <> t.a", "u.t_id >= {k}", "u.w LIKE '1%'",
             "u.id IN (SELECT a FROM t WHERE t.id < {k})", "u.v NOT IN (SELECT a FROM t WHERE t.id < {k})"]
KEEPING = ["u.id IS NULL", "coalesce(u.v, 0) = 0", "u.v = {k} OR t.a = 1", "u.v IS DISTINCT FROM {k}",
           "u.v IS NULL OR u.v > {k}", "u.v NOT IN (SELECT a FROM t WHERE t.id < 0)"]


def table_rows(rng, failing):
    def maybe(p, v):
        return None if rng.random() < p else v

    def text():
        return rng.choice(["x", str(rng.randrange(12))]) if failing and rng.random() < 0.2 else str(rng.randrange(12))

    nt = rng.choice([0, 1, 5, 14, 20])
    nu = rng.choice([0, 1, 6, 16, 24])
    # a spans 0 (a zero divisor) and repeats; u.t_id repeats.
    t = [(i, maybe(0.2, rng.randrange(0 if failing else 1, 8)), maybe(0.15, text()))
         for i in sorted(rng.sample(range(0, 30), nt))]
    u = [(i, maybe(0.2, rng.randrange(-2, 16)), maybe(0.2, rng.randrange(-1, 8)), maybe(0.2, str(rng.randrange(20))))
         for i in sorted(rng.sample(range(-3, 30), nu))]
    return t, u


def databases(hooks, t, u):
    ours, lite = both_roads_and_sqlite(hooks, SCHEMA, {"t": t, "u": u})
    lite.create_function("lite_int", 1, lite_int, deterministic=True)
    lite.create_function("lite_div", 2, lite_div, deterministic=True)
    return ours, lite


def outcome(d, sql):
    try:
        return ("rows", [tuple(r) for r in d.query(sql).rows])
    except dz.DataError as e:
        return ("error", type(e).__name__, str(e))


def expression_statement(rng):
    """(ours, SQLite's, ours spelled without a key)."""
    ours, lite = rng.choice(EXPRESSIONS)
    k = rng.randrange(-2, 4)
    ours, lite = ours.format(k=k), lite.format(k=k)
    column = rng.choice(["u.id", "u.t_id", "u.v"])
    join = rng.choice(["JOIN", "LEFT JOIN"])
    # Another ON conjunct: none, one that cannot fail, or one that can
    # (then no key is computed and the pairs are tested as written).
    extra = rng.choice(["", "", "u.v > 1", "u.w IS NOT NULL", "12 / (u.v + 1) > 2"])
    on = f"{column} = {{}}" if rng.random() < 0.7 else f"{{}} = {column}"
    if extra:
        on = f"{on} AND {extra}" if rng.random() < 0.5 else f"{extra} AND {on}"
    where = rng.choice(["", "", " WHERE t.id < {k}", " WHERE t.a = {k}", " WHERE t.id BETWEEN {k} AND {k} + 9"])
    where = where.format(k=rng.randrange(0, 20))
    order = " ORDER BY t.id, u.id" if rng.random() < 0.3 else ""

    def spelled(value):
        return f"SELECT * FROM t {join} u ON {on.format(value)}{where}{order}"

    lite_on = on.replace("12 / (u.v + 1)", "lite_div(12, u.v + 1)")
    lite_sql = f"SELECT * FROM t {join} u ON {lite_on.format(lite)}{where}{order}"
    return spelled(ours), lite_sql, spelled(f"CASE WHEN 1 = 1 THEN {ours} END")


def left_join_statement(rng):
    """(ours, SQLite's, ours with the LEFT join kept as written)."""
    k = rng.randrange(0, 12)
    conjunct = rng.choice(REJECTING + KEEPING).format(k=k)
    others = rng.choice(["", " AND t.id < 25", " AND t.a IS NOT NULL", " AND 10 / (t.a - 1) > 0"])
    on = rng.choice(["u.t_id = t.id", "u.t_id = t.a", "u.id = t.id"])
    order = " ORDER BY t.id, u.id" if rng.random() < 0.3 else ""
    sql = f"SELECT * FROM t LEFT JOIN u ON {on} WHERE ({conjunct}){others}{order}"
    written = f"SELECT * FROM t LEFT JOIN u ON {on} WHERE CASE WHEN 1 = 1 THEN {conjunct} END{others}{order}"
    return sql, sql.replace("10 / (t.a - 1)", "lite_div(10, t.a - 1)"), written


def test_computed_keys_and_null_rejecting_wheres_agree_with_sqlite_and_the_written_pairs(hooks):
    rng = random.Random(100)
    for round_ in range(12):
        failing = round_ % 3 == 0
        t, u = table_rows(rng, failing)
        ours, lite = databases(hooks, t, u)
        try:
            for _ in range(80):
                maker = expression_statement if rng.random() < 0.6 else left_join_statement
                sql, lite_sql, written = maker(rng)
                want = outcome(ours[1], written)
                for d in ours:
                    got = outcome(d, sql)
                    # A LEFT join made INNER may start from u: rows in
                    # another order where none is asked for.
                    if "ORDER BY" in sql or maker is expression_statement or "error" in (got[0], want[0]):
                        assert got == want, (sql, t, u)
                    else:
                        assert sorted(got[1], key=repr) == sorted(want[1], key=repr), (sql, t, u)
                if want[0] == "rows":
                    expected = [tuple(r) for r in lite.execute(lite_sql).fetchall()]
                    assert sorted(want[1], key=repr) == sorted(expected, key=repr), (sql, t, u)
        finally:
            for d in ours:
                d.close()


# Computed keys over TEXT: the right column's collation (NOCASE, RTRIM,
# none), a value of another type, both operand orders, and a left column
# whose values differ only in case or trailing spaces.
TEXT_SCHEMA = ["CREATE TABLE p (id INTEGER PRIMARY KEY, s TEXT, n INTEGER)",
               "CREATE TABLE q (id INTEGER PRIMARY KEY, plain TEXT, folded TEXT COLLATE NOCASE, "
               "trimmed TEXT COLLATE RTRIM, n INTEGER)"]
TEXT_KEYS = [("q.plain", "coalesce(p.s, 'b')"), ("q.folded", "coalesce(p.s, 'B')"),
             ("q.trimmed", "coalesce(p.s, 'b ')"), ("q.folded", "CAST(p.n AS TEXT)"),
             ("q.plain", "CAST(p.n AS TEXT)"), ("q.n", "coalesce(p.s, 'a')"), ("q.folded", "p.n + 1"),
             ("q.n", "CAST(p.s AS INTEGER)")]


def test_text_keys_compare_as_the_written_on(hooks):
    rng = random.Random(104)
    words = ["a", "A", "a ", "b", "B", "b  ", "1", "2", "x"]
    for round_ in range(6):
        p = [(i, rng.choice(words + [None]), rng.choice([None, 0, 1, 2])) for i in range(rng.randrange(1, 12))]
        q = [(i, rng.choice(words + [None]), rng.choice(words + [None]), rng.choice(words + [None]),
              rng.choice([None, 1, 2, 3])) for i in range(rng.randrange(1, 12))]
        ours, lite = both_roads_and_sqlite(hooks, TEXT_SCHEMA, {"p": p, "q": q})
        lite.close()
        try:
            for column, value in TEXT_KEYS:
                for on in (f"{column} = {{}}", f"{{}} = {column}"):
                    for join in ("JOIN", "LEFT JOIN"):
                        def spelled(v):
                            return f"SELECT p.id, q.id FROM p {join} q ON {on.format(v)} ORDER BY p.id, q.id"
                        sql, written = spelled(value), spelled(f"CASE WHEN 1 = 1 THEN {value} END")
                        want = outcome(ours[1], written)
                        for d in ours:
                            assert outcome(d, sql) == want, (sql, p, q)
        finally:
            for d in ours:
                d.close()


# Projected SELECT lists over one computed key, the ON's only conjunct:
# the pairs its values find, each left row's matches in the right rows'
# order, and the NULL-extended rows of LEFT, RIGHT and FULL joins, as the
# pairs tested as written give them; over a table probed for a bound driving range and over
# a whole one, with a join after it or none; with values that are not
# integers (REAL, TEXT, NULL, a bad cast) and right columns holding NULLs
# and repeats.
PROJECTED_KEYS = [("t.id + 1", "t.id + 1"), ("t.a * 2", "t.a * 2"), ("coalesce(t.a, 3)", "coalesce(t.a, 3)"),
                  ("t.a * 1.0", "t.a * 1.0"), ("CAST(t.c AS INTEGER)", "lite_int(t.c)"), ("-t.a", "-t.a")]
PROJECTED_LISTS = ["u.v, t.id", "t.c, u.w, u.id", "u.w", "t.id, u.v, t.id", "u.v + 1, t.a"]
AFTER = ["", "", " LEFT JOIN t AS s ON s.id = u.v", " JOIN t AS s ON s.id = u.v"]
BOUNDS = ["", " WHERE t.id BETWEEN $1 AND $1 + 4", " WHERE t.id < $1", " WHERE t.id BETWEEN $1 AND $1 + 4 AND u.v > 2"]


def test_projected_computed_keys_keep_the_written_pairs_in_order(hooks):
    rng = random.Random(105)
    for round_ in range(6):
        failing = round_ % 3 == 2
        words = ["x"] if failing else []
        t = [(i, rng.choice([None, *range(-2, 12)]), rng.choice([None, *words, *map(str, range(12))]))
             for i in range(40)]
        nu = rng.choice([12, 600])
        u = [(i, rng.choice([None, *range(-2, 14)]), rng.randrange(-1, 8), str(i))
             for i in sorted(rng.sample(range(-3, nu), nu // 2))]
        ours, lite = databases(hooks, t, u)
        try:
            for _ in range(40):
                value, lite_value = rng.choice(PROJECTED_KEYS)
                column = rng.choice(["u.id", "u.t_id"])
                on = f"{column} = {{}}" if rng.random() < 0.7 else f"{{}} = {column}"
                after = rng.choice(AFTER)
                items = rng.choice(PROJECTED_LISTS) + (", s.a" if after and rng.random() < 0.5 else "")
                head = f"SELECT {items} FROM t {rng.choice(['JOIN', 'LEFT JOIN', 'RIGHT JOIN', 'FULL JOIN'])} u ON "
                tail = after + rng.choice(BOUNDS)
                params = [rng.randrange(0, 36)] if "$1" in tail else []
                sql, written = head + on.format(value) + tail, head + on.format(f"CASE WHEN 1 = 1 THEN {value} END") + tail
                want = bound_outcome(ours[1], written, params)
                for d in ours:
                    assert bound_outcome(d, sql, params) == want, (sql, params, t, u)
                if want[0] == "rows":
                    lite_sql = (head + on.format(lite_value) + tail).replace("$1", "?1")
                    expected = [tuple(r) for r in lite.execute(lite_sql, params).fetchall()]
                    assert sorted(want[1], key=repr) == sorted(expected, key=repr), (sql, params, t, u)
        finally:
            for d in ours:
                d.close()


def bound_outcome(d, sql, params):
    try:
        return ("rows", [tuple(r) for r in d.query(sql, params).rows])
    except dz.DataError as e:
        return ("error", type(e).__name__, str(e))


N = 3000

# (statement, EXPLAIN's lines, at most this many entries read)
BOUNDED = [
    ("SELECT * FROM t JOIN u ON u.id = t.id + 1 WHERE t.id < 5",
     ["SEARCH TABLE t USING PRIMARY KEY RANGE (id < 5)", "SEARCH TABLE u USING PRIMARY KEY (id = t.id + 1)",
      "NESTED LOOP"], 12),
    ("SELECT t.id, u.v FROM t JOIN u ON t.a * 2 = u.id WHERE t.id BETWEEN 10 AND 19",
     ["SEARCH TABLE t USING PRIMARY KEY RANGE (id >= 10, id <= 19)",
      "SEARCH TABLE u USING PRIMARY KEY (id = t.a * 2)", "NESTED LOOP"], 20),
    ("SELECT * FROM t JOIN u ON u.t_id = coalesce(t.a, 0) WHERE t.id < 5",
     ["SEARCH TABLE t USING PRIMARY KEY RANGE (id < 5)", "SEARCH TABLE u USING INDEX u_t (t_id = coalesce(t.a, 0))",
      "NESTED LOOP"], 40),
    ("SELECT * FROM t LEFT JOIN u ON u.id = CAST(t.c AS INTEGER) WHERE t.id < 5",
     ["SEARCH TABLE t USING PRIMARY KEY RANGE (id < 5)", "SEARCH TABLE u USING PRIMARY KEY (id = CAST(t.c AS INTEGER))",
      "LEFT JOIN"], 12),
    ("SELECT * FROM t LEFT JOIN u ON u.t_id = t.id WHERE u.id = 7",
     ["SEARCH TABLE u USING PRIMARY KEY (id = 7)", "SEARCH TABLE t USING PRIMARY KEY (id = u.t_id)",
      "NESTED LOOP"], 4),
    ("SELECT * FROM t LEFT JOIN u ON u.t_id = t.id WHERE u.id < 7",
     ["SEARCH TABLE u USING PRIMARY KEY RANGE (id < 7)", "SEARCH TABLE t USING PRIMARY KEY (id = u.t_id)",
      "NESTED LOOP"], 12),
    ("SELECT t.c, u.w FROM t LEFT JOIN u ON u.t_id = t.id WHERE u.id IN (3, 9)",
     ["SEARCH TABLE u USING PRIMARY KEY LIST (id IN 2 keys)", "SEARCH TABLE t USING PRIMARY KEY (id = u.t_id)",
      "NESTED LOOP"], 6),
    # A LIKE may fail on a row, so the join keeps its written order.
    ("SELECT t.c, u.w FROM t LEFT JOIN u ON u.t_id = t.id WHERE u.w LIKE '1%' AND t.id < 5",
     ["SEARCH TABLE t USING PRIMARY KEY RANGE (id < 5)", "SEARCH TABLE u USING INDEX u_t (t_id = t.id)",
      "NESTED LOOP"], 20),
    # No key bounds u.v: the INNER join's road, reading t through its rows.
    ("SELECT * FROM t LEFT JOIN u ON u.t_id = t.id WHERE u.v = 3",
     ["SCAN TABLE t", "SEARCH TABLE u USING INDEX u_t (t_id = t.id)", "NESTED LOOP"], 2 * N + 10),
    ("SELECT t.c, u.v FROM t LEFT JOIN u ON u.t_id = t.id WHERE u.id IN (SELECT id FROM t WHERE a = 5 AND id < 500)",
     ["SEARCH TABLE u USING PRIMARY KEY LIST (id IN SUBQUERY)", "SEARCH TABLE t USING PRIMARY KEY (id = u.t_id)",
      "NESTED LOOP", "SUBQUERY"], 30),
    # The NULL-extended rows can pass: the LEFT join stays.
    ("SELECT * FROM t LEFT JOIN u ON u.t_id = t.id WHERE u.id IS NULL AND t.id < 5",
     ["SEARCH TABLE t USING PRIMARY KEY RANGE (id < 5)", "SEARCH TABLE u USING INDEX u_t (t_id = t.id)",
      "LEFT JOIN"], 20),
]


@pytest.fixture(scope="module")
def big(hooks):
    out, lite = both_roads_and_sqlite(hooks, SCHEMA, {"t": [(i, i % 97, str(i % 50)) for i in range(N)],
                                                     "u": [(i, (i * 7) % N, i % 10, str(i)) for i in range(N)]})
    lite.close()
    yield out
    for d in out:
        d.close()


@pytest.mark.parametrize("sql, lines, most", BOUNDED)
def test_each_shape_reads_what_its_keys_reach_and_explain_names_it(hooks, big, sql, lines, most):
    compiled, general = big
    for d in (compiled, general):
        analyzed = [r[0] for r in d.execute("EXPLAIN ANALYZE " + sql).rows]
        assert scanned(analyzed) <= most, analyzed
        assert [line.split(" of ")[0].split(" rows=")[0] for line in analyzed] == lines, analyzed
        explained = [r[0] for r in d.execute("EXPLAIN " + sql).rows]
        assert [line.split(" of ")[0].split(" rows=")[0] for line in explained] == lines, explained
    # The compiled join runs those without a subquery and tells the general
    # executor's rows; where keys bound the reads it reads no joined table
    # whole.
    before = hooks.compiled_counters()
    assert sorted(compiled.query(sql).rows, key=repr) == sorted(general.query(sql).rows, key=repr)
    after = hooks.compiled_counters()
    assert (after["join_runs"] > before["join_runs"]) == ("SUBQUERY" not in lines), sql
    if most < N:
        assert after["join_cache_builds"] == before["join_cache_builds"], sql


# The transcript of the seeded statements below (each outcome: rows, sorted
# where no ORDER BY fixes them, or the error's class and text), as the
# roads that tested every pair and kept every LEFT join gave it, but for
# the conditions that can fail, which now meet only the pairs a computed key
# reaches. Re-record only on purpose: DADIDAZOD_GOLDEN_DUMP=path writes the
# transcript.
RECORDED = "184575ba78a1b27b4486b940176d1acd0b421c887fcb245e926941d64a84bb23"


def test_outcomes_stay_as_recorded(hooks):
    rng = random.Random(101)
    transcripts = [[], []]
    for round_ in range(8):
        t, u = table_rows(rng, round_ % 2 == 0)
        ours, _ = databases(hooks, t, u)
        try:
            statements = [(expression_statement if rng.random() < 0.6 else left_join_statement)(rng)[0]
                          for _ in range(60)]
            for transcript, d in zip(transcripts, ours):
                for sql in statements:
                    told = outcome(d, sql)
                    if told[0] == "rows" and "ORDER BY" not in sql:
                        told = ("rows", sorted(told[1], key=repr))
                    transcript.append((sql, repr(told)))
        finally:
            for d in ours:
                d.close()
    assert_same_story(*transcripts)
    assert_recorded(transcripts[1], RECORDED)
