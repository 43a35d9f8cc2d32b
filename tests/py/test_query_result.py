"""QueryResult: columns, rows as tuples, rows as dicts, length and repr."""

import datetime

import pytest

import dadidazod as dz


def test_class_cannot_be_made_from_python():
    assert dz.QueryResult.__doc__ == "Column names + rows from a query."
    with pytest.raises(TypeError):
        dz.QueryResult()


def test_empty_result(hooks):
    r = hooks.query_result(["a", "b"], [])
    assert r.columns == ["a", "b"]
    assert r.rows == [] and r.to_dicts() == [] and len(r) == 0
    assert not r
    assert repr(r) == 'QueryResult(columns=["a", "b"], rows=0)'


def test_duplicate_and_quoted_names(hooks):
    r = hooks.query_result(["a", "a", 'q"\\'], [[1, 2, 3]])
    assert r.rows == [(1, 2, 3)]
    assert r.to_dicts() == [{"a": 2, 'q"\\': 3}]
    assert repr(r) == 'QueryResult(columns=["a", "a", "q\\"\\\\"], rows=1)'


@pytest.mark.parametrize("name,shown", [
    ("tab\there", "tab\\there"),
    ("cr\r lf\n nul\0", "cr\\r lf\\n nul\\0"),
    ("bell\x07", "bell\\u{7}"),
    ("zero\u200bwidth", "zero\\u{200b}width"),
    ("héllo wörld", "héllo wörld"),
    ("it's", "it's"),
])
def test_repr_escapes_names_as_double_quoted_literals(hooks, name, shown):
    assert repr(hooks.query_result([name], [[None]])) == f'QueryResult(columns=["{shown}"], rows=1)'


def test_reads_build_new_objects_every_time(hooks):
    when = datetime.date(2024, 2, 29)
    r = hooks.query_result(["i", "s", "d", "n"], [[1, "x", when, None], [2, "y", when, None]])
    first, second = r.rows, r.rows
    assert first == second and first is not second and first[0] is not second[0]
    first.append("mutated")
    assert len(r.rows) == 2 and len(r) == 2
    assert r.to_dicts() == [{"i": 1, "s": "x", "d": when, "n": None}, {"i": 2, "s": "y", "d": when, "n": None}]
    cols = r.columns
    cols.clear()
    assert r.columns == ["i", "s", "d", "n"]


def test_neither_iterable_nor_indexable(hooks):
    r = hooks.query_result(["a"], [[1]])
    with pytest.raises(TypeError):
        iter(r)
    with pytest.raises(TypeError):
        r[0]


def test_rows_shorter_or_longer_than_the_columns(hooks):
    r = hooks.query_result(["a", "b"], [[1], [1, 2, 3]])
    assert r.rows == [(1,), (1, 2, 3)]
    assert r.to_dicts() == [{"a": 1}, {"a": 1, "b": 2}]
