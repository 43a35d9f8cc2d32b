"""SQL/JSON paths over stored documents. A JSONB column walks a path's
leading member and subscript steps on its stored bytes, a JSON column parses
its whole text: every path function and operator must give the same value
or the same error on both, subscripts beyond the 32-bit range included."""
import random

import pytest

import dadidazod as dz

from conftest import K

DOCS = ['[1, 2, 3]', '{"a": [[1], 2], "b": {"c": [5]}}', '{"a": 1}', '[]', '[[0, 1], {"a": [2]}]', '5']
STEPS = [".a", ".b", ".c", "[0]", "[1]", "[2147483647]", "[2147483648]", "[3000000000]", "[-3000000000]",
         "[last]", "[*]", "[1.9]"]
CALLS = ["jsonb_path_query_array({c}, '{p}')", "jsonb_path_exists({c}, '{p}')", "jsonb_path_query_first({c}, '{p}')",
         "jsonb_path_query_array({c}, '{p}', NULL, true)", "jsonb_path_exists({c}, '{p}', NULL, true)"]
OUT_OF_RANGE = r"jsonpath array subscript is out of integer range$"


@pytest.fixture
def docs():
    d = dz.connect(None, key=K)
    d.execute("CREATE TABLE docs (id INTEGER PRIMARY KEY, j JSON, b JSONB)")
    for i, doc in enumerate(DOCS):
        d.execute(f"INSERT INTO docs VALUES ({i}, '{doc}', '{doc}')")
    yield d
    d.close()


def outcome(d, sql):
    try:
        return ("rows", [tuple(str(v) for v in row) for row in d.query(sql).rows])
    except dz.VantrelError as e:
        return ("error", str(e))


def test_subscripts_beyond_the_integer_range_fail_on_stored_jsonb(docs):
    for sql in ("SELECT jsonb_path_query_array(b, '$[3000000000]') FROM docs WHERE id = 0",
                "SELECT b @? '$[3000000000]' FROM docs WHERE id = 0",
                "SELECT jsonb_path_exists(b, '$.a[2147483648]') FROM docs WHERE id = 1",
                "SELECT jsonb_path_query_first(b, '$.b.c[3000000000]') FROM docs WHERE id = 1"):
        with pytest.raises(dz.VantrelError, match=OUT_OF_RANGE):
            docs.query(sql)
    # The last index in range is an index past the end: nothing, no error.
    assert docs.query("SELECT jsonb_path_query_array(b, '$[2147483647]') FROM docs WHERE id = 0").rows == [([],)]


def test_random_paths_agree_between_stored_jsonb_and_json_text(docs):
    seed = random.randrange(2**32)
    rng = random.Random(seed)
    for _ in range(150):
        path = rng.choice(["", "", "strict ", "lax "]) + "$" + "".join(
            rng.choice(STEPS) for _ in range(rng.randint(1, 3)))
        call = rng.choice(CALLS)
        for i, doc in enumerate(DOCS):
            on_text = outcome(docs, f"SELECT {call.format(c='j', p=path)} FROM docs WHERE id = {i}")
            on_bytes = outcome(docs, f"SELECT {call.format(c='b', p=path)} FROM docs WHERE id = {i}")
            assert on_bytes == on_text, (seed, doc, call.format(c="b", p=path))
