"""Deeply nested statements from Python threads: a thread with the default
stack answers a thousand levels; one with a small stack gets the answer or
the nesting error, never a crash."""
import re
import threading

import pytest

import dadidazod as dz

from conftest import FAST, K

NESTING_ERRORS = ("parse error: sql parser error: recursion limit exceeded",
                  "unsupported: statement nested too deeply for the stack")


def scalar_subqueries(n):
    return "SELECT " + "(SELECT " * n + "max(a) FROM t" + ")" * n


def and_or_groups(n):
    return "SELECT a FROM t WHERE " + "".join("(b >= 0 AND " if i % 2 else "(b = -1 OR " for i in range(n)) \
        + "a = 1" + ")" * n


def parentheses(n):
    return "SELECT " + "(" * n + "a" + ")" * n + " FROM t ORDER BY a DESC LIMIT 1"


def derived_tables(n):
    return "SELECT a FROM " + "(SELECT a FROM " * n + "t" + " AS s)" * n + " AS s ORDER BY a"


FORMS = [(scalar_subqueries, [(2,)]), (and_or_groups, [(1,)]), (parentheses, [(2,)]), (derived_tables, [(1,), (2,)])]


def query_on_own_database(sql):
    # A handle serves the thread that opened it: each thread opens its own.
    db = dz.connect(None, key=K, options=FAST)
    try:
        db.execute("CREATE TABLE t (a INTEGER PRIMARY KEY, b INTEGER)")
        db.execute("INSERT INTO t VALUES (1, 2), (2, 3)")
        rows = {"rows": db.query(sql).rows} if sql else {}
        # The handle stays usable after a refusal.
        assert db.query("SELECT count(*) FROM t").rows == [(2,)]
        return rows
    finally:
        db.close()


def on_thread(fn, stack_size=0):
    out = {}

    def body():
        try:
            out.update(fn())
        except dz.VantrelError as e:
            out["error"] = str(e)

    old = threading.stack_size(stack_size)
    try:
        th = threading.Thread(target=body)
        th.start()
    finally:
        threading.stack_size(old)
    th.join()
    return out


@pytest.mark.parametrize("form,rows", FORMS)
def test_a_thousand_levels_on_a_default_thread(form, rows):
    assert on_thread(lambda: query_on_own_database(form(1000))) == {"rows": rows}
    assert on_thread(lambda: query_on_own_database(form(5000))) == {"error": NESTING_ERRORS[0]}


@pytest.mark.parametrize("form,rows", FORMS)
def test_small_thread_stacks_answer_or_refuse(form, rows):
    for stack in (256 << 10, 1 << 20):
        for depth in (10, 1000, 3000):
            got = on_thread(lambda: query_on_own_database(form(depth)), stack)
            assert got == {"rows": rows} or got.get("error") in NESTING_ERRORS, (stack, depth, got)


def test_nested_derived_tables_merge_into_one_read():
    """However deep the nest, a derived table that only reads the one inside
    merges into the level around it: one scan of t, its two rows read once."""
    def plans():
        db = dz.connect(None, key=K, options=FAST)
        db.execute("CREATE TABLE t (a INTEGER PRIMARY KEY, b INTEGER)")
        db.execute("INSERT INTO t VALUES (1, 2), (2, 3)")
        out = {}
        for depth in (1, 33, 200, 1000):
            sql = derived_tables(depth)
            out[depth] = ([r[0] for r in db.execute("EXPLAIN " + sql).rows],
                          [re.sub(r"actual time=[0-9.]+ms ", "", r[0]) for r in db.execute("EXPLAIN ANALYZE " + sql).rows])
        db.close()
        return {"plans": out}

    got = on_thread(plans)["plans"]
    for depth, (plan, analyzed) in got.items():
        assert plan == ["SCAN TABLE t AS s rows=2", "KEY ORDER"], depth
        assert analyzed == ["SCAN TABLE t AS s rows=2 (scanned=2 emitted=2)", "KEY ORDER"], depth
