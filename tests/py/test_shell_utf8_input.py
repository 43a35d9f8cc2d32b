"""Shell input that is not UTF-8: piped lines, the SQL argument, --cmd, the
init script and `.read` refuse it with the line it is on, and nothing of it
reaches the database."""

import os
import subprocess
import sys

import pytest

import dadidazod as dz

from conftest import FAST, K

pexpect = pytest.importorskip("pexpect")

from shell_helpers import SHELL  # noqa: E402  (it needs pexpect)


def sh(*args, stdin=b""):
    """Runs the shell with byte arguments and input; output decoded as UTF-8."""
    env = dict(os.environ)
    env.pop("VANTREL_KEY", None)
    r = subprocess.run(SHELL + [a if isinstance(a, bytes) else a.encode() for a in args], input=stdin,
                       capture_output=True, env=env, timeout=60)
    return r.returncode, r.stdout.decode(), r.stderr.decode()


def rows(path):
    d = dz.connect(path, key=K, options=FAST)
    try:
        return [tuple(r) for r in d.execute("SELECT id, name FROM t ORDER BY id").rows]
    finally:
        d.close()


@pytest.fixture
def dbp(tmp_path):
    path = str(tmp_path / "u8.db")
    d = dz.connect(path, key=K, options=FAST, create=True)
    d.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT)")
    d.close()
    return path


def test_piped_argument_and_read_refuse_text_that_is_not_utf8(tmp_path, dbp):
    script = tmp_path / "latin1.sql"
    script.write_bytes(b"INSERT INTO t VALUES (20, 'fine');\n\nINSERT INTO t VALUES (21, 'caf\xe9');\n")
    piped = (b"INSERT INTO t VALUES (1, 'ok');\n"
             b"INSERT INTO t VALUES (2, 'caf\xe9 latin-1');\n"
             b"INSERT INTO t VALUES (3,\n"
             b"  'multi \xff line');\n"
             b"SELECT 'lost \xc3'; INSERT INTO t VALUES (4, 'same line, after');\n"
             b".tables \xe9\n"
             b"SELECT count(*) AS n FROM t;\n")
    cases = [
        # (arguments, standard input, status, output, errors, rows written)
        ([], piped, 1, "n\n2\n",
         "Error: line 2 is not valid UTF-8\nError: line 4 is not valid UTF-8\nError: line 5 is not valid UTF-8\n"
         "Error: line 6 is not valid UTF-8\n", [(1, "ok"), (4, "same line, after")]),
        ([b"INSERT INTO t VALUES (5, 'caf\xe9')"], b"", 1, "", "Error: line 1 is not valid UTF-8\n", []),
        ([b"INSERT INTO t\nVALUES (5,\n'\xed\xa0\x80')"], b"", 1, "", "Error: line 3 is not valid UTF-8\n", []),
        # `.read` refuses the whole file, on its own output.
        ([], f".read {script}\nSELECT 'after' AS a;\n".encode(), 1,
         f"Error reading file {script}: line 3 is not valid UTF-8\na\nafter\n", "", []),
    ]
    for args, stdin, status, out, err, written in cases:
        d = dz.connect(dbp, key=K, options=FAST)
        d.execute("DELETE FROM t")
        d.close()
        got = sh("--passphrase", K, "--mode", "csv", dbp, *args, stdin=stdin)
        assert got == (status, out, err), (args, stdin)
        assert rows(dbp) == written, (args, stdin)
    # Every row the refused input aimed at stays readable through the paths
    # the unreadable rows used to break.
    d = dz.connect(dbp, key=K, options=FAST)
    d.execute("INSERT INTO t VALUES (9, 'café')")
    d.close()
    status, out, err = sh("--passphrase", K, dbp, stdin=b".dump t\nUPDATE t SET name = name || '!';\nDELETE FROM t;\n")
    assert (status, err) == (0, ""), err
    assert "INSERT INTO t (id, \"name\") VALUES (9, 'café');" in out
    assert rows(dbp) == []


def test_database_path_argument_keeps_its_bytes(tmp_path):
    path = os.path.join(os.fsencode(str(tmp_path)), b"caf\xe9.db")
    assert sh("--create", "--passphrase", K, "--mode", "csv", path, "SELECT 'made' AS m") == (0, "m\nmade\n", "")
    assert os.path.exists(path)


def test_cmd_and_init_script_refuse_text_that_is_not_utf8(tmp_path, dbp):
    init = tmp_path / "init.sql"
    init.write_bytes(b"INSERT INTO t VALUES (30, 'from init');\n-- \xe9t\xe9\n")
    cmd_text = tmp_path / "cmd.txt"
    cmd_text.write_bytes(b"INSERT INTO t VALUES (31, 'caf\xe9')")
    env = {"PATH": os.environ.get("PATH", ""), "PYTHONPATH": os.environ.get("PYTHONPATH", ""),
           "HOME": str(tmp_path / "home"), "TERM": "xterm", "XDG_CONFIG_HOME": str(tmp_path / "config"),
           "CMD_TEXT": str(cmd_text)}
    # The terminal driver takes str arguments only: a shell hands the bytes on.
    shell = SHELL + ["--passphrase", K, "--no-color", "--init", str(init), dbp]
    c = pexpect.spawn("/bin/sh", ["-c", 'exec "$@" --cmd "$(cat "$CMD_TEXT")"', "sh"] + shell, env=env,
                      encoding="utf-8", timeout=20)
    c.expect_exact(f"Error reading init script {init}: line 2 is not valid UTF-8")
    c.expect_exact("Error: line 1 is not valid UTF-8")
    c.expect_exact("vantrel> ")
    c.send("\x04")
    c.expect(pexpect.EOF)
    c.close()
    assert c.exitstatus == 0
    assert rows(dbp) == []


def test_mcp_command_arguments_keep_their_bytes(tmp_path):
    # A path that is not UTF-8 reaches the server as the bytes given: its
    # open error names the file, and no traceback is printed.
    path = os.path.join(os.fsencode(str(tmp_path)), b"caf\xe9-missing.db")
    command = [sys.executable, "-c", "import sys, dadidazod._core as c; sys.exit(c.mcp_main(sys.argv[1:]))"]
    env = dict(os.environ, VANTREL_KEY=K)
    r = subprocess.run(command + [path], input=b"", capture_output=True, env=env, timeout=60)
    assert r.returncode != 0
    assert b"Traceback" not in r.stderr, r.stderr
    assert b"caf\xe9-missing.db" in r.stderr or "caf\ufffd-missing.db".encode() in r.stderr, r.stderr
