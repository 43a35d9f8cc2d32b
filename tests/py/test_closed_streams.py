"""Commands started with a standard stream closed, as cron jobs and daemons
are (`>&-`, `2>&-`, `<&-`): a file opened then would take the stream's
descriptor, so a query's output would overwrite the database's header and
a closed input would read the database (or a pipe) as commands. Each case
runs in a child whose stream is really closed; the database must open
afterwards and hold its rows."""

import os
import subprocess
import sys

import pytest

import dadidazod as dz

from conftest import FAST, K
from shell_helpers import SHELL

MCP = [sys.executable, "-c", "import sys, dadidazod; sys.exit(dadidazod.mcp_main(sys.argv[1:]))"]


def env_with_key():
    env = dict(os.environ)
    env["VANTREL_KEY"] = K
    return env


def run_without(fds, command, stdin=b"", **kw):
    """Runs `command` with the descriptors in `fds` closed in the child."""
    def close_streams():
        for fd in fds:
            os.close(fd)
    return subprocess.run(command, input=stdin, capture_output=True, preexec_fn=close_streams, timeout=60, **kw)


def rows(path):
    d = dz.connect(path, key=K, create=False)
    try:
        return d.query("SELECT x FROM t ORDER BY x").rows
    finally:
        d.close()


@pytest.fixture
def dbp(tmp_path):
    path = str(tmp_path / "c.db")
    d = dz.connect(path, key=K, options=FAST, create=True)
    d.execute("CREATE TABLE t (x INTEGER)")
    d.execute("INSERT INTO t VALUES (1)")
    d.close()
    return path


SHELL_CASES = [
    # closed descriptors, SQL argument (None: piped input), exit status, rows afterwards
    ("stdout, a query's output", [1], "SELECT x FROM t", 0, [(1,)]),
    ("stdout, a write", [1], "INSERT INTO t VALUES (2)", 0, [(1,), (2,)]),
    ("stderr, an error message", [2], "SELECT nope FROM t", 1, [(1,)]),
    ("stdin, piped input ends at once", [0], None, 0, [(1,)]),
    ("all three", [0, 1, 2], "INSERT INTO t VALUES (3)", 0, [(1,), (3,)]),
]


@pytest.mark.parametrize("closed, sql, status, after", [c[1:] for c in SHELL_CASES], ids=[c[0] for c in SHELL_CASES])
def test_shell_with_a_closed_stream_keeps_the_database(dbp, closed, sql, status, after):
    before = os.path.getsize(dbp)
    command = SHELL + ["--mode", "csv", dbp] + ([sql] if sql is not None else [])
    r = run_without(closed, command, stdin=b".tables\nINSERT INTO t VALUES (9);\n", env=env_with_key())
    assert r.returncode == status, r.stderr
    # Nothing of the run reached the pipes the closed streams stood for.
    if 1 in closed:
        assert r.stdout == b""
    if 2 in closed:
        assert r.stderr == b""
    assert rows(dbp) == after
    assert os.path.getsize(dbp) >= before


@pytest.mark.parametrize("closed", [[0], [0, 1], [0, 1, 2]], ids=["stdin", "stdin and stdout", "all three"])
def test_mcp_server_with_stdin_closed_ends(tmp_path, closed):
    db = str(tmp_path / "m.db")
    for _ in range(2):  # creating the database, then opening it
        r = run_without(closed, MCP + ["--db", db, "--embedder", "mock"], env=env_with_key())
        assert r.returncode == 0, r.stderr
        assert r.stdout == b""
    d = dz.connect(db, key=K, create=False)
    try:
        assert d.verify_audit_log()["entries_verified"] > 0
    finally:
        d.close()


CHILD = """
import os, sys
import dadidazod as dz

path, report = sys.argv[1], sys.argv[2]

def taken():
    out = []
    for fd in (0, 1, 2):
        try:
            os.fstat(fd)
            out.append(fd)
        except OSError:
            pass
    return out

seen = []
d = dz.connect(path, key="k", options=dz.DatabaseOptions(argon2_profile="iot"), create=True, region_keys=True)
d.execute("CREATE TABLE t (x INTEGER)")
d.execute("INSERT INTO t VALUES (1)")
seen += taken()
d.backup(path + ".copy")
d.export_key_backup("k", "backup pass", path + ".escrow")
seen += taken()
d.close()
d = dz.connect(path, key="k", create=False)
d.execute("INSERT INTO t VALUES (2)")
seen += taken()
d.close()
with open(report, "w") as f:
    f.write(repr(seen))
"""


def test_library_opens_never_take_a_closed_streams_place(tmp_path):
    # No entry point fills the streams here: the library's own opens must
    # keep off them.
    db = str(tmp_path / "lib.db")
    report = str(tmp_path / "report")
    r = run_without([0, 1, 2], [sys.executable, "-c", CHILD, db, report])
    assert r.returncode == 0
    assert open(report).read() == "[]"
    for path in (db, db + ".copy"):
        d = dz.connect(path, key="k", create=False)
        try:
            assert d.query("SELECT count(*) FROM t").rows == [(2,) if path == db else (1,)]
        finally:
            d.close()
