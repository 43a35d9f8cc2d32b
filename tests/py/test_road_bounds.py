"""Every road reads under the statement's bounds and EXPLAIN names the road
and the index it reads: an aggregate over a WHERE an inverted index (GIN,
full-text) answers reads that index as the plain read does; a WHERE
conjunct that reads no row (`$1 > 0`) is settled before the road is
chosen; a correlated subquery's conditions on its own table alone bound or
filter its probe whatever their spelling (BETWEEN, IN lists, `$1 + 999`).
Each statement's EXPLAIN is checked against what EXPLAIN ANALYZE read, and
its rows against SQLite's on seeded parameters."""

import json
import random
import sqlite3

import pytest

import dadidazod as dz
from planned_tables import scanned, without_timing

K = "correct horse"
N = 6000
KINDS = 60  # a GIN or full-text key holds N / KINDS = 100 rows

OURS = ["CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, c TEXT)",
        "CREATE INDEX t_a ON t (a)",
        "CREATE TABLE u (id INTEGER PRIMARY KEY, t_id INTEGER, v INTEGER)",
        "CREATE INDEX u_t ON u (t_id)",
        "CREATE TABLE j (id INTEGER PRIMARY KEY, doc JSONB)",
        "CREATE INDEX j_doc ON j USING GIN (doc)",
        "CREATE TABLE f (id INTEGER PRIMARY KEY, doc TSVECTOR)",
        "CREATE INDEX f_doc ON f USING fts (doc)",
        "CREATE TABLE v (id INTEGER PRIMARY KEY, emb VECTOR(4))",
        "CREATE INDEX v_emb ON v USING ann (emb) WITH (metric = 'l2')"]
LITE = ["CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, c TEXT)",
        "CREATE TABLE u (id INTEGER PRIMARY KEY, t_id INTEGER, v INTEGER)",
        "CREATE TABLE j (id INTEGER PRIMARY KEY, k INTEGER)"]


@pytest.fixture(scope="module")
def engines():
    rng = random.Random(104)
    d = dz.connect(None, key=K, options=dz.DatabaseOptions(argon2_profile="iot"))
    lite = sqlite3.connect(":memory:")
    for s in OURS:
        d.execute(s)
    for s in LITE:
        lite.execute(s)
    t = [(i, i % 97, f"c{i}") for i in range(N)]
    u = [(i, rng.randrange(N), rng.randrange(1000)) for i in range(N)]
    d.execute("BEGIN")
    for row in t:
        d.execute("INSERT INTO t VALUES ($1, $2, $3)", list(row))
    for row in u:
        d.execute("INSERT INTO u VALUES ($1, $2, $3)", list(row))
    for i in range(N):
        d.execute("INSERT INTO j VALUES ($1, CAST($2 AS JSONB))", [i, json.dumps({"k": i % KINDS, "n": i})])
        d.execute("INSERT INTO f VALUES ($1, to_tsvector($2))", [i, f"w{i % KINDS} common"])
        d.execute("INSERT INTO v VALUES ($1, CAST($2 AS VECTOR(4)))", [i, f"[{i % 71}, {i % 13}, {i % 7}, 1]"])
    d.execute("COMMIT")
    # The approximate index is loaded from the table by its first search.
    d.query("SELECT id FROM v ORDER BY emb <-> CAST($1 AS VECTOR(4)) LIMIT 1", ["[0, 0, 0, 1]"])
    lite.executemany("INSERT INTO t VALUES (?, ?, ?)", t)
    lite.executemany("INSERT INTO u VALUES (?, ?, ?)", u)
    lite.executemany("INSERT INTO j VALUES (?, ?)", [(i, i % KINDS) for i in range(N)])
    yield d, lite
    d.close()


def doc(k):
    return json.dumps({"k": k})


# (road, statement, parameters, EXPLAIN's first line up to its row count,
# most entries read). A whole read of a table is N entries.
ROADS = [
    ("key lookup", "SELECT c FROM t WHERE id = $1", [7], "SEARCH TABLE t USING PRIMARY KEY (id = 7)", 1),
    ("key range", "SELECT c FROM t WHERE id BETWEEN $1 AND $1 + 9", [70],
     "SEARCH TABLE t USING PRIMARY KEY RANGE (id >= 70, id <= 79)", 11),
    ("B-tree index", "SELECT c FROM t WHERE a = $1", [5], "SEARCH TABLE t USING INDEX t_a (a = ?)", 130),
    ("B-tree index, covering", "SELECT id FROM t WHERE a = $1 AND id < 2000", [5],
     "SEARCH TABLE t USING INDEX t_a (a = ?, id < ?)", 30),
    ("primary key list", "SELECT id, c FROM t WHERE id IN ($1, $2, $3)", [5, 70, 900],
     "SEARCH TABLE t USING PRIMARY KEY LIST (id IN 3 keys)", 3),
    ("index key list under a key bound", "SELECT id FROM t WHERE a IN ($1, $2) AND id < 2000", [5, 6],
     "SEARCH TABLE t USING INDEX t_a LIST (a IN 2 keys, id < 2000)", 50),
    ("union of key ranges", "SELECT id FROM t WHERE id < $1 OR id > $2", [5, N - 5],
     "SEARCH TABLE t USING UNION OF (PRIMARY KEY RANGE (id < 5), PRIMARY KEY RANGE (id > 5995))", 12),
    ("fused aggregate over a key range", "SELECT sum(a) FROM t WHERE id BETWEEN $1 AND $1 + 99", [100],
     "STREAM AGGREGATE (fused scan+aggregate) over SEARCH TABLE t USING PRIMARY KEY RANGE (id >= 100, id <= 199)",
     101),
    ("fused count over an index equality", "SELECT count(*) FROM t WHERE a = $1", [5],
     "STREAM AGGREGATE (fused scan+aggregate) over SEARCH TABLE t USING INDEX t_a (a = ?)", 70),
    ("grouped over a key range", "SELECT a, count(*) FROM t WHERE id BETWEEN $1 AND $1 + 99 GROUP BY a", [100],
     "SEARCH TABLE t USING PRIMARY KEY RANGE (id >= 100, id <= 199)", 101),
    ("top-k in reverse key order", "SELECT * FROM t WHERE c > $1 ORDER BY id DESC LIMIT 3", ["c5"],
     "TOPK SCAN (fused reverse key-order scan+filter+limit) over SCAN TABLE t", 10),
    ("index walked backward under a LIMIT", "SELECT * FROM t ORDER BY a DESC, id DESC LIMIT 3", [],
     "SEARCH TABLE t USING INDEX t_a", 3),
    ("scalar count(*) subquery counted on its index",
     "SELECT id, (SELECT count(*) FROM u WHERE u.t_id = t.id) FROM t WHERE id BETWEEN $1 AND $1 + 9", [100],
     "SEARCH TABLE t USING PRIMARY KEY RANGE (id >= 100, id <= 109)", 30),
    ("IN subquery read as a key list", "SELECT c FROM t WHERE id IN (SELECT t_id FROM u WHERE id BETWEEN $1 AND $1 + 9)",
     [100], "SEARCH TABLE t USING PRIMARY KEY LIST (id IN SUBQUERY)", 20),
    ("GIN index", "SELECT id FROM j WHERE doc @> $1::JSONB", [doc(7)], "SEARCH TABLE j USING GIN INDEX j_doc (doc @> ?)", 250),
    ("full-text index", "SELECT id FROM f WHERE doc @@ to_tsquery($1)", ["w7"],
     "SEARCH TABLE f USING FULL-TEXT INDEX f_doc (doc @@ ?)", 250),
    ("full-text index, rows", "SELECT id, doc FROM f WHERE doc @@ to_tsquery($1)", ["w7"],
     "SEARCH TABLE f USING FULL-TEXT INDEX f_doc (doc @@ ?)", 250),
    ("count(*) over GIN", "SELECT count(*) FROM j WHERE doc @> $1::JSONB", [doc(7)],
     "SEARCH TABLE j USING GIN INDEX j_doc (doc @> ?)", 250),
    ("sum over GIN", "SELECT sum(id) FROM j WHERE doc @> $1::JSONB", [doc(7)],
     "SEARCH TABLE j USING GIN INDEX j_doc (doc @> ?)", 250),
    ("max over GIN", "SELECT max(id) FROM j WHERE doc @> $1::JSONB", [doc(7)],
     "SEARCH TABLE j USING GIN INDEX j_doc (doc @> ?)", 250),
    ("grouped count over GIN", "SELECT id % 2, count(*) FROM j WHERE doc @> $1::JSONB GROUP BY id % 2", [doc(7)],
     "SEARCH TABLE j USING GIN INDEX j_doc (doc @> ?)", 250),
    ("count(*) over full-text", "SELECT count(*) FROM f WHERE doc @@ to_tsquery($1)", ["w7"],
     "SEARCH TABLE f USING FULL-TEXT INDEX f_doc (doc @@ ?)", 250),
    ("ANN index", "SELECT id FROM v ORDER BY emb <-> CAST($1 AS VECTOR(4)) LIMIT 5", ["[3, 4, 5, 1]"],
     "ANN TOP-K (approximate index) over SEARCH TABLE v USING ANN INDEX v_emb", 250),
    ("key end under a settled condition", "SELECT max(id) FROM t WHERE $1 > 0", [5],
     "MIN/MAX FROM KEY END (fused end-of-tree read) over SCAN TABLE t", 2),
    ("index end under a settled condition", "SELECT min(a) FROM t WHERE $1 IS NOT NULL", [5],
     "MIN/MAX FROM INDEX END (fused end-of-index read) over SCAN TABLE t", 2),
    ("catalog count under a settled condition", "SELECT count(*) FROM t WHERE $1 > 0 AND $2 IS NOT NULL", [5, 1],
     "COUNT(*) FROM CATALOG over SCAN TABLE t", 0),
    ("key range under a settled condition", "SELECT c FROM t WHERE $1 > 0 AND id BETWEEN $1 AND $1 + 9", [70],
     "SEARCH TABLE t USING PRIMARY KEY RANGE (id >= 70, id <= 79)", 11),
    ("NOT EXISTS, inner BETWEEN of computed bounds",
     "SELECT id FROM t WHERE id BETWEEN $1 AND $1 + 99 AND NOT EXISTS "
     "(SELECT 1 FROM u WHERE u.t_id = t.id AND u.id BETWEEN $1 AND $1 + 999)", [100],
     "SEARCH TABLE t USING PRIMARY KEY RANGE (id >= 100, id <= 199)", 600),
    ("EXISTS, inner BETWEEN of computed bounds",
     "SELECT id FROM t WHERE id BETWEEN $1 AND $1 + 99 AND EXISTS "
     "(SELECT 1 FROM u WHERE u.t_id = t.id AND u.id BETWEEN $1 AND $1 + 999)", [100],
     "SEARCH TABLE t USING PRIMARY KEY RANGE (id >= 100, id <= 199)", 600),
    ("EXISTS, inner computed bound", "SELECT id FROM t WHERE id BETWEEN $1 AND $1 + 99 AND EXISTS "
     "(SELECT 1 FROM u WHERE u.t_id = t.id AND u.id <= $1 + 999)", [100],
     "SEARCH TABLE t USING PRIMARY KEY RANGE (id >= 100, id <= 199)", 600),
    ("EXISTS, inner BETWEEN on a plain column", "SELECT id FROM t WHERE id BETWEEN $1 AND $1 + 99 AND EXISTS "
     "(SELECT 1 FROM u WHERE u.t_id = t.id AND u.v BETWEEN $1 AND $1 + 99)", [100],
     "SEARCH TABLE t USING PRIMARY KEY RANGE (id >= 100, id <= 199)", 600),
    ("EXISTS, inner IN list", "SELECT id FROM t WHERE id BETWEEN $1 AND $1 + 99 AND EXISTS "
     "(SELECT 1 FROM u WHERE u.t_id = t.id AND u.v IN ($1, $1 + 1, $2))", [100, 7],
     "SEARCH TABLE t USING PRIMARY KEY RANGE (id >= 100, id <= 199)", 600),
    ("scalar subquery, inner BETWEEN of computed bounds",
     "SELECT id, (SELECT max(u.v) FROM u WHERE u.t_id = t.id AND u.id BETWEEN $1 AND $1 + 999) FROM t "
     "WHERE id BETWEEN $1 AND $1 + 99", [100],
     "SEARCH TABLE t USING PRIMARY KEY RANGE (id >= 100, id <= 199)", 600),
]


def lines_of(d, sql, params):
    return [r[0] for r in d.execute(sql, params).rows]


def head(line):
    """A plan line without its row count."""
    return line.split(" of ")[0].split(" rows=")[0]


def check_line_against_reads(line, read):
    """A line that says the table is read whole read it whole; one that
    names a key or index read far less."""
    if " over " not in line and line.startswith("SCAN TABLE"):
        assert read >= N, (line, read)
    elif line.startswith("SEARCH TABLE"):
        assert read < N // 2, (line, read)


@pytest.mark.parametrize("road, sql, params, first, most", ROADS, ids=[r[0] for r in ROADS])
def test_explain_names_the_road_that_runs(engines, road, sql, params, first, most):
    d, _ = engines
    explained = lines_of(d, "EXPLAIN " + sql, params)
    analyzed = lines_of(d, "EXPLAIN ANALYZE " + sql, params)
    assert head(explained[0]) == first, explained
    assert without_timing(analyzed) == explained
    assert scanned(analyzed) <= most, analyzed
    check_line_against_reads(explained[0], scanned(analyzed))
    # Inside a write transaction the reads see its own rows: its EXPLAIN
    # still tells what runs there.
    d.execute("BEGIN")
    try:
        inside = lines_of(d, "EXPLAIN ANALYZE " + sql, params)
        assert without_timing(inside) == lines_of(d, "EXPLAIN " + sql, params)
        check_line_against_reads(inside[0], scanned(inside))
    finally:
        d.execute("ROLLBACK")


# The statements above in SQLite's words (JSON containment of one key is
# that key's equality) with their parameters from a random draw.
def draws(rng):
    lo = rng.randrange(-50, N)
    k = rng.randrange(-2, KINDS + 2)
    sign = rng.choice([-3, 0, 4])
    return [
        ("SELECT count(*) FROM j WHERE doc @> $1::JSONB", [doc(k)], "SELECT count(*) FROM j WHERE k = ?", [k]),
        ("SELECT sum(id), max(id) FROM j WHERE doc @> $1::JSONB", [doc(k)],
         "SELECT sum(id), max(id) FROM j WHERE k = ?", [k]),
        ("SELECT id FROM j WHERE doc @> $1::JSONB AND id < $2", [doc(k), lo], "SELECT id FROM j WHERE k = ? AND id < ?",
         [k, lo]),
        ("SELECT max(id) FROM t WHERE $1 > 0", [sign], "SELECT max(id) FROM t WHERE ? > 0", [sign]),
        ("SELECT min(a), count(*) FROM t WHERE $1 > 0 AND id > $2", [sign, lo],
         "SELECT min(a), count(*) FROM t WHERE ? > 0 AND id > ?", [sign, lo]),
        ("SELECT count(*) FROM t WHERE $1 IS NOT NULL", [None if sign == 0 else sign],
         "SELECT count(*) FROM t WHERE ? IS NOT NULL", [None if sign == 0 else sign]),
        ("SELECT id FROM t WHERE id BETWEEN $1 AND $1 + 99 AND NOT EXISTS "
         "(SELECT 1 FROM u WHERE u.t_id = t.id AND u.id BETWEEN $2 AND $2 + 999)", [lo, lo + sign * 300],
         "SELECT id FROM t WHERE id BETWEEN ?1 AND ?1 + 99 AND NOT EXISTS "
         "(SELECT 1 FROM u WHERE u.t_id = t.id AND u.id BETWEEN ?2 AND ?2 + 999)", [lo, lo + sign * 300]),
        ("SELECT id FROM t WHERE id BETWEEN $1 AND $1 + 99 AND EXISTS "
         "(SELECT 1 FROM u WHERE u.t_id = t.id AND u.id <= $1 + 999)", [lo],
         "SELECT id FROM t WHERE id BETWEEN ?1 AND ?1 + 99 AND EXISTS "
         "(SELECT 1 FROM u WHERE u.t_id = t.id AND u.id <= ?1 + 999)", [lo]),
        ("SELECT id FROM t WHERE id BETWEEN $1 AND $1 + 99 AND EXISTS "
         "(SELECT 1 FROM u WHERE u.t_id = t.id AND u.v BETWEEN $2 AND $2 + 99)", [lo, k * 10],
         "SELECT id FROM t WHERE id BETWEEN ?1 AND ?1 + 99 AND EXISTS "
         "(SELECT 1 FROM u WHERE u.t_id = t.id AND u.v BETWEEN ?2 AND ?2 + 99)", [lo, k * 10]),
        ("SELECT id FROM t WHERE id BETWEEN $1 AND $1 + 99 AND NOT EXISTS "
         "(SELECT 1 FROM u WHERE u.t_id = t.id AND u.v IN ($2, $2 + 1, $3))", [lo, k, sign],
         "SELECT id FROM t WHERE id BETWEEN ?1 AND ?1 + 99 AND NOT EXISTS "
         "(SELECT 1 FROM u WHERE u.t_id = t.id AND u.v IN (?2, ?2 + 1, ?3))", [lo, k, sign]),
        ("SELECT id, (SELECT max(u.v) FROM u WHERE u.t_id = t.id AND u.id BETWEEN $1 AND $1 + 999) FROM t "
         "WHERE id BETWEEN $1 AND $1 + 9", [lo],
         "SELECT id, (SELECT max(u.v) FROM u WHERE u.t_id = t.id AND u.id BETWEEN ?1 AND ?1 + 999) FROM t "
         "WHERE id BETWEEN ?1 AND ?1 + 9", [lo]),
    ]


def test_bounded_roads_answer_as_sqlite(engines):
    d, lite = engines
    rng = random.Random(1104)
    for _ in range(25):
        for ours, params, theirs, lite_params in draws(rng):
            got = sorted(tuple(r) for r in d.query(ours, params).rows)
            want = sorted(lite.execute(theirs, lite_params).fetchall())
            assert got == want, (ours, params)


# A computed bound that fails for this run's parameters fails as the query
# run per outer row fails: only where an outer row meets a candidate inner
# row, on the compiled and the general road alike.
@pytest.mark.parametrize("outer, fails", [(100, True), (N + 500, False)])
def test_a_failing_computed_bound_fails_where_the_row_query_would(engines, outer, fails):
    d, _ = engines
    sql = ("SELECT id FROM t WHERE id BETWEEN $1 AND $1 + 99 AND NOT EXISTS "
           "(SELECT 1 FROM u WHERE u.t_id = t.id AND u.id BETWEEN $2 AND $2 + 999)")
    for _ in range(2):  # the second call runs the kept plan
        assert d.query(sql, [outer, 7]).rows is not None
        if fails:
            with pytest.raises(dz.DataError, match="overflow"):
                d.query(sql, [outer, 2**63 - 10])
        else:
            assert d.query(sql, [outer, 2**63 - 10]).rows == []
