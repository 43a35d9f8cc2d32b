"""UPDATE and DELETE whose rows an index finds, with bounds on the row key
after an equality on every index column: seeded random statements change
the same rows as in SQLite, and the walk over the index stops at the row
key's bound instead of reading every row of the key."""
import os
import random
import sqlite3

K = "correct horse"


def test_row_key_bounds_after_an_index_equality(hooks, tmp_path):
    seed = int(os.environ.get("DZ_SEED", 17))
    rng = random.Random(seed)
    path = str(tmp_path / "targets.db")
    ours = hooks.connect(path, key=K, create=True)
    oracle = sqlite3.connect(":memory:")
    for s in ("CREATE TABLE t (id INTEGER PRIMARY KEY, k INTEGER NOT NULL, pad TEXT NOT NULL)",
              "CREATE INDEX t_k ON t (k)"):
        ours.execute(s)
        oracle.execute(s)
    ours.execute("BEGIN")
    for i in range(20000):
        # Each key's rows spread over every leaf of the table.
        row = [i, i % 2, "p" * 100]
        ours.execute("INSERT INTO t VALUES ($1, $2, $3)", row)
        oracle.execute("INSERT INTO t VALUES (?, ?, ?)", row)
    ours.execute("COMMIT")
    ours.close()

    ours = hooks.connect(path, key=K, options=hooks.DatabaseOptions(cache_size=16))
    # The first writes after the open load state of their own.
    for warm in ("UPDATE t SET pad = 'w' WHERE id = 0", "DELETE FROM t WHERE id = 1"):
        ours.execute(warm)
        oracle.execute(warm)
    shapes = ["UPDATE t SET pad = $4 WHERE k = $1 AND id >= $2 AND id < $3",
              "UPDATE t SET pad = $4 WHERE k = $1 AND id < $3 AND $2 <= id",
              "DELETE FROM t WHERE k = $1 AND id > $2 AND id <= $3",
              "DELETE FROM t WHERE k = $1 AND id BETWEEN $2 AND $3"]
    for step in range(40):
        sql = rng.choice(shapes)
        lo = rng.randrange(20000)
        params = [rng.randrange(2), lo, lo + rng.randrange(1, 120)]
        if "$4" in sql:
            params.append(f"s{step}")
        before = hooks.page_reads()["frames_read"]
        changed = ours.execute(sql, params)
        read = hooks.page_reads()["frames_read"] - before
        want = oracle.execute(sql.replace("$1", "?1").replace("$2", "?2").replace("$3", "?3").replace("$4", "?4"),
                              params).rowcount
        assert changed == want, (seed, step, sql, params)
        # A few leaves of the index and of the table around the bound, not
        # the thousands of rows the key has.
        assert read <= 20, (seed, step, sql, params, read)
    assert sorted(ours.query("SELECT id, k, pad FROM t").rows) == \
        sorted(oracle.execute("SELECT id, k, pad FROM t").fetchall())
    ours.close()
