"""UPDATE and DELETE through the Database: errors and semantics at the
Python surface, cancellation of a long UPDATE from another thread, and a
seeded differential run against SQLite and PostgreSQL over tables linked by
foreign keys of every action."""

import random
import sqlite3
import threading

import pytest

import dadidazod as dz

from conftest import FAST, K


@pytest.fixture
def mem():
    d = dz.connect(None, key=K, options=FAST)
    yield d
    d.close()


def rows(d, sql):
    return [tuple(r) for r in d.query(sql).rows]


def test_errors_and_results_at_the_surface(mem):
    mem.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, n INTEGER NOT NULL, "
                "x INTEGER CONSTRAINT pos CHECK (x > 0), u INTEGER)")
    mem.execute("CREATE UNIQUE INDEX ix ON t (u)")
    assert mem.execute("INSERT INTO t VALUES (1, 1, 1, 1, 1), (2, 2, 2, 2, 5)") == 2
    cases = [
        ("UPDATE Missing SET a = 1", dz.ProgrammingError, "table 'Missing' not found"),
        ("UPDATE t SET Nope = 1", dz.ProgrammingError, "column 'Nope' not found"),
        ("UPDATE t SET id = 2 WHERE id = 1", dz.IntegrityError, "duplicate primary key"),
        ("UPDATE t SET u = 5 WHERE id = 1", dz.IntegrityError, "unique constraint violated on index 'ix'"),
        ("UPDATE t SET n = NULL", dz.IntegrityError, "NOT NULL constraint failed: n"),
        ("UPDATE t SET x = 0", dz.IntegrityError, "CHECK constraint failed: pos"),
    ]
    for sql, kind, text in cases:
        with pytest.raises(dz.VantrelError) as info:
            mem.execute(sql)
        assert str(info.value) == text, sql
        assert isinstance(info.value, kind), (sql, type(info.value))
    assert rows(mem, "SELECT * FROM t ORDER BY id") == [(1, 1, 1, 1, 1), (2, 2, 2, 2, 5)]
    assert mem.execute("UPDATE t SET a = u, u = a") == 2
    assert rows(mem, "SELECT a, u FROM t ORDER BY id") == [(1, 1), (5, 2)]
    result = mem.execute("UPDATE t SET a = a * 10 WHERE id = 2 RETURNING id, a")
    assert [tuple(r) for r in result.rows] == [(2, 50)]
    with pytest.raises(dz.NotSupportedError):
        mem.query("DELETE FROM t RETURNING *")
    assert mem.execute("DELETE FROM t WHERE 0.0") == 2
    empty = mem.execute("DELETE FROM t RETURNING *")
    assert list(empty.columns) == ["id", "a", "n", "x", "u"] and list(empty.rows) == []


def test_cancel_from_another_thread_stops_a_long_update(mem):
    mem.execute("CREATE TABLE big (id INTEGER PRIMARY KEY, n INTEGER, m INTEGER)")
    mem.execute("CREATE INDEX big_n ON big (n)")
    mem.execute("BEGIN")
    chunk = 5000
    for start in range(0, 300_000, chunk):
        mem.execute("INSERT INTO big VALUES " + ", ".join(f"({i}, {i % 97}, 0)" for i in range(start, start + chunk)))
    mem.execute("COMMIT")
    token = dz.CancelToken()
    mem.set_cancel(token)
    timer = threading.Timer(0.2, token.cancel)
    timer.start()
    try:
        with pytest.raises(dz.OperationalError, match=r"^storage error: the operation was cancelled$"):
            mem.execute("UPDATE big SET n = n + 1")
    finally:
        timer.join()
    mem.set_cancel()
    assert rows(mem, "SELECT count(*) FROM big WHERE n = 0") == [(3093,)]
    assert mem.execute("UPDATE big SET m = 1 WHERE id < 10") == 10


# ---- differential run ----

ACTIONS = ["CASCADE", "SET NULL", "SET DEFAULT", "RESTRICT", "NO ACTION"]
CHILDREN = {f"c{i}": a for i, a in enumerate(ACTIONS)}


def schema():
    out = ["CREATE TABLE p (id INTEGER PRIMARY KEY, a INTEGER, r REAL, s TEXT)"]
    for name, action in CHILDREN.items():
        out.append(f"CREATE TABLE {name} (id INTEGER PRIMARY KEY, pid INTEGER DEFAULT 0 "
                   f"REFERENCES p(id) ON DELETE {action} ON UPDATE {action}, n INTEGER)")
        out.append(f"CREATE INDEX {name}_pid ON {name} (pid)")
    out.append("CREATE TABLE cd (id INTEGER PRIMARY KEY, pid INTEGER REFERENCES p(id) "
               "DEFERRABLE INITIALLY DEFERRED)")
    out.append("CREATE INDEX cd_pid ON cd (pid)")
    # A second level under the cascading child.
    out.append("CREATE TABLE g (id INTEGER PRIMARY KEY, cid INTEGER REFERENCES c0(id) ON DELETE CASCADE "
               "ON UPDATE CASCADE, n INTEGER)")
    out.append("CREATE INDEX g_cid ON g (cid)")
    return out


TABLES = ["p", *CHILDREN, "cd", "g"]


def maybe_null(rng, v):
    return "NULL" if rng.random() < 0.15 else v


def fill(rng):
    out = ["INSERT INTO p VALUES (0, 0, 0.0, 'zero')"]
    for i in range(1, 13):
        out.append(f"INSERT INTO p VALUES ({i}, {maybe_null(rng, str(rng.randrange(6)))}, "
                   f"{maybe_null(rng, str(rng.randrange(8) / 2))}, "
                   f"{maybe_null(rng, repr(rng.choice(['a', 'b', 'c', 'ab'])))})")
    cid = 0
    for name in [*CHILDREN, "cd"]:
        for _ in range(10):
            cid += 1
            out.append(f"INSERT INTO {name} VALUES ({cid}, {maybe_null(rng, str(rng.randrange(1, 13)))}"
                       + ("" if name == "cd" else f", {rng.randrange(5)}") + ")")
    for gid in range(300, 315):
        out.append(f"INSERT INTO g VALUES ({gid}, {rng.randrange(1, 11)}, {rng.randrange(4)})")
    return out


def condition(rng, depth=0):
    col = rng.choice(["a", "id"])
    simple = [
        lambda: f"{col} {rng.choice(['=', '<>', '<', '<=', '>', '>='])} {rng.randrange(8)}",
        lambda: f"r {rng.choice(['<', '>=', '='])} {rng.randrange(8) / 2}",
        lambda: f"{rng.choice(['a', 'r', 's'])} IS {rng.choice(['', 'NOT '])}NULL",
        lambda: f"{col} IN ({', '.join(str(rng.randrange(10)) for _ in range(3))})",
        lambda: f"{col} BETWEEN {rng.randrange(4)} AND {rng.randrange(3, 9)}",
        lambda: f"s = {rng.choice(['a', 'b', 'ab'])!r}",
        lambda: f"COALESCE(a, {rng.randrange(3)}) = {rng.randrange(3)}",
        lambda: f"CASE WHEN a > 2 THEN id ELSE a END < {rng.randrange(8)}",
    ]
    if depth < 2 and rng.random() < 0.35:
        op = rng.choice(["AND", "OR"])
        return f"({condition(rng, depth + 1)} {op} {condition(rng, depth + 1)})"
    if depth < 2 and rng.random() < 0.1:
        return f"NOT ({condition(rng, depth + 1)})"
    return rng.choice(simple)()


def set_list(rng):
    items = {
        "a": [f"a + {rng.randrange(1, 4)}", "CASE WHEN a > 3 THEN a - 2 ELSE a + 1 END", "COALESCE(a, 7)", "NULL",
              "a * 2", str(rng.randrange(9))],
        "r": ["r * 2", "r + 0.5", "COALESCE(r, 1.5)", "NULL", "r - a"],
        "s": ["s || 'x'", "COALESCE(s, 'z')", "NULL", "CASE WHEN s = 'a' THEN 'b' ELSE s END"],
    }
    chosen = rng.sample(list(items), rng.randrange(1, 4))
    return ", ".join(f"{c} = {rng.choice(items[c])}" for c in chosen)


def returning(rng, columns):
    if rng.random() < 0.6:
        return ""
    return " RETURNING " + rng.choice(["*", columns, "id"])


def statement(rng):
    kind = rng.randrange(9)
    if kind <= 2:
        return f"UPDATE p SET {set_list(rng)} WHERE {condition(rng)}" + returning(rng, "id, a, s")
    if kind == 3:
        k = rng.randrange(1, 13)
        return f"UPDATE p SET id = {k + 100} WHERE id = {k}" + returning(rng, "id, a")
    if kind == 4:
        return f"DELETE FROM p WHERE {condition(rng)}" + returning(rng, "id, r")
    child = rng.choice([*CHILDREN, "g"])
    ref = "cid" if child == "g" else "pid"
    if kind == 5:
        return f"DELETE FROM {child} WHERE n {rng.choice(['=', '<', '>'])} {rng.randrange(5)}" + returning(rng, "id")
    if kind == 6:
        return f"UPDATE {child} SET {ref} = {rng.randrange(0, 16)} WHERE id = {rng.randrange(1, 60)}"
    if kind == 7:
        return f"UPDATE {child} SET n = n + 1 WHERE {ref} IS NULL OR n > 2" + returning(rng, "id, n")
    return f"UPDATE cd SET pid = {rng.randrange(0, 16)} WHERE id % 3 = {rng.randrange(3)}"


def norm(rows):
    return sorted((tuple(float(v) if isinstance(v, float) else v for v in r) for r in rows), key=repr)


class Ours:
    def __init__(self):
        self.d = dz.connect(None, key=K, options=FAST)

    def run(self, sql):
        try:
            r = self.d.execute(sql)
        except dz.VantrelError:
            return "error", None
        if r is None or isinstance(r, int):
            return r, None
        return len(r.rows), norm(r.rows)

    def table(self, t):
        return norm(self.d.query(f"SELECT * FROM {t}").rows)


class Sqlite:
    def __init__(self):
        self.d = sqlite3.connect(":memory:", isolation_level=None)
        self.d.execute("PRAGMA foreign_keys = ON")

    def run(self, sql):
        try:
            cur = self.d.execute(sql)
            got = cur.fetchall()
        except sqlite3.Error:
            return "error", None
        if "RETURNING" in sql:
            return len(got), norm(got)
        return cur.rowcount, None

    def table(self, t):
        return norm(self.d.execute(f"SELECT * FROM {t}").fetchall())


class Postgres:
    def __init__(self, conn):
        self.d = conn

    def run(self, sql):
        import psycopg
        try:
            cur = self.d.execute(sql.replace("REAL", "DOUBLE PRECISION"))
        except psycopg.Error:
            return "error", None
        if "RETURNING" in sql:
            got = cur.fetchall()
            return len(got), norm(got)
        return cur.rowcount, None

    def table(self, t):
        return norm(self.d.execute(f"SELECT * FROM {t}").fetchall())


def differential(peers, seed, statements):
    rng = random.Random(seed)
    setup = schema() + fill(rng)
    for sql in setup:
        for name, peer in peers:
            assert peer.run(sql)[0] != "error", (seed, name, sql)
    for step in range(statements):
        sql = statement(rng)
        answers = [(name, peer.run(sql)) for name, peer in peers]
        ours = answers[0][1]
        for name, got in answers[1:]:
            assert got == ours, f"seed {seed} step {step}: {sql}\n ours {ours}\n {name} {got}"
        for t in TABLES:
            mine = peers[0][1].table(t)
            for name, peer in peers[1:]:
                assert peer.table(t) == mine, f"seed {seed} step {step}: {sql}: table {t} differs from {name}"


@pytest.mark.parametrize("seed", [1, 2, 3, 4, 5])
def test_differential_against_sqlite(seed):
    differential([("ours", Ours()), ("sqlite", Sqlite())], seed, 200)


@pytest.mark.parametrize("seed", [11, 12, 13])
def test_differential_against_postgres_and_sqlite(pg, seed):
    differential([("ours", Ours()), ("sqlite", Sqlite()), ("postgres", Postgres(pg))], seed, 150)
