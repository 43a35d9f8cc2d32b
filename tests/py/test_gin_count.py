"""count(*) and the rows a JSON containment meets through a GIN index equal
what the same statement gives over an index-free copy of the table and what a
Python model of JSONB containment gives, over seeded random documents:
arrays, nested objects, duplicate keys, nulls, integers against reals of the
same value, several spellings of one number, strings that read like other
scalars. Both operator classes; EXPLAIN ANALYZE bounds the rows read."""

import json
import random
import re
import struct

import pytest

import dadidazod as dz

from conftest import FAST, K

TABLES = {
    "ops": "CREATE INDEX ops_doc ON ops USING GIN (doc)",
    "paths": "CREATE INDEX paths_doc ON paths USING GIN (doc) WITH (ops = 'jsonb_path_ops')",
    "plain": None,
}
# Written as JSON text: a key holding the byte that ends an index term
# inside its postings' keys, where it is escaped.
KEYS = ["a", "b", "c", "k", "", "k\\u001f"]
# Number texts: several spellings of one value, integers beside reals,
# a text beyond the 64-bit range (stored as a real).
NUMBERS = ["1", "1.0", "1e0", "10E-1", "-0", "0", "0.0", "-0.0", "2", "2.5", "25e-1", "-7",
           "9223372036854775807", "9223372036854775808", "1e2", "100"]
STRINGS = ['"1"', '"null"', '"true"', '"a"', '""', '"x y"', '"\\u001f"']
ATOMS = NUMBERS + STRINGS + ["null", "true", "false"]


def text_doc(rng, depth):
    """A JSON text: objects may repeat a key (the last one counts)."""
    roll = rng.random()
    if depth == 0 or roll < 0.35:
        return rng.choice(ATOMS)
    if roll < 0.65:
        return "[" + ", ".join(text_doc(rng, depth - 1) for _ in range(rng.randrange(4))) + "]"
    members = [f'"{rng.choice(KEYS)}": {text_doc(rng, depth - 1)}' for _ in range(rng.randrange(4))]
    return "{" + ", ".join(members) + "}"


# The model: JSONB keeps an integer text within 64 bits as an integer and
# every other number as a real compared by its bits (0.0 and -0.0 differ).
INTEGER = re.compile(r"-?[0-9]+")


def number(text):
    if INTEGER.fullmatch(text) and -2**63 <= int(text) < 2**63:
        return ("int", int(text))
    return ("real", struct.pack("<d", float(text)))


def model(text):
    return json.loads(text, parse_int=number, parse_float=number, parse_constant=number)


def kind(v):
    if isinstance(v, dict):
        return "object"
    if isinstance(v, list):
        return "array"
    if isinstance(v, tuple):
        return v[0]
    if v is None:
        return "null"
    if isinstance(v, bool):
        return "true" if v else "false"
    return "string"


def contains(a, b, top=True):
    if isinstance(a, dict):
        return isinstance(b, dict) and all(
            k in a and kind(a[k]) == kind(v) and contains(a[k], v, False) for k, v in b.items())
    if isinstance(a, list):
        if isinstance(b, list):
            return all(any(kind(x) == kind(y) and contains(x, y, False) for x in a) for y in b)
        if isinstance(b, dict) or not top:
            return False
        return any(kind(x) == kind(b) and x == b for x in a)
    return kind(a) == kind(b) and a == b


def subdocument(rng, text):
    """A query most documents miss and its source document matches: a part
    of the document's model, rendered with one spelling of each number."""
    def render(v):
        if isinstance(v, dict):
            picked = [k for k in v if rng.random() < 0.6]
            return "{" + ", ".join(f"{json.dumps(k)}: {render(v[k])}" for k in picked) + "}"
        if isinstance(v, list):
            picked = [x for x in v if rng.random() < 0.6]
            return "[" + ", ".join(render(x) for x in picked) + "]"
        if isinstance(v, tuple):
            return str(v[1]) if v[0] == "int" else repr(struct.unpack("<d", v[1])[0])
        return json.dumps(v)
    return render(model(text))


def load(d):
    """The tables of TABLES filled with the same seeded documents; their texts."""
    rng = random.Random(104)
    for name, index in TABLES.items():
        d.execute(f"CREATE TABLE {name} (id INTEGER PRIMARY KEY, doc JSONB)")
        if index:
            d.execute(index)
    texts = []
    d.execute("BEGIN")
    for i in range(600):
        text = None if rng.random() < 0.04 else text_doc(rng, 3)
        texts.append(text)
        for name in TABLES:
            d.execute(f"INSERT INTO {name} VALUES ($1, $2::JSONB)", [i, text])
    d.execute("COMMIT")
    return texts


@pytest.fixture(scope="module")
def docs():
    d = dz.connect(None, key=K, options=FAST)
    texts = load(d)
    yield d, texts
    d.close()


def queries(rng, texts):
    for _ in range(250):
        roll = rng.random()
        if roll < 0.5:
            source = rng.choice([t for t in texts if t is not None])
            yield subdocument(rng, source)
        elif roll < 0.6:
            yield rng.choice(ATOMS)
        else:
            yield text_doc(rng, 2)


def read_counts(d, sql, params):
    (line,) = [r[0] for r in d.execute("EXPLAIN ANALYZE " + sql, params).rows]
    scanned = int(re.search(r"scanned=(\d+)", line).group(1))
    return line, scanned


def test_containment_counts_equal_the_scan_and_the_model(docs):
    d, texts = docs
    rng = random.Random(7)
    models = [(t is not None, t is not None and model(t)) for t in texts]
    hits = 0
    for query in queries(rng, texts):
        want_ids = [i for i, (stored, m) in enumerate(models) if stored and contains(m, model(query))]
        hits += len(want_ids) > 0
        for sql in ["SELECT count(*) FROM {} WHERE doc @> $1::JSONB",
                    "SELECT id FROM {} WHERE doc @> $1::JSONB ORDER BY id"]:
            want = [(len(want_ids),)] if "count" in sql else [(i,) for i in want_ids]
            for name in TABLES:
                got = d.query(sql.format(name), [query]).rows
                assert got == want, (name, sql, query)
        # Written into the statement the query is a constant the planner reads.
        quoted = query.replace("'", "''")
        for name in TABLES:
            literal = f"SELECT count(*) FROM {name} WHERE doc @> '{quoted}'::JSONB"
            assert d.query(literal).rows == [(len(want_ids),)], (name, query)
    assert hits > 100  # the draw reaches documents, not only misses


def test_a_json_text_query_counts_as_over_the_scan(docs):
    """A JSON text operand compares as a tree (numbers by their text): no
    model here, the index-free copy is the oracle."""
    d, texts = docs
    rng = random.Random(8)
    for query in queries(rng, texts):
        sql = "SELECT count(*) FROM {} WHERE doc @> $1::JSON"
        want = d.query(sql.format("plain"), [query]).rows
        for name in ("ops", "paths"):
            assert d.query(sql.format(name), [query]).rows == want, (name, query)


def test_a_json_text_column_counts_as_over_the_scan(docs):
    """Over a JSON (text) column the stored document is parsed for the
    recheck; the index-free JSON copy is the oracle."""
    d, texts = docs
    for name, index in [("text_ops", "USING GIN (doc)"), ("text_paths", "USING GIN (doc) WITH (ops = 'jsonb_path_ops')"),
                        ("text_plain", None)]:
        d.execute(f"CREATE TABLE {name} (id INTEGER PRIMARY KEY, doc JSON)")
        if index:
            d.execute(f"CREATE INDEX {name}_doc ON {name} {index}")
        d.execute(f"INSERT INTO {name} SELECT id, doc::JSON FROM plain")
    rng = random.Random(9)
    for query in queries(rng, texts):
        for cast in ("JSONB", "JSON"):
            sql = f"SELECT count(*) FROM {{}} WHERE doc @> $1::{cast}"
            want = d.query(sql.format("text_plain"), [query]).rows
            for name in ("text_ops", "text_paths"):
                assert d.query(sql.format(name), [query]).rows == want, (name, cast, query)
    (line,) = [r[0] for r in d.execute("EXPLAIN SELECT count(*) FROM text_ops WHERE doc @> $1::JSONB", ["[1]"]).rows]
    assert line.startswith("SEARCH TABLE text_ops USING GIN INDEX text_ops_doc"), line


@pytest.mark.parametrize("name", ["ops", "paths"])
def test_counting_through_the_index_reads_only_its_keys_rows(hooks, name):
    """The index's keys never decide a containment alone (paths and kinds of
    numbers meet in one key), so each row they reach is read and tested:
    no fewer reads than rows counted, and far fewer than the table holds."""
    d = hooks.connect(None, key=K)  # its reads are the ones the hooks count
    texts = load(d)
    for query in ['[1]', '["null"]', '{"a": 1.0}', '{"b": "1"}']:
        sql = f"SELECT count(*) FROM {name} WHERE doc @> $1::JSONB"
        line, scanned = read_counts(d, sql, [query])
        assert line.startswith(f"SEARCH TABLE {name} USING GIN INDEX {name}_doc (doc @> ?)"), line
        assert scanned < len(texts) // 4, line
        before = hooks.page_reads()["point_reads"]
        (count,) = d.query(sql, [query]).rows[0]
        reads = hooks.page_reads()["point_reads"] - before
        assert count == d.query(sql.replace(name, "plain"), [query]).rows[0][0], query
        assert 0 < count <= reads < len(texts) // 4, (query, count, reads)
    line, scanned = read_counts(d, "SELECT count(*) FROM plain WHERE doc @> $1::JSONB", ['[1]'])
    assert "SCAN TABLE plain" in line, line
    assert scanned >= len(texts), line
    d.close()


def test_counts_inside_a_write_transaction_see_its_rows(docs):
    d, texts = docs
    query = '{"b": [true]}'
    sql = "SELECT count(*) FROM {} WHERE doc @> $1::JSONB"
    before = {name: d.query(sql.format(name), [query]).rows for name in TABLES}
    assert len(set(map(str, before.values()))) == 1
    d.execute("BEGIN")
    try:
        for name in TABLES:
            d.execute(f"INSERT INTO {name} VALUES (10000, $1::JSONB)", ['{"b": [false, true], "k": 3}'])
            d.execute(f"DELETE FROM {name} WHERE id IN (SELECT id FROM {name} WHERE doc @> $1::JSONB ORDER BY id LIMIT 1)",
                      [query])
        inside = {name: d.query(sql.format(name), [query]).rows for name in TABLES}
        assert len(set(map(str, inside.values()))) == 1
        assert inside["plain"] == before["plain"]  # one in, one out
    finally:
        d.execute("ROLLBACK")
