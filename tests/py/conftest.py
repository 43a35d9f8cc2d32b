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
