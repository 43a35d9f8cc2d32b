"""Conversions between Python objects and engine values (JSON, extractors)."""

import numpy as np
import pytest

from dadidazod import _core as m


@pytest.mark.parametrize(
    "obj,text,back",
    [
        (None, "null", None),
        (0.1, "0.1", 0.1),
        ((1, "a"), '[1,"a"]', [1, "a"]),
        ({1: "x"}, '{"1":"x"}', {"1": "x"}),
        ({"b": 1, "a": [2]}, '{"a":[2],"b":1}', {"a": [2], "b": 1}),
        ("é\u2603", '"é\u2603"', "é\u2603"),
    ],
)
def test_json_round_trip(hooks, obj, text, back):
    stored, got = hooks.json_roundtrip(obj)
    assert stored == text
    assert got == back
    if isinstance(got, dict):
        assert list(got) == sorted(got)


def test_json_numbers_keep_their_meaning(hooks):
    assert hooks.json_from_text("12345678901234567890123") == 12345678901234567890123
    assert hooks.json_from_text("1.50") == 1.5
    assert list(hooks.json_from_text('{"b":1,"a":2}')) == ["a", "b"]


@pytest.mark.parametrize(
    "obj,message",
    [
        (float("nan"), "expected value at line 1 column 1"),
        ({"a": float("nan")}, "expected value at line 1 column 7"),
    ],
)
def test_json_refuses_non_json_floats_as_data_error(hooks, obj, message):
    with pytest.raises(m.DataError) as info:
        hooks.json_roundtrip(obj)
    assert str(info.value) == message


def test_json_dumps_errors_pass_through(hooks):
    with pytest.raises(TypeError):
        hooks.json_roundtrip({1, 2})


OVERFLOW = "out of range integral type conversion attempted"


@pytest.mark.parametrize(
    "kind,obj,result,error",
    [
        ("u32", 4294967295, 4294967295, None),
        ("u32", 4294967296, None, (OverflowError, OVERFLOW)),
        ("u32", -1, None, (OverflowError, OVERFLOW)),
        ("u32", 2**80, None, (OverflowError, OVERFLOW)),
        ("u32", True, 1, None),
        ("i64", 2**63, None, (OverflowError, None)),
        ("i64", 1.5, None, (TypeError, None)),
        ("u64", 2**64 - 1, 2**64 - 1, None),
        ("u64", -1, None, (OverflowError, None)),
        ("f64", 3, 3.0, None),
        ("f64", "x", None, (TypeError, None)),
        ("bool", np.bool_(True), True, None),
        ("bool", 1, None, (TypeError, None)),
        ("string", "abc", "abc", None),
        ("string", b"abc", None, (TypeError, None)),
        ("string_vec", ("a", "b"), ["a", "b"], None),
        ("string_vec", "abc", None, (TypeError, None)),
        ("string_vec", ["a", 1], None, (TypeError, None)),
        ("string_vec", 5, None, (TypeError, None)),
        ("f32_vec", np.arange(3, dtype=np.float64), [0.0, 1.0, 2.0], None),
        ("f32_vec", [1.0, float("inf")], None,
         (ValueError, "vector parameter contains non-finite values (NaN or inf)")),
        ("f32_vec", [], [], None),
        ("usage", {"input_tokens": 3}, None, None),
        ("usage", {"input_tokens": 3, "output_tokens": 4, "cost_usd": -1.0}, (3, 4, None), None),
        ("usage", {"input_tokens": 3, "output_tokens": 4, "cost_usd": -0.0}, (3, 4, -0.0), None),
        ("usage", {"input_tokens": 3, "output_tokens": 4, "cost_usd": "x"}, (3, 4, None), None),
        ("usage", {"input_tokens": True, "output_tokens": 4}, None, None),
        ("usage", [1, 2], None, None),
    ],
)
def test_extractors(hooks, kind, obj, result, error):
    if error is None:
        assert hooks.take(kind, obj) == result
        return
    cls, message = error
    with pytest.raises(cls) as info:
        hooks.take(kind, obj)
    if message is not None:
        assert str(info.value) == message
