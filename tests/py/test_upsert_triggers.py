"""Triggers and ON CONFLICT DO UPDATE through the Database: the single-pass
upsert against the general conflict update, and seeded differential runs
against PostgreSQL 15 with logging triggers (row and statement, BEFORE and
AFTER, WHEN, UPDATE OF) and upserts with RETURNING.

Our AFTER row triggers fire after each row, PostgreSQL's at statement end:
the log is compared as a multiset, the tables and results exactly."""

import random

import pytest

import dadidazod as dz

from conftest import FAST, K


def norm(rows):
    return sorted((tuple(r) for r in rows), key=repr)


@pytest.fixture
def mem():
    d = dz.connect(None, key=K, options=FAST)
    yield d
    d.close()


def test_upserts_at_the_surface(mem):
    mem.execute("CREATE TABLE kv (k TEXT PRIMARY KEY, n INTEGER)")
    up = "INSERT INTO kv VALUES ('a', 1) ON CONFLICT (k) DO UPDATE SET n = excluded.n + n"
    assert mem.execute(up) == 1 and mem.execute(up) == 1
    assert [tuple(r) for r in mem.query("SELECT * FROM kv").rows] == [("a", 2)]
    assert mem.execute("INSERT INTO kv VALUES ('a', 1) ON CONFLICT (k) DO UPDATE SET n = 0 WHERE false") == 0
    mem.execute("CREATE TABLE c (id INTEGER PRIMARY KEY, n INTEGER)")
    mem.execute("INSERT INTO c VALUES (1, 9223372036854775806), (2, NULL)")
    bump = "INSERT INTO c VALUES ({}, 0) ON CONFLICT (id) DO UPDATE SET n = n + 1"
    assert mem.execute(bump.format(1)) == 1
    with pytest.raises(dz.VantrelError) as info:
        mem.execute(bump.format(1))
    assert str(info.value) == "integer overflow"
    assert mem.execute(bump.format(2)) == 1
    assert [tuple(r) for r in mem.query("SELECT * FROM c ORDER BY id").rows] == [(1, 9223372036854775807), (2, None)]
    mem.execute("CREATE TABLE u (id INTEGER PRIMARY KEY, x TEXT, y INTEGER)")
    mem.execute("CREATE UNIQUE INDEX ix ON u (x)")
    mem.execute("INSERT INTO u VALUES (1, 'x', 0)")
    with pytest.raises(dz.IntegrityError) as info:
        mem.execute("INSERT INTO u VALUES (2, 'x', 0) ON CONFLICT (id) DO UPDATE SET y = 1")
    assert str(info.value) == "unique constraint violated on index 'ix'"
    assert mem.execute("INSERT INTO u VALUES (2, 'x', 0) ON CONFLICT DO NOTHING") == 0
    assert [tuple(r) for r in mem.query("SELECT id FROM u WHERE x = 'x'").rows] == [(1,)]
    mem.execute("CREATE TABLE g (id INTEGER PRIMARY KEY, a INTEGER, v INTEGER GENERATED ALWAYS AS (a * 10) VIRTUAL)")
    mem.execute("INSERT INTO g (id, a) VALUES (1, 1)")
    assert mem.execute("INSERT INTO g (id, a) VALUES (1, 4) ON CONFLICT (id) DO UPDATE SET a = excluded.v") == 1
    assert [tuple(r) for r in mem.query("SELECT * FROM g").rows] == [(1, 40, 400)]


# ---- differential runs against PostgreSQL ----

EVENTS = ["INSERT", "UPDATE", "UPDATE OF x", "DELETE"]


def tag_of(name, event, level):
    if level == "STATEMENT":
        return f"'{name}'"
    if event == "INSERT":
        return f"'{name} ' || COALESCE(CAST(NEW.x AS TEXT), 'null')"
    if event == "DELETE":
        return f"'{name} ' || COALESCE(CAST(OLD.x AS TEXT), 'null')"
    return (f"'{name} ' || COALESCE(CAST(OLD.x AS TEXT), 'null') || '>' || "
            f"COALESCE(CAST(NEW.x AS TEXT), 'null') || ' ' || COALESCE(CAST(NEW.y AS TEXT), 'null')")


def make_triggers(rng):
    """(ours, postgres statements) for a few random logging triggers."""
    ours, theirs = [], []
    for i in range(rng.randrange(2, 7)):
        name = f"tr{i}"
        timing = rng.choice(["BEFORE", "AFTER"])
        event = rng.choice(EVENTS)
        level = rng.choice(["ROW", "STATEMENT"])
        when = ""
        if level == "ROW" and rng.random() < 0.4:
            row = "OLD" if event == "DELETE" else "NEW"
            when = f" WHEN ({row}.x > {rng.randrange(-3, 4)})"
        insert = f"INSERT INTO log (tag) VALUES ({tag_of(name, event, level)})"
        head = f"CREATE TRIGGER {name} {timing} {event} ON t FOR EACH {level}{when}"
        ours.append(f"{head} BEGIN {insert}; END")
        back = "OLD" if event == "DELETE" else "NEW"
        ret = back if (level == "ROW" and timing == "BEFORE") else "NULL"
        theirs.append(f"CREATE FUNCTION {name}_fn() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN {insert}; "
                      f"RETURN {ret}; END $$")
        theirs.append(f"{head} EXECUTE FUNCTION {name}_fn()")
    return ours, theirs


def values(rng, keys):
    return ", ".join(f"({k}, {rng.choice(['NULL', str(rng.randrange(-5, 6))])}, {rng.randrange(0, 9)})"
                     for k in keys)


def statement(rng):
    kind = rng.randrange(6)
    keys = rng.sample(range(1, 16), rng.randrange(1, 4))
    ret = rng.choice(["", "", " RETURNING id, x, y"])
    if kind == 0:
        return f"INSERT INTO t VALUES {values(rng, keys)} ON CONFLICT DO NOTHING" + ret
    if kind == 1:
        sets = rng.choice(["x = t.x + 1", "x = excluded.x, y = t.y + excluded.y", "y = t.y - 1", "x = NULL",
                           "x = t.y, y = t.x"])
        where = rng.choice(["", "", " WHERE t.x > 0", " WHERE excluded.y > 3"])
        return f"INSERT INTO t VALUES {values(rng, keys)} ON CONFLICT (id) DO UPDATE SET {sets}{where}" + ret
    if kind == 2:
        return f"UPDATE t SET x = x + 1 WHERE y > {rng.randrange(0, 9)}" + ret
    if kind == 3:
        return f"UPDATE t SET y = y + 1 WHERE x IS NULL OR x < {rng.randrange(-3, 4)}" + ret
    if kind == 4:
        return f"DELETE FROM t WHERE y = {rng.randrange(0, 9)}" + ret
    return f"INSERT INTO t VALUES {values(rng, keys)}" + ret


class Ours:
    def __init__(self):
        self.d = dz.connect(None, key=K, options=FAST)

    def run(self, sql):
        try:
            r = self.d.execute(sql)
        except dz.VantrelError:
            return "error"
        if r is None or isinstance(r, int):
            return r
        return norm(r.rows)

    def rows(self, sql):
        return norm(self.d.query(sql).rows)


class Postgres:
    def __init__(self, conn):
        self.d = conn

    def run(self, sql):
        import psycopg
        try:
            cur = self.d.execute(sql)
        except psycopg.Error:
            return "error"
        if "RETURNING" in sql:
            return norm(cur.fetchall())
        return cur.rowcount

    def rows(self, sql):
        return norm(self.d.execute(sql).fetchall())


@pytest.mark.parametrize("seed", [1, 2, 3, 4, 5, 6])
def test_triggers_and_upserts_against_postgres(pg, seed):
    rng = random.Random(seed)
    ours, theirs = Ours(), Postgres(pg)
    ours.run("CREATE TABLE t (id INTEGER PRIMARY KEY, x INTEGER, y INTEGER)")
    ours.run("CREATE TABLE log (id INTEGER PRIMARY KEY, tag TEXT)")
    theirs.run("CREATE TABLE t (id INTEGER PRIMARY KEY, x INTEGER, y INTEGER)")
    theirs.run("CREATE TABLE log (id SERIAL PRIMARY KEY, tag TEXT)")
    mine, pgs = make_triggers(rng)
    for sql in mine:
        assert ours.run(sql) != "error", sql
    for sql in pgs:
        assert theirs.run(sql) != "error", sql
    for step in range(60):
        sql = statement(rng)
        a, b = ours.run(sql), theirs.run(sql)
        context = f"seed {seed} step {step}: {sql}\n triggers {mine}"
        assert a == b, f"{context}\n ours {a}\n postgres {b}"
        assert ours.rows("SELECT * FROM t") == theirs.rows("SELECT * FROM t"), context
        assert ours.rows("SELECT tag FROM log") == theirs.rows("SELECT tag FROM log"), context
