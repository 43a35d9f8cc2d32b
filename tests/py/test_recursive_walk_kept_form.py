"""A recursive walk's join form, kept by its compiled statement from one
call to the next, against the same statement planned anew. Between calls
the edge table grows and shrinks (so that the order the step was planned
in flips), an index on it comes and goes, the table is dropped and made
again with its columns in another order, a second WITH item's row count
follows a parameter, a constant of the parameters fails for some values
and a step condition fails on some edges. Every call gives the rows, in
their order, or the error, of the same statement with its text varied so
that no cached form serves it; inside a read-write transaction too, after
writes of its own; and, where it has rows, SQLite's (compared sorted)."""
import random
import sqlite3

import dadidazod as dz

FAST = dz.DatabaseOptions(argon2_profile="iot")
KEY = "k" * 32
SEED = 2612
NODES = 40

WALKS = [
    # The working rows beside the edges, either way round.
    "WITH RECURSIVE walk(node, depth) AS (SELECT $1, 0 UNION ALL SELECT e.dst, walk.depth + 1 "
    "FROM walk JOIN e ON e.src = walk.node WHERE walk.depth < 4) SELECT node, depth FROM walk",
    "WITH RECURSIVE walk(node, depth) AS (SELECT $1, 0 UNION ALL SELECT e.dst, walk.depth + 1 "
    "FROM e, walk WHERE e.src = walk.node AND walk.depth < 3) SELECT node, depth FROM walk",
    # A second WITH item whose count follows $2.
    "WITH RECURSIVE seeds(s) AS (SELECT DISTINCT src FROM e WHERE src < $2), "
    "walk(node, depth) AS (SELECT $1, 0 UNION ALL SELECT e.dst, walk.depth + 1 "
    "FROM walk JOIN e ON e.src = walk.node JOIN seeds ON seeds.s = e.dst WHERE walk.depth < 4) "
    "SELECT node, depth FROM walk",
    # A constant of the parameters that fails when $2 is 0.
    "WITH RECURSIVE walk(node, depth) AS (SELECT $1, 0 UNION ALL SELECT e.dst, walk.depth + 1 "
    "FROM e JOIN walk ON walk.node = e.src WHERE walk.depth < 3 AND e.dst >= 1 / $2 - 1) "
    "SELECT node, depth FROM walk",
    # A step condition that fails on an edge into node $2.
    "WITH RECURSIVE walk(node, depth) AS (SELECT $1, 0 UNION SELECT e.dst, walk.depth + 1 "
    "FROM walk, e WHERE e.src = walk.node AND walk.depth < 4 AND 100 / (e.dst - $2) <> 0) "
    "SELECT node, depth FROM walk",
]
# Where SQLite's rows are not ours: its division by zero gives NULL.
FAILS_AT_ZERO = {3}


def outcome(run):
    try:
        return ("rows", [tuple(r) for r in run().rows])
    except dz.VantrelError as e:  # the class and text are the outcome
        return ("error", type(e).__name__, str(e))


class Edges:
    """The edge table in both engines, changed the same way."""

    def __init__(self, ours, lite, rng):
        self.ours, self.lite, self.rng = ours, lite, rng
        self.rows = set()
        self.columns = "src INTEGER, dst INTEGER, kind TEXT"
        self.indexed = False
        for d in (ours, lite):
            d.execute(f"CREATE TABLE e ({self.columns}, PRIMARY KEY (src, dst, kind))")
        self.grow(60)

    def _write(self, sql, rows):
        self.ours.execute("BEGIN")
        for row in rows:
            self.ours.execute(sql, list(row))
        self.ours.execute("COMMIT")
        self.lite.executemany(sql.replace("$", "?"), rows)

    def _new_edges(self, n):
        fresh = set()
        for _ in range(n):
            edge = (self.rng.randrange(NODES), self.rng.randrange(NODES), self.rng.choice(["a", "b"]))
            if edge not in self.rows:
                fresh.add(edge)
        return sorted(fresh)

    def grow(self, n):
        fresh = self._new_edges(n)
        self.rows.update(fresh)
        self._write("INSERT INTO e (src, dst, kind) VALUES ($1, $2, $3)", fresh)

    def shrink(self):
        gone = sorted(r for r in self.rows if self.rng.random() < 0.8)
        self.rows.difference_update(gone)
        self._write("DELETE FROM e WHERE src = $1 AND dst = $2 AND kind = $3", gone)

    def toggle_index(self):
        sql = "DROP INDEX e_dst" if self.indexed else "CREATE INDEX e_dst ON e (dst)"
        self.indexed = not self.indexed
        for d in (self.ours, self.lite):
            d.execute(sql)

    def remake(self):
        """Dropped and made again, its columns in another order."""
        self.columns = ("dst INTEGER, kind TEXT, src INTEGER" if self.columns.startswith("src")
                        else "src INTEGER, dst INTEGER, kind TEXT")
        self.indexed = False
        for d in (self.ours, self.lite):
            d.execute("DROP TABLE e")
            d.execute(f"CREATE TABLE e ({self.columns}, PRIMARY KEY (src, dst, kind))")
        rows = sorted(self.rows)
        self._write("INSERT INTO e (src, dst, kind) VALUES ($1, $2, $3)", rows)

    def change(self):
        choice = self.rng.random()
        if choice < 0.4:
            self.grow(self.rng.choice([3, 30, 300]))
        elif choice < 0.6:
            self.shrink()
        elif choice < 0.8:
            self.toggle_index()
        else:
            self.remake()


def test_kept_walk_forms_answer_as_planned_anew(tmp_path):
    rng = random.Random(SEED)
    ours = dz.connect(str(tmp_path / "kept.db"), key=KEY, create=True, options=FAST)
    lite = sqlite3.connect(":memory:")
    edges = Edges(ours, lite, rng)
    fresh_text = 0
    for step in range(120):
        if rng.random() < 0.5:
            edges.change()
        for k, sql in enumerate(WALKS):
            for _ in range(2):
                params = [rng.randrange(NODES), rng.choice([0, 1, 2, 7, 25, NODES])]
                fresh_text += 1
                anew = sql + " " * (fresh_text % 200 + 1)
                got = outcome(lambda: ours.query(sql, params))
                want = outcome(lambda: ours.query(anew, params))
                assert got == want, (SEED, step, sql, params)
                if got[0] == "rows" and not (k in FAILS_AT_ZERO and params[1] == 0):
                    lite_rows = lite.execute(sql.replace("$", "?"), params).fetchall()
                    assert sorted(got[1]) == sorted(lite_rows), (SEED, step, sql, params)
        if rng.random() < 0.2:
            # The write transaction's own edges weigh in the order.
            ours.execute("BEGIN")
            for src, dst, kind in edges._new_edges(rng.choice([5, 200])):
                ours.execute("INSERT INTO e (src, dst, kind) VALUES ($1, $2, $3)", [src, dst, kind])
            for sql in WALKS:
                params = [rng.randrange(NODES), rng.choice([1, 7, NODES])]
                fresh_text += 1
                anew = sql + " " * (fresh_text % 200 + 1)
                got = outcome(lambda: ours.execute(sql, params))
                assert got == outcome(lambda: ours.execute(anew, params)), (SEED, step, sql, params, "BEGIN")
            ours.execute("ROLLBACK")
    ours.close()
    lite.close()
