"""Compiled scans of statements with ORDER BY, LIMIT and OFFSET: the same
seeded transcript (runs, writes between them, schema changes, runs inside a
transaction) answers alike with compiled scans on and off; statements whose
ORDER BY is total agree with SQLite; and a statement the compiled scan
keeps never goes back to the general road, which plans it again on every
run."""
import math
import random
import sqlite3

import pytest

import dadidazod as dz
from compile_switches import connect_with

K = "correct horse"

SCHEMA = [
    "CREATE TABLE t (id INTEGER PRIMARY KEY, k INTEGER, g INTEGER, s TEXT, r REAL)",
    "CREATE INDEX t_k ON t (k)",
    "CREATE INDEX t_gk ON t (g, k)",
    "CREATE TABLE ab (a INTEGER, b INTEGER, x TEXT, PRIMARY KEY (a, b))",
]

# (sql, parameter maker, total): `total` orders by a key (or ends with one),
# so any correct engine returns the same rows in the same order.
QUERIES = [
    ("SELECT * FROM t WHERE k = $1 ORDER BY id DESC LIMIT $2",
     lambda rng: [rng.choice([None, 0, 1, 2, 3]), rng.choice([0, 1, 2, 5, 40])], True),
    ("SELECT id, s FROM t WHERE k = $1 ORDER BY id LIMIT $2 OFFSET $3",
     lambda rng: [rng.randrange(4), rng.choice([0, 1, 3]), rng.choice([0, 1, 2, 50])], True),
    ("SELECT id, k FROM t WHERE g = $1 AND k > $2 ORDER BY k DESC, id DESC LIMIT 5",
     lambda rng: [rng.randrange(3), rng.randrange(-1, 3)], True),
    ("SELECT id, k FROM t WHERE g = $1 ORDER BY k, id LIMIT 4",
     lambda rng: [rng.randrange(3)], True),
    ("SELECT id, k FROM t WHERE g = $1 ORDER BY k DESC, id DESC LIMIT 4 OFFSET 1",
     lambda rng: [rng.randrange(3)], True),
    ("SELECT id FROM t WHERE id > $1 ORDER BY id DESC LIMIT $2",
     lambda rng: [rng.randrange(-5, 70), rng.choice([0, 1, 7])], True),
    ("SELECT id, r FROM t WHERE id >= $1 AND id < $2 ORDER BY id LIMIT 3 OFFSET $3",
     lambda rng: [rng.randrange(50), rng.randrange(50), rng.choice([0, 2, 9])], True),
    ("SELECT * FROM ab WHERE a = $1 ORDER BY b DESC LIMIT 2", lambda rng: [rng.randrange(5)], True),
    ("SELECT x, b FROM ab WHERE a = $1 ORDER BY a, b LIMIT $2", lambda rng: [rng.randrange(5), 3], True),
    ("SELECT * FROM t WHERE id = $1 ORDER BY id LIMIT $2 OFFSET $3",
     lambda rng: [rng.randrange(50), rng.choice([0, 1]), rng.choice([0, 1])], True),
    ("SELECT id, s FROM t WHERE id = $1 ORDER BY s LIMIT $2 OFFSET $3",
     lambda rng: [rng.choice([3, 1.0, "x"]), rng.choice([0, 1, "x"]), rng.choice([0, 1, 1.5])], False),
    ("SELECT s, id FROM t WHERE k = $1 ORDER BY id", lambda rng: [rng.randrange(4)], True),
    # Ties: an order the key does not give, or a non-key column; the
    # general road keeps these, compared with itself only.
    ("SELECT id, k FROM t WHERE g = $1 ORDER BY k LIMIT 3", lambda rng: [rng.randrange(3)], False),
    ("SELECT id, k FROM t WHERE g = $1 ORDER BY k DESC LIMIT 3", lambda rng: [rng.randrange(3)], False),
    ("SELECT id, s FROM t WHERE k = $1 ORDER BY s LIMIT 3", lambda rng: [rng.randrange(4)], False),
    ("SELECT id, s FROM t WHERE k = $1 ORDER BY s DESC, id LIMIT 2", lambda rng: [rng.randrange(4)], False),
    ("SELECT id FROM t WHERE r > $1 ORDER BY id DESC LIMIT 3", lambda rng: [rng.random()], False),
    ("SELECT id FROM t WHERE k = $1 ORDER BY id NULLS FIRST LIMIT 3", lambda rng: [rng.randrange(4)], False),
    # Negative and non-integer LIMIT and OFFSET values.
    ("SELECT id FROM t WHERE k = $1 ORDER BY id DESC LIMIT $2 OFFSET $3",
     lambda rng: [rng.randrange(4), rng.choice([-1, 2, "x", 1.5]), rng.choice([-3, 0, 1])], False),
]


def fill(d, rng):
    for sql in SCHEMA:
        d.execute(sql)
    for i in range(60):
        d.execute("INSERT INTO t VALUES ($1, $2, $3, $4, $5)",
                  [i, rng.choice([None, 0, 1, 2, 3]), rng.choice([None, 0, 1, 2]), rng.choice([None, "a", "B", "c"]),
                   rng.choice([None, 0.5, 1.0, 2.5])])
        d.execute("INSERT INTO ab VALUES ($1, $2, $3)", [i % 5, i // 5, rng.choice(["p", "q", None])])


def outcome(d, sql, params):
    try:
        r = d.query(sql, params)
    except dz.VantrelError as e:
        return ("error", str(e))
    return (tuple(r.columns), [tuple(("nan",) if isinstance(v, float) and math.isnan(v) else v for v in row)
                               for row in r.rows])


def transcript(d, seed):
    """Each statement over several parameter sets, with writes and schema
    changes between runs and runs inside a transaction."""
    rng = random.Random(seed)
    out = []
    next_id = 1000
    for step in range(6):
        for sql, params_of, _ in QUERIES:
            for _ in range(3):
                out.append(outcome(d, sql, params_of(rng)))
        next_id += 1
        d.execute("INSERT INTO t VALUES ($1, $2, $3, 'z', 1.0)", [next_id, rng.randrange(4), rng.randrange(3)])
        d.execute("DELETE FROM t WHERE id = $1", [rng.randrange(60)])
        if step == 1:
            d.execute("CREATE INDEX t_sk ON t (s, k)")
        if step == 2:
            d.execute("DROP INDEX t_k")
        if step == 3:
            d.execute("ALTER TABLE t ADD COLUMN late INTEGER DEFAULT 4")
        if step == 4:
            d.execute("CREATE INDEX t_k ON t (k, id)")
        d.execute("BEGIN")
        for sql, params_of, _ in QUERIES[:4]:
            out.append(outcome(d, sql, params_of(rng)))
        d.execute("INSERT INTO t (id, k, g) VALUES ($1, 1, 1)", [next_id + 500])
        for sql, params_of, _ in QUERIES[:4]:
            out.append(outcome(d, sql, params_of(rng)))
        d.execute("COMMIT")
    return out


def test_ordered_statements_answer_alike_with_compiled_scans_on_and_off(hooks, monkeypatch):
    runs = {}
    for setting in ("", "scan"):
        d = connect_with(hooks, monkeypatch, setting)
        fill(d, random.Random(5))
        runs[setting] = transcript(d, 11)
        d.close()
    assert len(runs[""]) == len(runs["scan"])
    for i, (got, want) in enumerate(zip(runs[""], runs["scan"])):
        assert got == want, i


def test_total_orders_agree_with_sqlite(hooks):
    rng = random.Random(23)
    ours = hooks.connect(None, key=K)
    peer = sqlite3.connect(":memory:")
    fill(ours, random.Random(5))
    for sql in SCHEMA:
        peer.execute(sql)
    for table in ("t", "ab"):
        rows = ours.query(f"SELECT * FROM {table}").rows
        marks = ", ".join("?" * len(rows[0]))
        peer.executemany(f"INSERT INTO {table} VALUES ({marks})", rows)
    for sql, params_of, total in QUERIES:
        if not total:
            continue
        peer_sql = sql.replace("$1", "?1").replace("$2", "?2").replace("$3", "?3")
        for _ in range(20):
            params = params_of(rng)
            assert ours.query(sql, params).rows == peer.execute(peer_sql, params).fetchall(), (sql, params)
    ours.close()


# The last field bounds the paths planned afresh: index and key-prefix paths
# are kept per shape of the values; key ranges are planned every run.
@pytest.mark.parametrize("sql, params_of, fresh_paths", [
    ("SELECT * FROM t WHERE k = $1 ORDER BY id DESC LIMIT 1", lambda i: [i % 4], 0),
    ("SELECT id, k FROM t WHERE g = $1 AND k > $2 ORDER BY k DESC, id DESC LIMIT $3",
     lambda i: [i % 3, i % 2, 1 + i % 3], 0),
    ("SELECT id FROM t WHERE id > $1 ORDER BY id LIMIT 2 OFFSET $2", lambda i: [i, i % 3], None),
    ("SELECT * FROM ab WHERE a = $1 ORDER BY b DESC LIMIT 1", lambda i: [i % 5], 0),
    ("SELECT * FROM t WHERE k = $1 AND (r IS NULL OR r > $2) ORDER BY id DESC LIMIT 1", lambda i: [i % 4, i / 7], 0),
])
def test_kept_statements_never_take_the_general_road(hooks, sql, params_of, fresh_paths):
    d = hooks.connect(None, key=K)
    fill(d, random.Random(5))
    d.query(sql, params_of(0))
    before = hooks.compiled_counters()
    runs = 40
    for i in range(1, runs + 1):
        d.execute("UPDATE t SET s = $1 WHERE id = $2", [f"w{i}", i % 60])  # no result cache answers
        d.query(sql, params_of(i))
    after = hooks.compiled_counters()
    moved = {k: after[k] - before[k] for k in after}
    assert moved["general_runs"] == 0
    assert moved["planned_scans"] == runs
    if fresh_paths is not None:
        assert moved["scan_paths_planned"] == fresh_paths
        assert moved["scan_paths_reused"] == runs
    d.close()
