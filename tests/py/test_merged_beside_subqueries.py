"""Views, derived tables and WITH items that narrow a table (some of its
columns, in any order, or renamed) merged beside the subqueries of the
statement that reads them: seeded statements against SQLite, the reads of
the merged ones bounded by their keys, and the names a merge would bring
into sight (a column the source hides) still unknown to the subqueries."""
import random
import re
import sqlite3

import pytest

import dadidazod as dz
from planned_tables import scanned

FAST = dz.DatabaseOptions(argon2_profile="iot")
K = "correct horse"
N = 600
SEED = 9501

SCHEMA = ["CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, c TEXT)",
          "CREATE INDEX t_a ON t (a)",
          "CREATE TABLE e (src INTEGER, dst INTEGER, kind TEXT, PRIMARY KEY (src, dst, kind))",
          "CREATE TABLE u (id INTEGER PRIMARY KEY, t_id INTEGER, v INTEGER)",
          "CREATE INDEX u_t ON u (t_id)"]

# name -> (body, its key column, its other column); every body narrows t.
SOURCES = {
    "vw": ("SELECT id, c FROM t WHERE a < 50", "id", "c"),
    "vr": ("SELECT c, id FROM t WHERE a > 10", "id", "c"),
    "vx": ("SELECT id AS k, c AS label FROM t WHERE a < 80", "k", "label"),
    "vj": ("SELECT t.id, t.c, e.dst FROM t JOIN e ON e.src = t.id WHERE t.a <> 3", "id", "dst"),
}


@pytest.fixture(scope="module")
def dbs():
    ours = dz.connect(None, key=K, options=FAST)
    lite = sqlite3.connect(":memory:")
    rng = random.Random(SEED)
    rows = {"t": [], "e": set(), "u": []}
    for i in range(N):
        rows["t"].append((i, None if rng.random() < 0.05 else i % 97, f"c{i % 13}"))
        rows["e"].add((rng.randrange(N), rng.randrange(N), rng.choice("ab")))
        rows["u"].append((i, None if rng.random() < 0.05 else rng.randrange(N), rng.randrange(100)))
    for d in (ours, lite):
        for s in SCHEMA + [f"CREATE VIEW {name} AS {body}" for name, (body, _, _) in SOURCES.items()]:
            d.execute(s)
    ours.execute("BEGIN")
    for table, values in rows.items():
        marks = ", ".join(f"${i + 1}" for i in range(3))
        for row in sorted(values):
            ours.execute(f"INSERT INTO {table} VALUES ({marks})", list(row))
            lite.execute(f"INSERT INTO {table} VALUES (?, ?, ?)", row)
    ours.execute("COMMIT")
    yield ours, lite
    ours.close()
    lite.close()


def spelled(rng, name):
    """The source as a view, a derived table or a WITH item: (WITH text,
    FROM text, qualifier)."""
    body = SOURCES[name][0]
    how = rng.randrange(3)
    if how == 0:
        return "", name, name
    if how == 1:
        return "", f"({body}) s", "s"
    return f"WITH x AS ({body}) ", "x", "x"


def subquery_condition(rng, q, key, p):
    """A condition holding a subquery, uncorrelated or reading the source's
    key, written with or without the qualifier."""
    col = rng.choice([f"{q}.{key}", key])
    return rng.choice([
        f"{col} IN (SELECT dst FROM e WHERE src = {p})",
        f"{col} NOT IN (SELECT t_id FROM u WHERE v < 3 AND t_id IS NOT NULL)",
        f"{col} IN (SELECT id FROM u WHERE v < 20)",
        f"EXISTS (SELECT 1 FROM u WHERE u.v = {p} % 100)",
        f"(SELECT count(*) FROM e WHERE src = {p}) >= 1",
        f"EXISTS (SELECT 1 FROM e WHERE e.src = {col})",
        f"NOT EXISTS (SELECT 1 FROM u WHERE u.t_id = {col})",
        f"(SELECT count(*) FROM e WHERE e.src = {col}) > 0",
    ])


def generate(rng):
    name = rng.choice(list(SOURCES))
    _, key, other = SOURCES[name]
    with_, item, q = spelled(rng, name)
    low = rng.randrange(N)
    where = [subquery_condition(rng, q, key, "$1")]
    if rng.random() < 0.7:
        where.insert(rng.randrange(2), f"{q}.{key} BETWEEN $2 AND $2 + {rng.randrange(1, 40)}")
    columns = [f"{q}.{key}", f"{q}.{other}"]
    if rng.random() < 0.3:
        columns.append(f"(SELECT max(dst) FROM e WHERE e.src = {q}.{key}) AS top")
    joined = ""
    if rng.random() < 0.35:
        # Joined on either side, INNER or LEFT.
        kind = rng.choice(["JOIN", "LEFT JOIN"])
        joined = f" {kind} u ON u.t_id = {q}.{key}"
        if rng.random() < 0.5:
            item, joined = "u", f" {kind} {item} ON u.t_id = {q}.{key}"
        columns.append("u.v")
        where = [w.replace(f"= {key})", f"= {q}.{key})").replace(f"{key} IN", f"{q}.{key} IN")
                 .replace(f"{key} NOT IN", f"{q}.{key} NOT IN") if not w.startswith(q) else w for w in where]
    sql = f"{with_}SELECT {', '.join(columns)} FROM {item}{joined} WHERE {' AND '.join(where)}"
    return sql, [rng.randrange(N), low]


def lite_sql(sql):
    return re.sub(r"\$(\d+)", r"?\1", sql)


def test_merged_beside_subqueries_answer_as_sqlite(dbs):
    ours, lite = dbs
    rng = random.Random(SEED)
    for _ in range(300):
        sql, params = generate(rng)
        params = params[:max((int(n) for n in re.findall(r"\$(\d+)", sql)), default=0)]
        want = sorted(lite.execute(lite_sql(sql), params).fetchall(), key=repr)
        assert sorted(ours.query(sql, params).rows, key=repr) == want, (sql, params)


# A merged statement reads by the keys its subquery or its bound gives:
# (statement, most entries its read may scan).
BOUNDED = [
    ("SELECT c FROM vw WHERE id IN (SELECT dst FROM e WHERE src = 7)", 10),
    ("SELECT * FROM (SELECT c, id FROM t WHERE a > 10) s WHERE s.id IN (SELECT dst FROM e WHERE src = 7)", 10),
    ("WITH x AS (SELECT id AS k, c AS label FROM t WHERE a < 80) SELECT label FROM x "
     "WHERE k IN (SELECT dst FROM e WHERE src = 7)", 10),
    ("SELECT id FROM vw WHERE id BETWEEN 100 AND 119 AND EXISTS (SELECT 1 FROM e WHERE e.src = vw.id)", 60),
    ("SELECT id, (SELECT count(*) FROM e WHERE e.src = id) FROM vr WHERE id BETWEEN 100 AND 109", 40),
    ("WITH x AS (SELECT id, c FROM t WHERE a < 50) SELECT c FROM x "
     "WHERE id < 20 AND NOT EXISTS (SELECT 1 FROM u WHERE u.t_id = x.id)", 60),
    # Joins: subqueries that read no joined row run first, and the list they
    # leave bounds the table it names, in either FROM order.
    ("SELECT * FROM vj WHERE id IN (SELECT dst FROM e WHERE src = 7)", 10),
    ("SELECT t.id, u.v FROM u JOIN t ON u.t_id = t.id WHERE t.id IN (SELECT dst FROM e WHERE src = 7)", 10),
    ("SELECT t.id, u.v FROM t LEFT JOIN u ON u.t_id = t.id WHERE t.id IN (SELECT dst FROM e WHERE src = 7) "
     "AND EXISTS (SELECT 1 FROM u WHERE u.id = 3)", 10),
]


@pytest.mark.parametrize("sql, most", BOUNDED)
def test_merged_beside_subqueries_read_by_key(dbs, sql, most):
    ours, lite = dbs
    plan = [r[0] for r in ours.execute("EXPLAIN ANALYZE " + sql).rows]
    assert plan[0].startswith("SEARCH TABLE t ") or plan[0].startswith("STREAM"), plan
    assert scanned(plan) <= most, plan
    assert [r[0] for r in ours.execute("EXPLAIN " + sql).rows][0] == plan[0].split(" (actual")[0]
    assert sorted(ours.query(sql).rows) == sorted(lite.execute(sql).fetchall())


# A subquery naming a column the source hides (a), or reading the source
# itself, keeps the meaning it had: the unknown column stays unknown, the
# WITH item read twice is read as written.
@pytest.mark.parametrize("sql, want", [
    ("SELECT * FROM vw WHERE id IN (SELECT a FROM e)", "column 'a' not found"),
    ("SELECT * FROM vw WHERE id IN (SELECT t_id FROM u WHERE v > a)", "column 'a' not found"),
    ("SELECT * FROM (SELECT id, c FROM t) s WHERE EXISTS (SELECT 1 FROM e WHERE e.src = s.a)",
     "column 's.a' not found"),
    ("WITH x AS (SELECT id, c FROM t WHERE a < 50) SELECT count(*) FROM x "
     "WHERE id IN (SELECT id FROM x WHERE id < 40)", None),
    ("WITH x AS (SELECT * FROM t) SELECT count(*) FROM x WHERE id IN (SELECT id FROM x WHERE a < 3)", None),
])
def test_subqueries_keep_their_names(dbs, sql, want):
    ours, lite = dbs
    if want is None:
        assert ours.query(sql).rows == lite.execute(sql).fetchall()
    else:
        with pytest.raises(dz.ProgrammingError, match=re.escape(want)):
            ours.query(sql)
