"""The README's dialect lines hold: each refused form it names is refused, and
each difference from PostgreSQL it names is what a query sees."""
import pytest

import dadidazod as dz

from conftest import FAST, K

# (statement, the error's text): every form the README lists as refused.
REFUSED = [
    ("SELECT $$a$$", "unsupported: value type: $$a$$"),
    ("SELECT E'a'", "unsupported: value type: E'a'"),
    ("SELECT N'a'", "unsupported: value type: N'a'"),
    ("SELECT +1", "unsupported: unary op: +"),
    ("SELECT - + a FROM t", "unsupported: unary op: +"),
    ("SELECT * FROM (t AS x CROSS JOIN t AS y)", "unsupported: non-table FROM source"),
    ("SELECT * FROM t GROUP BY a", "unsupported: SELECT * with GROUP BY"),
    ("UPDATE t SET b = u.b FROM t AS u WHERE t.a = u.a", "unsupported: UPDATE FROM"),
    ("SELECT * FROM (VALUES (1)) AS v", "unsupported: unsupported set expression"),
    ("VALUES (1)", "unsupported: unsupported set expression"),
    ("SELECT * FROM (SELECT 1) s(x)", "unsupported: table column aliases"),
    ("SELECT * FROM t AS s(x, y)", "unsupported: table column aliases"),
    ("SELECT 1::NUMERIC", "unsupported: data type: NUMERIC"),
    ("CREATE TABLE d (x DECIMAL)", "unsupported: data type: DECIMAL"),
    ("CREATE TABLE d (x UUID)", "unsupported: data type: UUID"),
    ("CREATE TABLE d AS SELECT 1", "unsupported: CREATE TABLE AS"),
    ("SELECT * FROM generate_series(1, 3)", "unsupported: table function: generate_series"),
    ("SELECT generate_series(1, 3)", "unsupported: scalar function: GENERATE_SERIES"),
    ("SELECT string_agg(CAST(a AS TEXT), ',') FROM t", "unsupported: scalar function: STRING_AGG"),
]

# Refused by the parser, which names the token it stopped at.
REFUSED_BY_THE_PARSER = [
    "INSERT INTO t VALUES (DEFAULT, 1)",
    "UPDATE t SET b = DEFAULT",
    "INSERT INTO t DEFAULT VALUES",
]


@pytest.fixture
def t(p):
    with dz.connect(p, key=K, options=FAST) as db:
        db.execute("CREATE TABLE t (a INTEGER PRIMARY KEY, b INTEGER)")
        db.execute("INSERT INTO t VALUES (1, 2), (2, 3)")
        yield db


def test_the_refused_forms_are_refused_and_change_nothing(t):
    for sql, text in REFUSED:
        with pytest.raises(dz.NotSupportedError) as info:
            t.execute(sql)
        assert str(info.value) == text, sql
    for sql in REFUSED_BY_THE_PARSER:
        with pytest.raises(dz.ProgrammingError, match="^parse error: "):
            t.execute(sql)
    assert t.query("SELECT a, b FROM t ORDER BY a").rows == [(1, 2), (2, 3)]
    t.execute("CREATE TABLE d (x INTEGER PRIMARY KEY)")  # no refused CREATE left a table behind


def test_where_postgresql_differs(t):
    # random() is a 64-bit INTEGER, not a fraction of one.
    draws = [t.query("SELECT random()").rows[0][0] for _ in range(20)]
    assert all(isinstance(v, int) for v in draws)
    assert any(abs(v) > 1 for v in draws)
    # A '\x…' text cast to BYTEA keeps its characters; X'…' spells bytes.
    assert t.query("SELECT '\\x41'::BYTEA, X'41'").rows == [(b"\\x41", b"A")]
    # The remaining lines of the same paragraph.
    assert t.query("SELECT 'ABC' LIKE 'abc', CAST(2.7 AS INTEGER), CAST(-2.7 AS INTEGER)").rows == [(True, 2, -2)]
    assert t.query("SELECT a FROM t ORDER BY a LIMIT -1").rows == []
