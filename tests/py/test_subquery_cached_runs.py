"""A cached statement with an uncorrelated IN subquery, run again after each
schema change of its inner table (or of its outer table's indexes),
answers as a fresh statement would: the rows of the tables as they now
are, the inner columns' collations, or the error of a table that is gone.
SQLite, given the same steps, is the oracle for the rows except where the
value set takes the NOCASE collation of the inner column (SQLite compares
by the outer column's): there the rows are written out.
"""

import sqlite3

import pytest

import dadidazod as dz

QUERY = "SELECT id FROM t WHERE c IN (SELECT n FROM w WHERE k < $1) ORDER BY id"

# (step, statements run on both engines before the query runs again, the
# rows for bounds 0, 3 and 10 where SQLite is not the oracle)
STEPS = [
    ("first run", [], None),
    ("index on the inner column", ["CREATE INDEX w_n ON w (n)"], None),
    ("index on the inner bound", ["CREATE INDEX w_k ON w (k)"], None),
    ("index dropped", ["DROP INDEX w_n"], None),
    ("column added", ["ALTER TABLE w ADD COLUMN extra INTEGER"], None),
    ("inner table recreated with other rows",
     ["DROP TABLE w", "CREATE TABLE w (k INTEGER PRIMARY KEY, n TEXT)",
      "INSERT INTO w VALUES (1, 'b'), (2, 'd'), (3, NULL)"], None),
    ("inner column now NOCASE",
     ["DROP TABLE w", "CREATE TABLE w (k INTEGER PRIMARY KEY, n TEXT COLLATE NOCASE)",
      "INSERT INTO w VALUES (1, 'A'), (2, 'C'), (5, 'E')"], [[], [[1], [3]], [[1], [3], [5]]]),
    ("inner column BINARY again",
     ["DROP TABLE w", "CREATE TABLE w (k INTEGER PRIMARY KEY, n TEXT)",
      "INSERT INTO w VALUES (1, 'A'), (2, 'c'), (5, 'e')"], None),
    ("index on the outer column", ["CREATE INDEX t_c ON t (c)"], None),
    ("outer rows changed", ["DELETE FROM t WHERE id = 3", "INSERT INTO t VALUES (7, 'e')"], None),
    ("inner table now a view",
     ["DROP TABLE w", "CREATE TABLE w0 (k INTEGER PRIMARY KEY, n TEXT)",
      "INSERT INTO w0 VALUES (1, 'b'), (2, 'e'), (4, 'a')", "CREATE VIEW w AS SELECT k, n FROM w0"], None),
    ("view redefined", ["DROP VIEW w", "CREATE VIEW w AS SELECT k - 1 AS k, n FROM w0"], None),
    ("outer index dropped, inner a table again",
     ["DROP INDEX t_c", "DROP VIEW w", "CREATE TABLE w (k INTEGER PRIMARY KEY, n TEXT)",
      "INSERT INTO w VALUES (1, 'd'), (2, 'e')"], None),
]


def test_cached_in_subquery_sees_each_schema_change():
    ours = dz.connect(None, key="cached subquery runs")
    peer = sqlite3.connect(":memory:")
    setup = ["CREATE TABLE t (id INTEGER PRIMARY KEY, c TEXT)",
             "INSERT INTO t VALUES (1, 'a'), (2, 'b'), (3, 'c'), (4, 'd'), (5, 'e'), (6, NULL)",
             "CREATE TABLE w (k INTEGER PRIMARY KEY, n TEXT)",
             "INSERT INTO w VALUES (1, 'a'), (2, 'c'), (3, 'e'), (4, 'zz')"]
    for sql in setup:
        ours.execute(sql)
        peer.execute(sql)
    for step, statements, written in STEPS:
        for sql in statements:
            ours.execute(sql)
            peer.execute(sql)
        for i, bound in enumerate((0, 3, 10)):
            want = written[i] if written else [list(r) for r in peer.execute(QUERY.replace("$1", "?"), [bound]).fetchall()]
            got = [list(r) for r in ours.query(QUERY, [bound]).rows]
            assert got == want, (step, bound)
    ours.execute("DROP TABLE w")
    with pytest.raises(dz.VantrelError, match="w"):
        ours.query(QUERY, [3])
    ours.close()
