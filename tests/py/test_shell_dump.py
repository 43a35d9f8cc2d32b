"""`.dump` as a backup: every object and row of a database reloads into an
empty one with the same contents, and the reloaded database dumps to the
same text."""

import random

import pytest

import dadidazod as dz

from conftest import FAST, K
from shell_helpers import make_db, sh

def q(d, sql, params=()):
    return [tuple(r) for r in d.query(sql, list(params)).rows]


SCHEMA = [
    'CREATE TABLE parent (id INTEGER PRIMARY KEY, name TEXT NOT NULL DEFAULT (\'none\') CHECK (length(name) < 50), '
    'tag TEXT COLLATE NOCASE, CONSTRAINT one_name UNIQUE (name))',
    'CREATE TABLE "My Tab" ("select" INTEGER PRIMARY KEY, parent_id INTEGER REFERENCES parent (id) ON DELETE CASCADE, '
    'doc TSVECTOR, q TSQUERY, j JSONB, n REAL, twice REAL GENERATED ALWAYS AS (n * 2) STORED, '
    'UNIQUE (parent_id, n), CHECK (n IS NULL OR n > -1000))',
    'CREATE TABLE log (id INTEGER PRIMARY KEY, what TEXT)',
    'CREATE INDEX by_lower ON parent ((lower(name)))',
    'CREATE INDEX partial_n ON "My Tab" (n) WHERE n > 0',
    'CREATE INDEX docs ON "My Tab" USING FTS (doc)',
    'CREATE INDEX paths ON "My Tab" USING GIN (j) WITH (ops = \'jsonb_path_ops\')',
    "CREATE VIEW named AS SELECT p.name, t.n FROM parent p JOIN \"My Tab\" t ON t.parent_id = p.id",
    "CREATE VIEW over_named (who) AS SELECT name FROM named WHERE n > 0",
    'CREATE MATERIALIZED VIEW totals AS SELECT parent_id, count(*) AS c FROM "My Tab" GROUP BY parent_id',
    "CREATE TRIGGER log_parent AFTER INSERT ON parent FOR EACH ROW WHEN (NEW.id > 0) "
    "BEGIN INSERT INTO log (what) VALUES ('parent ' || NEW.name); END",
    "CREATE TRIGGER log_update AFTER UPDATE OF n ON \"My Tab\" FOR EACH ROW "
    "BEGIN INSERT INTO log (what) VALUES ('n of ' || NEW.\"select\"); END",
]

WORDS = ["it's", "back\\slash", "cat", "dog", "ünï", "a:b", "x y", "Z"]


def random_rows(rng):
    """Statements filling the tables with seeded values of every awkward kind."""
    out = []
    for pid in range(1, 9):
        name = rng.choice(["a", "b'c", "line\nbreak", "é"]) + str(pid)
        out.append(("INSERT INTO parent (id, name, tag) VALUES ($1, $2, $3)", [pid, name, rng.choice([None, "Tg"])]))
    for sel in range(1, 40):
        words = " ".join(rng.choice(WORDS) for _ in range(rng.randrange(0, 5)))
        n = rng.choice([None, 0.1 * sel, -2.5 - sel, 1e300 / sel, float(sel)])
        out.append(("INSERT INTO \"My Tab\" (\"select\", parent_id, doc, q, j, n) "
                    "VALUES ($1, $2, to_tsvector('simple', $3) || setweight(to_tsvector('simple', $4), 'A'), "
                    "to_tsquery('simple', $5), $6::jsonb, $7)",
                    [sel, rng.randrange(1, 9), words, rng.choice(WORDS[2:4]), rng.choice(["cat", "dog & !cat"]),
                     rng.choice(['{"a": [1, "x"]}', "null", '"s"']), n]))
    return out


def contents(path):
    """Every table's and view's rows, as the engine reads them back."""
    d = dz.connect(path, key=K, options=FAST)
    got = {}
    for name, order in [("parent", "id"), ('"My Tab"', '"select"'), ("log", "id"), ("named", "1, 2"),
                        ("over_named", "1"), ("totals", "1")]:
        got[name] = q(d, f"SELECT * FROM {name} ORDER BY {order}")
    # Text forms of the full-text values: what the values compare by.
    got["text"] = q(d, 'SELECT doc::text, q::text FROM "My Tab" ORDER BY "select"')
    got["match"] = q(d, "SELECT \"select\" FROM \"My Tab\" WHERE doc @@ to_tsquery('simple', 'cat') ORDER BY 1")
    d.close()
    return got


def test_dump_reloads_every_object_and_row(tmp_path):
    seed = 20261225
    src = make_db(str(tmp_path / "src.db"), *SCHEMA)
    d = dz.connect(src, key=K, options=FAST)
    for sql, params in random_rows(random.Random(seed)):
        d.execute(sql, params)
    d.execute("REFRESH MATERIALIZED VIEW totals")
    d.close()
    dump = sh("--passphrase", K, src, stdin=".dump\n")
    assert (dump.returncode, dump.stderr) == (0, ""), dump.stderr
    assert "--" not in "".join(line[:2] for line in dump.stdout.splitlines()), dump.stdout  # no comment lines
    copy = make_db(str(tmp_path / "copy.db"))
    r = sh("--passphrase", K, copy, stdin=dump.stdout)
    assert (r.returncode, r.stderr) == (0, ""), f"seed {seed}: {r.stderr}"
    assert contents(copy) == contents(src), f"seed {seed}"
    assert sh("--passphrase", K, copy, stdin=".dump\n").stdout == dump.stdout
    # The reloaded triggers, constraints and indexes act as the originals.
    for path in (src, copy):
        d = dz.connect(path, key=K, options=FAST)
        d.execute("INSERT INTO parent (id, name) VALUES (100, 'late')")
        d.execute('UPDATE "My Tab" SET n = 7 WHERE "select" = 1')
        assert q(d, "SELECT what FROM log ORDER BY id DESC LIMIT 2") == [("n of 1",), ("parent late",)]
        assert q(d, "SELECT name FROM parent WHERE tag = 'TG' ORDER BY id LIMIT 1") != []
        for bad in ["INSERT INTO parent (id, name) VALUES (101, 'late')",
                    f"INSERT INTO parent (id, name) VALUES (102, '{'x' * 60}')",
                    'INSERT INTO "My Tab" ("select", parent_id) VALUES (900, 12345)']:
            with pytest.raises(dz.VantrelError):
                d.execute(bad)
        d.close()


def test_full_text_values_cast_from_their_text(tmp_path):
    path = make_db(str(tmp_path / "f.db"))
    d = dz.connect(path, key=K, options=FAST)
    cases = [
        ("'it''s':1A 'b\\\\c':2,3B plain", "'b\\\\c':2,3B 'it''s':1A 'plain'"),
        ("  'x'  ", "'x'"),
        ("", ""),
    ]
    for text, shown in cases:
        assert q(d, "SELECT CAST($1 AS TSVECTOR)::text", [text]) == [(shown,)], text
        assert q(d, "SELECT CAST(CAST($1 AS TSVECTOR)::text AS TSVECTOR)::text", [text]) == \
            [(shown,)], text
    for bad in ["'open", "x:0", "x:16384", "x:1,", "x:1Q"]:
        with pytest.raises(dz.VantrelError, match="invalid TSVECTOR text"):
            d.execute("SELECT CAST($1 AS TSVECTOR)", [bad])
    assert q(d, "SELECT CAST('cat & !dog' AS TSQUERY)::text") == [("'cat' & !'dog'",)]
    with pytest.raises(dz.VantrelError, match="cannot cast '2024-02-30' to DATE"):
        d.execute("SELECT CAST('2024-02-30' AS DATE)")
    d.close()
