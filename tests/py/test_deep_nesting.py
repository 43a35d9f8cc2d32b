"""Deeply nested statements from Python threads: a thread with the default
stack answers a thousand levels; one with a small stack gets the answer or
the nesting error, never a crash."""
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


FORMS = [(scalar_subqueries, [(2,)]), (and_or_groups, [(1,)]), (parentheses, [(2,)])]


@pytest.fixture
def t(p):
    with dz.connect(p, key=K, options=FAST) as db:
        db.execute("CREATE TABLE t (a INTEGER PRIMARY KEY, b INTEGER)")
        db.execute("INSERT INTO t VALUES (1, 2), (2, 3)")
        yield db


def on_thread(fn, stack_size=0):
    out = {}

    def body():
        try:
            out["rows"] = fn()
        except dz.Error as e:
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
def test_a_thousand_levels_on_a_default_thread(t, form, rows):
    assert on_thread(lambda: t.query(form(1000)).rows) == {"rows": rows}
    assert on_thread(lambda: t.query(form(5000)).rows) == {"error": NESTING_ERRORS[0]}


@pytest.mark.parametrize("form,rows", FORMS)
def test_small_thread_stacks_answer_or_refuse(t, form, rows):
    for stack in (256 << 10, 1 << 20):
        for depth in (10, 1000, 3000):
            got = on_thread(lambda: t.query(form(depth)).rows, stack)
            assert got == {"rows": rows} or got.get("error") in NESTING_ERRORS, (stack, depth, got)
            assert t.query("SELECT count(*) FROM t").rows == [(2,)]
