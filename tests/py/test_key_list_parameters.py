"""`col IN ($1, ..., $n)` through the connection's compiled statements: a
seeded run over an INTEGER key, a TEXT key, a composite key and an index,
with lists holding duplicates, NULLs, absent values and values of other
types ('3', 3.0, 3.5, the INTEGER extremes, 1e19), returns what the same
list written as constants returns (errors included), and what SQLite
returns where its comparisons are ours; UPDATE and DELETE leave what
SQLite leaves."""
import random
import sqlite3

import pytest

import dadidazod as dz

SCHEMA = [
    "CREATE TABLE t (id INTEGER PRIMARY KEY, x INTEGER, y INTEGER)",
    "CREATE INDEX t_x ON t (x)",
    "CREATE TABLE s (name TEXT PRIMARY KEY, n INTEGER)",
    "CREATE TABLE k (a INTEGER NOT NULL, b INTEGER NOT NULL, v INTEGER, PRIMARY KEY (a, b))",
]
COLUMNS = {"t": "id, x, y", "s": "name, n", "k": "a, b, v"}
FOREIGN = ["'3'", 3.5, 2**63 - 1, -(2**63) + 1, 1e19, True]


@pytest.fixture
def pair():
    db = dz.connect(None, key="k")
    lite = sqlite3.connect(":memory:")
    for s in SCHEMA:
        db.execute(s)
        lite.execute(s)
    rng = random.Random(3)
    for i in range(200):
        rows = {
            "t": (i, rng.choice([None] + list(range(60))), rng.randrange(9)),
            "s": (f"n{i}", rng.randrange(9)),
            "k": (i // 3, i % 3, rng.choice([None] + list(range(60)))),
        }
        for table, row in rows.items():
            marks = ", ".join(f"${j + 1}" for j in range(len(row)))
            db.execute(f"INSERT INTO {table} VALUES ({marks})", list(row))
            lite.execute(f"INSERT INTO {table} VALUES ({', '.join('?' * len(row))})", row)
    yield db, lite
    db.close()
    lite.close()


def sql_of(v):
    if v is None:
        return "NULL"
    if isinstance(v, bool):
        return "TRUE" if v else "FALSE"
    if isinstance(v, str):
        return v if v.startswith("'") else f"'{v}'"
    return repr(v)


def bound_of(v):
    return v[1:-1] if isinstance(v, str) and v.startswith("'") else v


def make_list(rng, text, foreign):
    out = []
    for _ in range(rng.choice([1, 2, 5, 10, 40, 90])):
        r = rng.randrange(12)
        if r == 0:
            out.append(None)
        elif foreign and r == 1:
            out.append(rng.choice(FOREIGN))
        elif text:
            out.append(f"'n{rng.randrange(230)}'")
        elif r == 2:
            out.append(float(rng.randrange(230)))
        else:
            out.append(rng.randrange(-3, 230))
    return out


def outcome(db, sql, params=()):
    try:
        return ("rows", [tuple(r) for r in db.execute(sql, list(params)).rows])
    except Exception as e:  # the error a WHERE gives is part of its answer
        return ("error", str(e))


def test_bound_lists_answer_as_constant_lists(pair):
    db, lite = pair
    rng = random.Random(29)
    for round_ in range(120):
        foreign = round_ % 4 == 3
        table, column = rng.choice([("t", "id"), ("t", "x"), ("s", "name"), ("k", "a")])
        vals = make_list(rng, table == "s", foreign)
        marks = ", ".join(f"${i + 1}" for i in range(len(vals)))
        extra = rng.choice(["", " AND {} IS NOT NULL".format(COLUMNS[table].split(", ")[-1])])
        cols = COLUMNS[table]
        bound = f"SELECT {cols} FROM {table} WHERE {column} IN ({marks}){extra} ORDER BY {cols}"
        constant = f"SELECT {cols} FROM {table} WHERE {column} IN ({', '.join(map(sql_of, vals))}){extra} ORDER BY {cols}"
        got = outcome(db, bound, [bound_of(v) for v in vals])
        assert got == outcome(db, constant), (round_, bound, vals)
        if not foreign:
            assert got == ("rows", lite.execute(constant).fetchall()), (round_, constant)
        if round_ % 3 == 0 and not foreign:
            setter = {"t": "y = y + 1", "s": "n = n + 1", "k": "v = 1000 + a"}[table]
            verb = rng.choice([f"DELETE FROM {table} WHERE {{}}", f"UPDATE {table} SET {setter} WHERE {{}}"])
            n = db.execute(verb.format(f"{column} IN ({marks})"), [bound_of(v) for v in vals])
            assert n == lite.execute(verb.format(f"{column} IN ({', '.join(map(sql_of, vals))})")).rowcount
    for table, cols in COLUMNS.items():
        got = [tuple(r) for r in db.execute(f"SELECT {cols} FROM {table} ORDER BY {cols}").rows]
        assert got == lite.execute(f"SELECT {cols} FROM {table} ORDER BY {cols}").fetchall()
