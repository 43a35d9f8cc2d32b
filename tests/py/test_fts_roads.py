"""The full-text roads that answer from the index alone, through the Python
API: ranked top-k (ids and ts_rank scores), phrase queries and primary keys
give what the same statements give over an index-free copy of the table."""

import random

import pytest

import dadidazod as dz

from conftest import FAST, K

WORDS = ["apple", "pear", "plum", "fig", "kiwi", "lime", "melon"]


@pytest.fixture
def db():
    d = dz.connect(None, key=K, options=FAST)
    for name in ("t", "plain"):
        d.execute(f"CREATE TABLE {name} (id INTEGER PRIMARY KEY, doc TSVECTOR)")
    d.execute("CREATE INDEX t_doc ON t USING fts (doc)")
    yield d
    d.close()


def insert(d, row_id, sql_doc, params=()):
    for name in ("t", "plain"):
        d.execute(f"INSERT INTO {name} VALUES ($1, {sql_doc})", [row_id, *params])


def test_phrases_and_ranked_ties(db):
    insert(db, 1, "to_tsvector('x x fat cat')")          # fat 3, cat 4
    insert(db, 2, "to_tsvector('x x fat x cat')")        # fat 3, cat 5
    # fat at 1 (weight A) and 5, cat at 2 (|| keeps the right positions)
    insert(db, 3, "setweight(to_tsvector('fat'), 'A') || to_tsvector('x cat x x fat')")
    assert db.query("SELECT doc FROM t WHERE id = 3").rows == db.query("SELECT doc FROM plain WHERE id = 3").rows
    phrase = "SELECT id FROM {} WHERE doc @@ to_tsquery('fat <-> cat') ORDER BY id"
    assert db.query(phrase.format("t")).rows == [(1,), (3,)]
    assert db.query(phrase.format("plain")).rows == [(1,), (3,)]

    insert(db, 4, "to_tsvector('x x fat cat cat')")      # between 3 and the tied 1, 2
    ranked = ("SELECT id, ts_rank(doc, to_tsquery('fat & cat')) AS score FROM {} "
              "WHERE doc @@ to_tsquery('fat & cat') ORDER BY score{}")
    for tail in [" DESC LIMIT 2", " DESC LIMIT 3", " LIMIT 1", " LIMIT 2", " ASC LIMIT 10"]:
        fast = db.query(ranked.format("t", tail))
        assert fast.columns == ["id", "score"]
        assert fast.rows == db.query(ranked.format("t", tail + " OFFSET 0")).rows, tail
        assert fast.rows == db.query(ranked.format("plain", tail)).rows, tail
    # Highest first; 1 and 2 tie (positions do not count), the smaller id
    # first, also at the cut; ascending: lowest first.
    assert [r[0] for r in db.query(ranked.format("t", " DESC LIMIT 3")).rows] == [3, 4, 1]
    assert [r[0] for r in db.query(ranked.format("t", " LIMIT 1")).rows] == [1]
    assert [r[0] for r in db.query(ranked.format("t", " LIMIT 3")).rows] == [1, 2, 4]


def test_roads_equal_an_index_free_copy(db):
    rng = random.Random(30)
    for i in range(1, 400):
        words = " ".join(rng.choice(WORDS) for _ in range(rng.randrange(1, 9)))
        if rng.random() < 0.05:
            insert(db, i, "NULL")
        elif rng.random() < 0.4:
            head = " ".join(rng.choice(WORDS) for _ in range(rng.randrange(1, 3)))
            insert(db, i, f"setweight(to_tsvector($2), '{rng.choice('ABC')}') || to_tsvector($3)", [head, words])
        else:
            insert(db, i, "to_tsvector($2)", [words])
    for _ in range(120):
        conj = " & ".join(rng.choice(WORDS) for _ in range(rng.randrange(1, 4)))
        phrase = rng.choice(WORDS) + "".join(
            rng.choice([" <-> ", " <2> ", " <3> "]) + rng.choice(WORDS) for _ in range(rng.randrange(1, 3)))
        rank_query = conj if rng.random() < 0.7 else conj.split(" & ")[0]
        direction = rng.choice(["", " DESC"])
        limit = rng.randrange(1, 20)
        for sql in [
            f"SELECT id, ts_rank(doc, to_tsquery('{rank_query}')) FROM {{}} WHERE doc @@ to_tsquery('{conj}') "
            f"ORDER BY 2{direction} LIMIT {limit}",
            f"SELECT id FROM {{}} WHERE doc @@ to_tsquery('{phrase}') ORDER BY id{direction}",
            f"SELECT id FROM {{}} WHERE doc @@ to_tsquery('{phrase}') ORDER BY id LIMIT 3 OFFSET 1",
            f"SELECT count(*) FROM {{}} WHERE doc @@ to_tsquery('{conj}')",
            f"SELECT count(*) FROM {{}} WHERE doc @@ to_tsquery('{phrase}')",
            f"SELECT count(*), count(*) AS n FROM {{}} WHERE doc @@ to_tsquery('{conj} | {phrase}')",
        ]:
            fast = db.query(sql.format("t"))
            general = db.query(sql.format("plain"))
            assert fast.columns == general.columns, sql
            assert fast.rows == general.rows, sql


@pytest.mark.parametrize("key", ["INTEGER", "TEXT"])
def test_counts_from_the_postings_read_no_row(hooks, key):
    """A count under a conjunction of plain lexemes or a pure phrase is
    answered from the postings alone, whatever the table's key; a query the
    postings do not decide (here a NOT) reads the rows of its lexemes and
    tests them."""
    d = hooks.connect(None, key=K)  # its reads are the ones the hooks count
    for name in ("t", "plain"):
        d.execute(f"CREATE TABLE {name} (id {key} PRIMARY KEY, doc TSVECTOR)")
    d.execute("CREATE INDEX t_doc ON t USING fts (doc)")
    rng = random.Random(31)
    for i in range(1, 300):
        row_id = i if key == "INTEGER" else f"k{i}"
        insert(d, row_id, "to_tsvector($2)", [" ".join(rng.choice(WORDS) for _ in range(rng.randrange(1, 6)))])
    plum = d.query("SELECT count(*) FROM plain WHERE doc @@ to_tsquery('plum')").rows[0][0]
    for query, least, most in [("plum & fig", 0, 0), ("plum <-> fig", 0, 0), ("plum & !fig", 1, plum)]:
        sql = f"SELECT count(*) FROM {{}} WHERE doc @@ to_tsquery('{query}')"
        before = hooks.page_reads()["point_reads"]
        got = d.query(sql.format("t")).rows
        reads = hooks.page_reads()["point_reads"] - before
        assert got == d.query(sql.format("plain")).rows, query
        assert got[0][0] > 0, query
        assert least <= reads <= most, (query, reads)
        (line,) = [r[0] for r in d.execute("EXPLAIN " + sql.format("t")).rows]
        assert line.startswith("SEARCH TABLE t USING FULL-TEXT INDEX t_doc"), line
    d.close()
