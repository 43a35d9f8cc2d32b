"""One INSERT written two ways must store the same rows and fail the same
way: the proposed values in table order (the row is the values, converted
where they lie) against the same values under a listed, shuffled column
list (the row built column by column). Seeded VALUES rows and INSERT ...
SELECT ranges of mixed types go into plain and STRICT tables, with NOT NULL,
DEFAULT and generated columns; each statement's count or error text, and
the tables after every few statements and after reopening, must agree."""

import random

import pytest

import dadidazod as dz

from conftest import FAST, K

# (column definitions, table options): every table is created twice.
SHAPES = [
    ("a INTEGER, b REAL, c TEXT", ""),
    ("a INTEGER NOT NULL, b REAL, c TEXT", ""),
    ("a INTEGER, b REAL, c TEXT", " STRICT"),
    ("a BOOLEAN, b INTEGER, c TEXT NOT NULL", ""),
    ("a INTEGER PRIMARY KEY, b REAL, c TEXT", ""),
    ("a INTEGER, b REAL DEFAULT 1.5, c TEXT", ""),
    ("a INTEGER, b INTEGER GENERATED ALWAYS AS (a * 2) STORED, c TEXT", ""),
]
LITERALS = ["1", "-7", "42", "2.5", "3.0", "'abc'", "'12'", "''", "NULL", "TRUE", "FALSE"]
# Values and source columns that mostly suit a column of each type; the rest
# are drawn from everything, so that conversions fail now and then.
FITTING = {"INTEGER": (["1", "-7", "42", "NULL"], ["i"]), "REAL": (["2.5", "3.0", "1", "NULL"], ["r", "i"]),
           "TEXT": (["'abc'", "'12'", "''", "NULL"], ["t", "n"]), "BOOLEAN": (["TRUE", "FALSE", "NULL"], ["i"])}
SOURCE_ROWS = 200


def source_value(rng):
    return rng.choice([None, rng.randrange(-100, 100), rng.randrange(-100, 100) + 0.5, f"t{rng.randrange(50)}",
                       str(rng.randrange(10))])


def columns_of(defs):
    return [d.split()[0] for d in defs.split(", ")]


def generated(defs, column):
    return any(d.startswith(column + " ") and "GENERATED" in d for d in defs.split(", "))


def pair(rng, defs):
    """The same INSERT into t_in (table order) and t_listed (shuffled list)."""
    names = [c for c in columns_of(defs) if not generated(defs, c)]
    types = [next(d.split()[1] for d in defs.split(", ") if d.split()[0] == c) for c in names]

    def literal(t):
        return rng.choice(FITTING[t][0]) if rng.random() < 0.9 else rng.choice(LITERALS)

    if rng.random() < 0.5:
        rows = [[literal(t) for t in types] for _ in range(rng.randrange(1, 4))]
        def body(order):
            return "VALUES " + ", ".join("(" + ", ".join(r[i] for i in order) + ")" for r in rows)
    else:
        picks = [rng.choice(FITTING[t][1]) if rng.random() < 0.9 else rng.choice(["i", "r", "t", "n"])
                 for t in types]
        lo = rng.randrange(SOURCE_ROWS)
        where = f"FROM src WHERE id BETWEEN {lo} AND {lo + rng.randrange(1, 40)}"
        def body(order):
            return "SELECT " + ", ".join(picks[i] for i in order) + " " + where
    order = list(range(len(names)))
    rng.shuffle(order)
    in_order = (f"INSERT INTO t_in ({', '.join(names)}) " if len(names) < len(columns_of(defs)) else
                "INSERT INTO t_in ") + body(range(len(names)))
    listed = f"INSERT INTO t_listed ({', '.join(names[i] for i in order)}) " + body(order)
    return in_order, listed


def outcome(db, sql):
    try:
        return ("rows", db.execute(sql))
    except dz.VantrelError as e:
        return ("error", type(e).__name__, str(e))


def contents(db, t):
    # With each value's type: 1 and 1.0 are equal in Python but not stored alike.
    return sorted((tuple((type(v).__name__, v) for v in r) for r in db.query(f"SELECT * FROM {t}").rows), key=repr)


@pytest.mark.parametrize("shape", range(len(SHAPES)))
def test_in_order_rows_match_listed_columns(tmp_path, shape):
    defs, options = SHAPES[shape]
    rng = random.Random(700 + shape)
    path = str(tmp_path / "f.db")
    db = dz.connect(path, key=K, create=True, options=FAST)
    db.execute("CREATE TABLE src (id INTEGER PRIMARY KEY, i INTEGER, r REAL, t TEXT, n TEXT)")
    db.execute("BEGIN")
    for k in range(SOURCE_ROWS):
        row = [k, rng.choice([None, rng.randrange(-9, 9)]), rng.choice([None, rng.random() * 10]),
               rng.choice([None, f"s{rng.randrange(9)}", str(rng.randrange(9))]), str(source_value(rng))]
        db.execute("INSERT INTO src VALUES ($1, $2, $3, $4, $5)", row)
    db.execute("COMMIT")
    for t in ("t_in", "t_listed"):
        db.execute(f"CREATE TABLE {t} ({defs}){options}")
    errors = 0
    for step in range(80):
        in_order, listed = pair(rng, defs)
        a, b = outcome(db, in_order), outcome(db, listed)
        assert a == b, f"shape {shape} step {step}: {in_order} -> {a}; {listed} -> {b}"
        errors += a[0] == "error"
        if step % 10 == 9:
            assert contents(db, "t_in") == contents(db, "t_listed"), f"shape {shape} step {step}"
    # Both kinds of outcome were met, so both were compared.
    assert 0 < errors < 80
    db.close()
    db = dz.connect(path, key=K, options=FAST)
    assert contents(db, "t_in") == contents(db, "t_listed")
    db.close()
