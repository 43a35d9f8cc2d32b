"""Comma joins keyed by a WHERE equality beside a term computed once per
statement (`$1 + 1`, BETWEEN $1 AND $1 + 99, CAST($1 AS INTEGER), `4 + 1`,
lower('x') = 'x') or a row condition that cannot fail (COALESCE, IS
DISTINCT FROM): such a term once turned the join into the product of its
tables, held whole until the memory budget failed it. Over two 6,000-row
tables and over a chain of four 200-row ones, in either order of the FROM
list and on both the compiled roads and the general executor, each reads
its driving table under the key bound and the others by key, and returns
SQLite's rows."""
import random
import re
import sqlite3

import pytest

from compile_switches import K

COLUMNS = "(id INTEGER PRIMARY KEY, a INTEGER, g INTEGER, v INTEGER, w INTEGER)"

# (the term on t1, parameters for a key, most rows the key bound keeps)
TERMS = [
    ("t1.id = $1", lambda k: [k], 1),
    ("t1.id = $1 + 1", lambda k: [k], 1),
    ("t1.id BETWEEN $1 AND $1 + 99", lambda k: [k], 100),
    ("t1.id = CAST($1 AS INTEGER)", lambda k: [str(k)], 1),
    ("t1.id = 4 + 1", lambda k: [], 1),
    ("t1.id = $1 AND coalesce(t1.g, 2) > 1", lambda k: [k], 1),
    ("t1.id < $1 + 3 AND t1.id > $1 AND lower('x') = 'x'", lambda k: [k], 2),
    ("t1.id BETWEEN $1 AND $1 + 9 AND t1.v IS DISTINCT FROM t2.w", lambda k: [k], 10),
]

# (tables, rows in each, the join's equalities)
SHAPES = [
    (["t1", "t2"], 6000, "t2.id = t1.a"),
    (["t1", "t2", "t3", "t4"], 200, "t2.id = t1.a AND t3.id = t2.a AND t4.id = t3.a"),
]


@pytest.fixture(scope="module", params=SHAPES, ids=["two-6000", "four-200"])
def shape(request, hooks):
    names, n, joins = request.param
    rng = random.Random(95)
    data = {name: [(i, None if rng.random() < 0.1 else rng.randrange(n + 10),
                    None if rng.random() < 0.15 else rng.randrange(-2, 4),
                    None if rng.random() < 0.1 else rng.randrange(50),
                    None if rng.random() < 0.1 else rng.randrange(50)) for i in range(n)] for name in names}
    lite = sqlite3.connect(":memory:")
    dbs = []
    for switches in ("", "all"):
        with pytest.MonkeyPatch.context() as monkeypatch:
            monkeypatch.setenv("DADIDAZOD_DEBUG_NO_COMPILE", switches)
            dbs.append(hooks.connect(None, key=K))
    for name, rows in data.items():
        lite.execute(f"CREATE TABLE {name} {COLUMNS}")
        lite.executemany(f"INSERT INTO {name} VALUES (?, ?, ?, ?, ?)", rows)
        for d in dbs:
            d.execute(f"CREATE TABLE {name} {COLUMNS}")
            d.execute("BEGIN")
            for row in rows:
                d.execute(f"INSERT INTO {name} VALUES ($1, $2, $3, $4, $5)", list(row))
            d.execute("COMMIT")
    yield names, n, joins, dbs, lite
    for d in dbs:
        d.close()
    lite.close()


def scanned(d, sql, params):
    top = d.execute("EXPLAIN ANALYZE " + sql, params).rows[0][0]
    found = re.search(r" scanned=(\d+) ", top)
    return int(found.group(1)) if found else 0


@pytest.mark.parametrize("term, params, kept", TERMS)
def test_a_comma_join_beside_a_term_computed_once_reads_by_key(hooks, shape, term, params, kept):
    names, n, joins, (compiled, general), lite = shape
    columns = ", ".join(f"{name}.id" for name in names)
    for order in (names, names[::-1]):
        sql = f"SELECT {columns} FROM {', '.join(order)} WHERE {joins} AND {term}"
        for k in (3, n // 2, n - 5):
            p = params(k)
            want = sorted(lite.execute(sql.replace("$1", "?1"), p).fetchall())
            before = hooks.compiled_counters()
            for d in (compiled, general):
                assert sorted(d.query(sql, p).rows) == want, (sql, p)
            after = hooks.compiled_counters()
            # The compiled road reads a joined table whole only where it
            # would probe it at more than one key in eight rows.
            if kept * 8 <= n:
                assert after["join_cache_builds"] == before["join_cache_builds"], sql
            # The driving table's range and a point read per joined row;
            # a whole table is n entries.
            assert scanned(general, sql, p) <= kept + 2, (sql, p)
            assert scanned(compiled, sql, p) <= kept + 2, (sql, p)
