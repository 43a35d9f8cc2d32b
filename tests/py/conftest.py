import glob
import importlib
import os
import sys

import pytest

import dadidazod as dz

# A database file for the Database tests: the cheap KDF profile keeps them quick.
FAST = dz.DatabaseOptions(argon2_profile="iot")
K = "correct horse"

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


@pytest.fixture(scope="session")
def hooks():
    """The test-hooks extension from the build tree (never installed)."""
    where = os.environ.get("DADIDAZOD_HOOKS_DIR")
    if where is None:
        dirs = glob.glob(os.path.join(ROOT, "build", "py_hooks")) + glob.glob(
            os.path.join(ROOT, "build", "*", "py_hooks"))
        if not dirs:
            pytest.skip("test hooks not built (build with DADIDAZOD_TESTS=ON)")
        where = max(dirs, key=os.path.getmtime)
    sys.path.insert(0, where)
    try:
        return importlib.import_module("_testhooks")
    finally:
        sys.path.pop(0)


@pytest.fixture
def p(tmp_path):
    return str(tmp_path / "notes.db")


@pytest.fixture
def db(p):
    d = dz.connect(p, key=K, options=FAST)
    yield d
    d.close()


@pytest.fixture(scope="session")
def pg_server():
    """One PostgreSQL server for the session; the tests that need it skip without it."""
    from pg_server import PostgresServer
    server = PostgresServer()
    why = server.start()
    try:
        if why is not None:
            pytest.skip(why)
        yield server
    finally:
        server.stop()


@pytest.fixture
def pg(pg_server, request):
    """An autocommit psycopg connection to a fresh database of its own."""
    psycopg = pytest.importorskip("psycopg")
    name = "t_" + "".join(c if c.isalnum() else "_" for c in request.node.name.lower())[:50]
    with psycopg.connect(pg_server.dsn(), autocommit=True) as admin:
        admin.execute(f'DROP DATABASE IF EXISTS "{name}"')
        admin.execute(f'CREATE DATABASE "{name}"')
    conn = psycopg.connect(pg_server.dsn(name), autocommit=True)
    try:
        yield conn
    finally:
        conn.close()
        with psycopg.connect(pg_server.dsn(), autocommit=True) as admin:
            admin.execute(f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)')
