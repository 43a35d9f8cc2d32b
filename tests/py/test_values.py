"""SQL values and statement parameters across the boundary."""

import datetime as dt
import decimal
import subprocess
import sys

import numpy as np
import pytest

from dadidazod import _core as m

UNSUPPORTED = "unsupported SQL parameter type (use None/bool/int/float/str/bytes/datetime/date/time/list/dict)"


class Indexable:
    def __index__(self):
        return 42


@pytest.mark.parametrize(
    "param,kind,back",
    [
        (None, "NULL", None),
        (True, "BOOLEAN", True),
        (1, "INTEGER", 1),
        (1.0, "REAL", 1.0),
        (np.bool_(True), "BOOLEAN", True),
        (np.int64(5), "INTEGER", 5),
        (np.float64(2.5), "REAL", 2.5),
        (-(2**63), "INTEGER", -(2**63)),
        (Indexable(), "INTEGER", 42),
        (decimal.Decimal("1.5"), "REAL", 1.5),
        ("héllo", "TEXT", "héllo"),
        (b"\x00\x01", "BLOB", b"\x00\x01"),
        ([1, "a", [2.5, None]], "ARRAY", [1, "a", [2.5, None]]),
        ({"b": 1, "a": [1, 2]}, "JSON", {"a": [1, 2], "b": 1}),
        (dt.date(2024, 2, 29), "DATE", dt.date(2024, 2, 29)),
        (dt.time(13, 5, 9, 500, tzinfo=dt.timezone(dt.timedelta(hours=3))), "TIME", dt.time(13, 5, 9, 500)),
        (dt.datetime(2024, 5, 1, 12, 0), "TIMESTAMP", dt.datetime(2024, 5, 1, 12, 0)),
        (dt.datetime(2024, 5, 1, 12, 0, tzinfo=dt.timezone(dt.timedelta(hours=2))), "TIMESTAMP",
         dt.datetime(2024, 5, 1, 10, 0)),
        (dt.datetime(1, 1, 1), "TIMESTAMP", dt.datetime(1, 1, 1)),
        (np.array([1.5, -2.0], dtype=np.float32), "VECTOR", [1.5, -2.0]),
        (np.arange(4, dtype=np.float32)[::4], "VECTOR", [0.0]),
    ],
)
def test_parameters_round_trip(hooks, param, kind, back):
    got_kind, got = hooks.value_roundtrip(param)
    assert got_kind.upper() == kind
    assert got == back and type(got) is type(back)
    if isinstance(got, dict):
        assert list(got) == sorted(got)


@pytest.mark.parametrize(
    "param,cls,message",
    [
        (2**63, OverflowError, "integer parameter out of range for a 64-bit INTEGER column"),
        ((1, 2), ValueError, UNSUPPORTED),
        ([1, (2,)], ValueError, UNSUPPORTED),
        ({1, 2}, ValueError, UNSUPPORTED),
        (bytearray(b"x"), ValueError, UNSUPPORTED),
        (dt.timedelta(1), ValueError, UNSUPPORTED),
        (np.array([1, np.inf], dtype=np.float32), ValueError, "vector parameter contains non-finite values (NaN or inf)"),
        (np.arange(4, dtype=np.float32)[::2], ValueError, "vector parameter must be C-contiguous"),
        ({"a": float("nan")}, m.DataError, "expected value at line 1 column 7"),
    ],
)
def test_parameter_refusals(hooks, param, cls, message):
    with pytest.raises(cls) as info:
        hooks.value_roundtrip(param)
    assert str(info.value) == message
    assert type(info.value) is cls


def test_plain_parameters_leave_numpy_unimported():
    # NumPy is looked for only behind the plain kinds: a process that never
    # used it does not pay its import (nor start its BLAS threads).
    script = ("import sys, dadidazod as dz\n"
              "d = dz.connect(None, key='k')\n"
              "rows = d.query('SELECT $1, $2, $3, $4, $5, $6', [1, 2.5, 'x', b'y', None, True]).rows\n"
              "assert rows == [(1, 2.5, 'x', b'y', None, True)], rows\n"
              "print('numpy' in sys.modules)\n")
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "False"


def test_a_parameter_list_is_read_as_it_was_passed():
    # A list of plain values is read where it lies; one whose conversion
    # runs Python code that changes the list is read from a copy taken
    # first, so the statement sees every value as passed either way.
    import dadidazod as dz

    d = dz.connect(None, key="k")
    sql = "SELECT $1, $2, $3, $4"
    params = [1, 2.5, "x", None]

    class Shrinks:
        def __index__(self):
            params.clear()
            params.extend(["gone"] * 9)
            return 7

    try:
        assert d.query(sql, [1, 2.5, "x", b"y"]).rows == [(1, 2.5, "x", b"y")]
        params[1] = Shrinks()
        assert d.query(sql, params).rows == [(1, 7, "x", None)]
        assert params == ["gone"] * 9
        with pytest.raises(UnicodeEncodeError):
            d.query(sql, [1, True, "\ud800", None])
        with pytest.raises(OverflowError, match="integer parameter out of range"):
            d.query(sql, [None, 2**64, "x", False])
    finally:
        d.close()


def test_float64_array_is_not_a_vector(hooks):
    with pytest.raises(ValueError, match="unsupported SQL parameter type"):
        hooks.value_roundtrip(np.arange(3, dtype=np.float64))


def test_bad_utcoffset(hooks):
    class Weird(dt.tzinfo):
        def utcoffset(self, _):
            return 5

    with pytest.raises(TypeError):
        # the datetime module itself refuses a non-timedelta offset
        hooks.value_roundtrip(dt.datetime(2024, 1, 1, tzinfo=Weird()))


@pytest.mark.parametrize(
    "kind,payload,back",
    [
        ("time", 86400000000, "24:00:00"),
        ("time", 47109000500, dt.time(13, 5, 9, 500)),
        ("date", 2**31 - 1, "infinity"),
        ("date", -(2**31), "-infinity"),
        ("date", -1, dt.date(1969, 12, 31)),
        ("timestamp", 253402300800000000, "10000-01-01 00:00:00"),
        ("timestamp", -1, dt.datetime(1969, 12, 31, 23, 59, 59, 999999)),
        ("timestamp", 2**63 - 1, "infinity"),
        ("interval", (1, -2, 3), {"months": 1, "days": -2, "micros": 3}),
        ("json", '{"b":1,"a":2}', {"a": 2, "b": 1}),
        ("json", "not json", "not json"),
        ("jsonb", b"\x51", b"\x51"),
        ("tsvector", b"\x01\x02", b"\x01\x02"),
    ],
)
def test_reading_values(hooks, kind, payload, back):
    got = hooks.read_value(kind, payload)
    assert got == back and type(got) is type(back)
    if isinstance(got, dict):
        assert list(got) == list(back)
