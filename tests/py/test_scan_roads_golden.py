"""The scan roads of the statement bench pinned on a seeded, file-backed
workload read through a small page pool: key ranges over the primary key,
over an index and under an equality on a composite key (bounds of every
kind the binding converts, NULL keys, rows that predate a column), and
ORDER BY ... LIMIT over non-key columns of every stored kind (NULLs, ties,
DESC, OFFSET, a filter), with writes between the reads. The transcript
(columns, each value's type and repr in the order returned, error classes
and texts) must stay as recorded, and the compiled roads must tell the same
story as the general executor."""
import datetime as dt
import decimal
import random

from road_transcripts import assert_recorded, assert_same_story, outcome, transcript_with

GOLDEN = "4f0ef739f03d94b756535e017a737103d734d8aef9aef1b11fbbe950b341741c"

SCHEMA = ("CREATE TABLE t (id INTEGER PRIMARY KEY, k INTEGER, grp INTEGER NOT NULL, v REAL, s TEXT, b BLOB, "
          "f BOOLEAN, ts TIMESTAMP, dd DATE);"
          "CREATE INDEX t_k ON t (k);"
          "CREATE INDEX t_grp_v ON t (grp, v);"
          "CREATE TABLE c (a INTEGER, b INTEGER, s TEXT, PRIMARY KEY (a, b))")

READS = [
    ("SELECT * FROM t WHERE id BETWEEN $1 AND $2", 2),
    ("SELECT id, k, grp, v, s FROM t WHERE id >= $1 AND id < $2", 2),
    ("SELECT s, id, v FROM t WHERE id > $1 AND id <= $2 AND grp < 50", 2),
    ("SELECT id, k, e FROM t WHERE k >= $1 AND k < $2", 2),
    ("SELECT id, grp, v FROM t WHERE grp = $1 AND v > $2", 2),
    ("SELECT * FROM c WHERE a = $1 AND b BETWEEN $2 AND 40", 2),
    ("SELECT id, k, grp, v, s FROM t WHERE v > $1 ORDER BY s, id LIMIT 10", 1),
    ("SELECT id, s, e FROM t WHERE v > $1 ORDER BY s DESC, id LIMIT 7 OFFSET 2", 1),
    ("SELECT id, v FROM t WHERE grp < $1 ORDER BY v, id LIMIT 5", 1),
    ("SELECT id, b FROM t WHERE k > $1 ORDER BY b DESC LIMIT 4", 1),
    ("SELECT id, ts, dd, f FROM t WHERE id > $1 ORDER BY ts, dd DESC, id LIMIT 6", 1),
    ("SELECT id, e, s FROM t WHERE grp = $1 ORDER BY e DESC, s LIMIT 3", 1),
]

# Bounds hit, miss, sit at the ends of the integer range or are no integer.
ODD_PARAMS = [-1, 2**63 - 1, -(2**63), 3.0, 3.5, -0.0, 1e300, "3", "x", None, True, decimal.Decimal("12"),
              b"\x03", dt.date(2020, 1, 1)]


def maybe(rng, v):
    return None if rng.random() < 0.15 else v


def row(rng, i):
    return [i, maybe(rng, rng.randrange(1500)), rng.randrange(100),
            maybe(rng, rng.choice([0.0, -0.0, 1e300, -1e300, round(rng.random() * 100, 2)])),
            maybe(rng, rng.choice(["", "é", "name-", "name-0", "nam"]) + f"{rng.randrange(10**6):06d}"[: rng.randrange(7)]),
            maybe(rng, bytes([i % 256, rng.randrange(3)])[: rng.randrange(3)]), maybe(rng, rng.random() < 0.5),
            maybe(rng, dt.datetime(2020, 1, 1) + dt.timedelta(seconds=rng.randrange(10**6))),
            maybe(rng, dt.date(1999, 12, 31) + dt.timedelta(days=rng.randrange(900)))]


def seed(d, rng):
    d.execute_script(SCHEMA)
    d.execute("BEGIN")
    for i in range(2000):
        d.execute("INSERT INTO t VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)", row(rng, i))
    for a in range(20):
        for b in range(0, 60, 3):
            d.execute("INSERT INTO c VALUES ($1, $2, $3)", [a, b, maybe(rng, f"c{a}-{b}")])
    d.execute("COMMIT")
    # Rows written from here on hold the new column; the ones before predate it.
    d.execute("ALTER TABLE t ADD COLUMN e INTEGER DEFAULT 7")
    d.execute("BEGIN")
    for i in range(2000, 3000):
        d.execute("INSERT INTO t VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)",
                  row(rng, i) + [maybe(rng, rng.randrange(20))])
    d.execute("COMMIT")


def param(rng, n):
    if rng.random() < 0.03:
        return [1] * (n + 1)  # one parameter too many
    if rng.random() < 0.2:
        return [rng.choice(ODD_PARAMS) for _ in range(n)]
    if n == 1:
        return [rng.choice([rng.randrange(-5, 3005), rng.random() * 100, rng.randrange(100)])]
    a = rng.randrange(-5, 3005)
    return rng.choice([[a, a + rng.randrange(-2, 120)], [rng.randrange(100), rng.random() * 100],
                       [rng.randrange(20), rng.randrange(60)], [a / 2, a + 40.5]])



def transcript(d):
    rng = random.Random(20)
    seed(d, rng)
    out = []
    for step in range(300):
        if step % 30 == 29:
            # Rows change, go and come back.
            i = rng.randrange(3000)
            d.execute("BEGIN")
            d.execute("UPDATE t SET s = $1, v = $2 WHERE id = $3", [maybe(rng, f"name-{step}"), maybe(rng, 0.5), i])
            d.execute("DELETE FROM t WHERE id = $1", [i + 1])
            d.execute("INSERT INTO t (id, grp, s) VALUES ($1, $2, $3) ON CONFLICT (id) DO NOTHING",
                      [i + 2, rng.randrange(100), ""])
            d.execute("COMMIT")
        sql, n = rng.choice(READS)
        params = param(rng, n)
        # The second run may be answered by the compiled caches.
        for _ in range(2):
            out.append((sql, repr(params), outcome(lambda: d.query(sql, params))))
    return out


def run_with(monkeypatch, tmp_path, switches):
    return transcript_with(monkeypatch, tmp_path / f"s{switches}.db", switches, transcript)


def test_scan_roads_keep_their_recorded_transcript(monkeypatch, tmp_path):
    assert_recorded(run_with(monkeypatch, tmp_path, ""), GOLDEN)


def test_compiled_scan_roads_tell_the_general_executors_story(monkeypatch, tmp_path):
    assert_same_story(run_with(monkeypatch, tmp_path, ""), run_with(monkeypatch, tmp_path, "all"))
