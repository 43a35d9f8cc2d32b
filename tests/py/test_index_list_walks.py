"""Index lists over trees of many leaves: each listed value's entries are
found from where the previous value's walk stopped, so values whose entries
share a leaf, straddle a leaf's end or lie leaves apart, duplicated and
absent values, NULLs, TEXT values, a unique index and primary-key bounds
on the entries all give SQLite's rows, on the compiled roads and the
general executor. Seeded statements over 6,000 rows."""
import random

import pytest

from compile_switches import K, both_roads_and_sqlite

SCHEMA = [
    "CREATE TABLE t (id INTEGER PRIMARY KEY, x INTEGER, s TEXT, w INTEGER, v INTEGER)",
    "CREATE INDEX t_x ON t (x)",
    "CREATE INDEX t_s ON t (s)",
    "CREATE UNIQUE INDEX t_w ON t (w)",
]
ROWS = 6000

# (the WHERE, its parameters from a list of values and a key)
STATEMENTS = [
    ("x IN ({list})", False),
    ("x IN ({list}) AND id < $1", True),
    ("x IN ({list}) AND id BETWEEN $1 AND $1 + 2500", True),
    ("s IN ({texts})", False),
    ("s IN ({texts}) AND id >= $1", True),
    ("w IN ({list})", False),
    ("w IN ({list}) AND id > $1", True),
]


@pytest.fixture(scope="module")
def dbs(hooks):
    rng = random.Random(97)
    rows = [(i, None if rng.random() < 0.05 else rng.randrange(ROWS // 3),
             None if rng.random() < 0.05 else f"s{rng.randrange(ROWS // 4):05d}",
             None if rng.random() < 0.05 else i * 3 + 1, rng.randrange(1000)) for i in range(ROWS)]
    out, lite = both_roads_and_sqlite(hooks, SCHEMA, {"t": rows})
    yield out, lite
    for d in out:
        d.close()
    lite.close()


def values(rng, top):
    # Runs of neighbours (entries on one leaf), values far apart, repeats.
    n = rng.choice([2, 5, 40, 300])
    start = rng.randrange(top)
    out = [start + rng.randrange(3) * i for i in range(n // 2)]
    out += [rng.randrange(-5, top + 5) for _ in range(n - n // 2)]
    return out + out[: rng.randrange(3)]


@pytest.mark.parametrize("where, keyed", STATEMENTS)
def test_index_lists_across_leaves_match_sqlite(dbs, where, keyed):
    (compiled, general), lite = dbs
    rng = random.Random(hash(where) & 0xFFFF)
    for _ in range(12):
        listed = values(rng, ROWS * 3 if where.startswith("w") else ROWS // 3)
        text = ", ".join(f"'s{v:05d}'" for v in listed) + ", NULL"
        sql = "SELECT id, x, s, w, v FROM t WHERE " + where.format(list=", ".join(map(str, listed)), texts=text)
        p = [rng.randrange(ROWS)] if keyed else []
        want = lite.execute(sql.replace("$1", "?1") + " ORDER BY id", p).fetchall()
        for d in (compiled, general):
            assert d.query(sql, p).rows == want, (sql[:120], p)
