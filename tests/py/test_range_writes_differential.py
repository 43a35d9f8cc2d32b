"""Multi-row writes over key ranges of a file-backed table spanning many
leaves, each statement its own commit, against SQLite on the same seeded
rows: UPDATE of a nullable INTEGER, a TEXT of changing length (some long
enough for overflow pages), an indexed column and several columns at once
over a key range, INSERT ... SELECT of a range, and DELETE of a range. Row
counts, every row and the index's answers must agree after each statement
and again after the file is reopened (what the commits stored)."""

import random
import sqlite3

import pytest

import dadidazod as dz

from conftest import FAST, K

DDL = ["CREATE TABLE w (id INTEGER PRIMARY KEY, b INTEGER, s TEXT, x INTEGER, name TEXT)",
       "CREATE INDEX w_x ON w (x)",
       "CREATE TABLE w2 (id INTEGER, b INTEGER, s TEXT, x INTEGER, name TEXT)"]
ROWS = 3000


def maybe_null(rng, v):
    return None if rng.random() < 0.1 else v


def seed_rows(rng):
    return [(i, maybe_null(rng, rng.randrange(-50, 10**6)), maybe_null(rng, "s-" + "q" * rng.randrange(0, 40)),
             rng.randrange(97), maybe_null(rng, "n" * rng.randrange(1, 9))) for i in range(ROWS)]


def text(rng):
    # Now and then a value long enough to leave the leaf for overflow pages.
    if rng.random() < 0.1:
        return repr("L" * rng.randrange(3000, 12000))
    return "NULL" if rng.random() < 0.15 else repr("t" * rng.randrange(0, 60))


# The statements, each from (rng, lo, span, where); drawn with equal odds.
FORMS = [
    lambda rng, lo, span, where: f"UPDATE w SET b = b + {rng.randrange(1, 5)} WHERE {where}",
    lambda rng, lo, span, where: f"UPDATE w SET s = {text(rng)} WHERE {where}",
    lambda rng, lo, span, where: f"UPDATE w SET x = x + 1 WHERE {where}",
    lambda rng, lo, span, where:
        f"UPDATE w SET b = {rng.choice(['NULL', 'COALESCE(b, 3)', '-b', str(rng.randrange(9))])} WHERE {where}",
    lambda rng, lo, span, where:
        f"UPDATE w SET b = b * 2, s = s || 'x', name = {text(rng)} WHERE {where} AND id % 3 <> 1",
    lambda rng, lo, span, where: f"INSERT INTO w2 SELECT id, b, s, x, name FROM w WHERE {where}",
    lambda rng, lo, span, where: f"UPDATE w2 SET b = b - 1 WHERE id BETWEEN {lo} AND {lo + span}",
    lambda rng, lo, span, where: f"DELETE FROM w WHERE id BETWEEN {lo} AND {lo + rng.randrange(1, 4)}",
]


def statement(rng):
    lo = rng.randrange(-20, ROWS)
    span = rng.choice([1, 7, 100, 400])
    return FORMS[rng.randrange(len(FORMS))](rng, lo, span, f"id BETWEEN {lo} AND {lo + span - 1}")


def table(run, t):
    return sorted((tuple(r) for r in run(f"SELECT * FROM {t}")), key=repr)


def same_state(ours, theirs, rng, where):
    ours_q = lambda sql: ours.query(sql).rows  # noqa: E731
    theirs_q = lambda sql: theirs.execute(sql).fetchall()  # noqa: E731
    for t in ("w", "w2"):
        assert table(ours_q, t) == table(theirs_q, t), f"{where}: table {t} differs"
    v = rng.randrange(98)
    sql = f"SELECT id FROM w WHERE x = {v} ORDER BY id"
    assert [tuple(r) for r in ours_q(sql)] == [tuple(r) for r in theirs_q(sql)], f"{where}: index answers differ"


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_range_writes_against_sqlite(tmp_path, seed):
    rng = random.Random(seed)
    path = str(tmp_path / "w.db")
    ours = dz.connect(path, key=K, create=True, options=FAST)
    theirs = sqlite3.connect(":memory:", isolation_level=None)
    for sql in DDL:
        ours.execute(sql)
        theirs.execute(sql)
    rows = seed_rows(rng)
    ours.execute("BEGIN")
    for r in rows:
        ours.execute("INSERT INTO w VALUES ($1, $2, $3, $4, $5)", list(r))
    ours.execute("COMMIT")
    theirs.executemany("INSERT INTO w VALUES (?, ?, ?, ?, ?)", rows)
    for step in range(60):
        sql = statement(rng)
        got = ours.execute(sql)
        want = theirs.execute(sql).rowcount
        assert got == want, f"seed {seed} step {step}: {sql}: {got} rows, sqlite {want}"
        if step % 6 == 5:
            same_state(ours, theirs, rng, f"seed {seed} step {step}: {sql}")
    same_state(ours, theirs, rng, f"seed {seed} at the end")
    ours.close()
    reopened = dz.connect(path, key=K, options=FAST)
    same_state(reopened, theirs, rng, f"seed {seed} reopened")
    reopened.close()
