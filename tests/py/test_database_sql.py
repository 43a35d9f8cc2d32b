"""Database statements on the SQL connection: execute, query, scripts,
transactions shared between Database objects, cancellation, and what the
file's pages protect."""

import datetime
import os
import shutil
import threading

import numpy as np
import pytest

import dadidazod as dz

from conftest import FAST, K

ALL_TYPES = ("CREATE TABLE t (id INTEGER PRIMARY KEY, f BOOLEAN, r REAL, s TEXT, x BLOB, ts TIMESTAMP, d DATE, "
             "tm TIME, j JSON, v VECTOR(3))")
PLUS2 = datetime.timezone(datetime.timedelta(hours=2))
ROW_IN = [1, True, 2.5, "héllo", b"\0\xff", datetime.datetime(2024, 5, 1, 12, 0, tzinfo=PLUS2),
          datetime.date(2024, 2, 29), datetime.time(23, 59, 59, 999999), {"b": [1, 2.5, None], "a": "x"},
          np.float32([1, 2, 3])]
ROW_OUT = (1, True, 2.5, "héllo", b"\0\xff", datetime.datetime(2024, 5, 1, 10, 0), datetime.date(2024, 2, 29),
           datetime.time(23, 59, 59, 999999), {"a": "x", "b": [1, 2.5, None]}, [1.0, 2.0, 3.0])


@pytest.fixture(scope="module")
def executors():
    """Skips a test whose statements need the DDL, INSERT and SELECT
    executors while the engine refuses them as not available."""
    d = dz.connect(None, key=K, options=FAST)
    try:
        d.execute("CREATE TABLE probe (id INTEGER PRIMARY KEY)")
        d.execute("INSERT INTO probe VALUES (1)")
        d.query("SELECT id FROM probe")
    except dz.NotSupportedError as e:
        if str(e).endswith(" is not available"):
            pytest.skip(f"SQL executors not built yet ({e})")
        raise
    finally:
        d.close()


def fill(d):
    assert d.execute(ALL_TYPES) is None
    assert d.execute("INSERT INTO t VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)", ROW_IN) == 1
    assert d.execute("INSERT INTO t (id) VALUES ($1)", [np.int64(2)]) == 1


def test_every_type_round_trips_and_survives_a_reopen(executors, p):
    d = dz.connect(p, key=K, options=FAST)
    fill(d)
    expected = [ROW_OUT, (2,) + (None,) * 9]
    r = d.execute("SELECT * FROM t ORDER BY id")
    assert r.columns == ["id", "f", "r", "s", "x", "ts", "d", "tm", "j", "v"]
    assert r.rows == expected
    assert d.tables() == ["t"]
    d.close()
    d = dz.connect(p, key=K)
    assert d.query("SELECT * FROM t ORDER BY id").rows == expected
    d.close()
    with pytest.raises(dz.EncryptionError, match=r"^incorrect passphrase or wrong key file$"):
        dz.connect(p, key="nope")


def test_tampered_frames_are_caught(executors, p, tmp_path):
    d = dz.connect(p, key=K, options=FAST)
    fill(d)
    c = str(tmp_path / "compact.db")
    d.compact(c)
    d.close()
    d = dz.connect(c, key=K)
    frames = d.stats()["high_water_mark"]
    d.close()
    failed_at_select = 0
    for i in range(frames):
        copy = str(tmp_path / f"tampered{i}.db")
        shutil.copyfile(c, copy)
        shutil.copyfile(c + ".vantrel-keys", copy + ".vantrel-keys")
        with open(copy, "r+b") as f:
            f.seek(512 + 8208 * i + 4000)
            byte = f.read(1)
            f.seek(512 + 8208 * i + 4000)
            f.write(bytes([byte[0] ^ 0x01]))
        try:
            t = dz.connect(copy, key=K)
            try:
                t.execute("SELECT * FROM t")
            except dz.IntegrityError as e:
                # A storage error carried by an SQL error keeps the SQL layer's prefix.
                assert str(e).startswith("storage error: page page:") and str(e).endswith(
                    " failed MAC verification: data has been tampered with")
                failed_at_select += 1
            else:
                report = t.integrity_check()
                assert "page_tampered" in [e["kind"] for e in report["errors"]], i
            t.close()
        except dz.IntegrityError as e:
            assert str(e).endswith(" failed MAC verification: data has been tampered with")
    assert failed_at_select >= 1


REFUSED = "unsupported: bounded queries accept read-only SELECT statements only"
NOT_SELECTS = ["INSERT INTO w VALUES (1)", "WITH x AS (INSERT INTO w VALUES (2) RETURNING id) SELECT * FROM x",
               "EXPLAIN SELECT 1"]


def test_parameters_and_refused_queries(db):
    with pytest.raises(dz.ProgrammingError, match=r"^parameter count mismatch: expected 1, got 0$"):
        db.execute("SELECT $1", [])
    with pytest.raises(TypeError) as info:
        db.execute("SELECT $1", "x")
    assert info.value.__notes__ == ["while processing 'params'"]
    with pytest.raises(ValueError, match="^unsupported SQL parameter type") as info:
        db.query("SELECT $1", [object()])
    assert info.value.__notes__ == ["while processing 'params'"]
    for sql in NOT_SELECTS:
        with pytest.raises(dz.NotSupportedError) as info:
            db.query(sql)
        assert str(info.value) == REFUSED
    assert db.execute("BEGIN") is None
    for sql in NOT_SELECTS:
        with pytest.raises(dz.NotSupportedError, match="bounded queries"):
            db.query(sql, [])
    assert db.execute("ROLLBACK") is None


def test_bounded_queries_run_nothing_else(executors, db):
    db.execute("CREATE TABLE w (id INTEGER PRIMARY KEY)")
    for sql in NOT_SELECTS:
        with pytest.raises(dz.NotSupportedError):
            db.query(sql)
    assert db.query("SELECT count(*) FROM w").rows == [(0,)]
    r = db.query('SELECT 1 AS a, 2 AS a, 3 AS "q""\\"')
    assert r.rows == [(1, 2, 3)]
    assert r.to_dicts() == [{"a": 2, 'q"\\': 3}]
    assert repr(r) == 'QueryResult(columns=["a", "a", "q\\"\\\\"], rows=1)'


def test_query_inside_begin_sees_its_own_rows(executors, db):
    db.execute("CREATE TABLE w (id INTEGER PRIMARY KEY)")
    db.execute("BEGIN")
    db.execute("INSERT INTO w VALUES ($1)", [7])
    assert db.query("SELECT id FROM w").rows == [(7,)]
    db.execute("ROLLBACK")
    assert db.query("SELECT id FROM w", []).rows == []


def test_scripts_stop_at_the_first_failure(executors, db):
    assert db.execute_script("CREATE TABLE s (id INTEGER PRIMARY KEY); INSERT INTO s VALUES (1); "
                             "SELECT id FROM s")[:2] == [None, 1]
    with pytest.raises(dz.ProgrammingError):
        db.execute_script("INSERT INTO s VALUES (2); INSERT INTO missing VALUES (1); INSERT INTO s VALUES (3)")
    assert db.query("SELECT id FROM s ORDER BY id").rows == [(1,), (2,)]
    with pytest.raises(dz.ProgrammingError):
        db.execute_script("INSERT INTO s VALUES (4); SELEC 1")
    assert db.query("SELECT count(*) FROM s").rows == [(2,)]


def test_two_connects_share_one_connection(p):
    a = dz.connect(p, key=K, options=FAST)
    b = dz.connect(p, key=K)
    assert a.in_transaction() is False and b.in_transaction() is False
    assert a.execute("BEGIN") is None
    assert b.in_transaction() is True
    for copy in (b.backup, b.compact):
        with pytest.raises(dz.ProgrammingError, match=r"^\w+ refuses while a read-write transaction is open"):
            copy(p + ".copy")
    assert not os.path.exists(p + ".copy")
    assert b.execute("COMMIT") is None
    assert a.in_transaction() is False
    a.execute("BEGIN")
    b.close()  # a still holds the connection, and its transaction
    assert a.in_transaction() is True
    a.close()
    # The last close dropped the connection: a new one starts clean.
    c = dz.connect(p, key=K)
    assert c.in_transaction() is False
    c.close()


def test_tables_and_a_transaction_across_objects(executors, p):
    a = dz.connect(p, key=K, options=FAST)
    b = dz.connect(p, key=K)
    a.execute("BEGIN")
    a.execute("CREATE TABLE u (id INTEGER PRIMARY KEY)")
    b.execute("INSERT INTO u VALUES (1)")
    b.execute("COMMIT")
    assert a.query("SELECT id FROM u").rows == [(1,)]
    a.close()
    assert b.tables() == ["u"]
    b.close()


def test_tables_follow_the_committed_catalog(executors, p):
    a = dz.connect(p, key=K, options=FAST)
    assert a.tables() == []
    # The memory engine writes the catalog through its own connection.
    a.memory().create_region("r", dz.MockEmbedder(8))
    assert "memory_regions" in a.tables()
    # Inside an explicit transaction the transaction's own catalog answers.
    a.execute("BEGIN")
    a.execute("CREATE TABLE v (id INTEGER PRIMARY KEY)")
    assert "v" in a.tables()
    a.execute("ROLLBACK")
    assert "v" not in a.tables()
    a.close()


def test_cancel_through_another_database_object(executors, p):
    a = dz.connect(p, key=K, options=FAST)
    b = dz.connect(p, key=K)
    a.execute("CREATE TABLE t (id INTEGER PRIMARY KEY)")
    a.execute_script("; ".join(f"INSERT INTO t VALUES ({i})" for i in range(1000)))
    before = a.verify_audit_log()["entries_verified"]
    token = dz.CancelToken()
    a.set_cancel(token)
    timer = threading.Timer(0.2, token.cancel)
    timer.start()
    try:
        with pytest.raises(dz.OperationalError, match=r"^storage error: the operation was cancelled$"):
            b.query("SELECT count(*) FROM t a, t b, t c")
    finally:
        timer.join()
    with pytest.raises(dz.OperationalError, match=r"^the operation was cancelled$"):
        b.integrity_check()
    assert a.verify_audit_log()["entries_verified"] == before
    a.set_cancel()
    assert b.query("SELECT count(*) FROM t").rows == [(1000,)]
    a.close()
    b.close()


def test_closed_statements_are_refused(db):
    db.close()
    for call in (db.tables, db.in_transaction, lambda: db.execute("SELECT 1"), lambda: db.query("SELECT 1"),
                 lambda: db.execute_script("SELECT 1")):
        with pytest.raises(dz.ProgrammingError, match=r"^operation on a closed Database$"):
            call()
    with pytest.raises(TypeError) as info:
        db.execute(1)
    assert info.value.__notes__ == ["while processing 'sql'"]


def test_statement_text_arguments(db):
    # The text is read in place from the str: any str (a subclass, text
    # beyond ASCII) runs; anything else, or a str with no UTF-8 form, is
    # refused before the statement runs.
    class Sql(str):
        pass

    db.execute(Sql("CREATE TABLE words (id INTEGER PRIMARY KEY, w TEXT)"))
    db.execute("INSERT INTO words VALUES ($1, 'ünïcödé ✓')", [1])
    assert db.query(Sql("SELECT w, 'ß' FROM words WHERE id = $1"), [1]).rows == [("ünïcödé ✓", "ß")]
    for call in (db.execute, db.query):
        for sql, exc, text in [(b"SELECT 1", TypeError, "'bytes' object cannot be converted to a str"),
                               (None, TypeError, "'NoneType' object cannot be converted to a str"),
                               ("SELECT '\ud800'", UnicodeEncodeError, None)]:
            with pytest.raises(exc) as info:
                call(sql)
            if text is not None:
                assert str(info.value) == text
            assert info.value.__notes__ == ["while processing 'sql'"]
    assert db.query("SELECT count(*) FROM words").rows == [(1,)]
