"""The shell's command-line forms, its output of names and columns, the
errors it reports, and its terminal: literals and pasted text taken as
typed, output that grows with what changed, and the terminal's settings
back on every way out."""

import json
import os
import signal
import subprocess
import sys
import time

import pytest

import dadidazod as dz

from conftest import FAST, K
from shell_helpers import SHELL, make_db, sh, spawn

pexpect = pytest.importorskip("pexpect")


def q(d, sql, params=()):
    return [tuple(r) for r in d.query(sql, list(params)).rows]


@pytest.fixture
def dbp(tmp_path):
    return make_db(str(tmp_path / "s.db"), "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT)",
                   "INSERT INTO t VALUES (1, 'one')")


# ---------------------------------------------------------------- output

def test_json_mode_keeps_every_column_in_order(dbp):
    r = sh("--mode", "json", "--passphrase", K, dbp, "SELECT 2 AS b, 1 AS a, 3 AS b, id FROM t")
    assert r.returncode == 0, r.stderr
    assert r.stdout == '[\n  {\n    "b": 2,\n    "a": 1,\n    "b": 3,\n    "id": 1\n  }\n]\n'
    # Nested values are indented for the depth they sit at.
    r = sh("--mode", "json", "--passphrase", K, dbp, "SELECT '{\"k\": [1, {}]}'::jsonb AS z, NULL AS y")
    assert r.stdout == ('[\n  {\n    "z": {\n      "k": [\n        1,\n        {}\n      ]\n    },\n'
                        '    "y": null\n  }\n]\n')
    assert json.loads(r.stdout) == [{"z": {"k": [1, {}]}, "y": None}]


def test_schema_quotes_names_and_takes_quoted_arguments(tmp_path):
    path = make_db(str(tmp_path / "q.db"), 'CREATE TABLE "My Tab" ("select" INTEGER PRIMARY KEY, "it""s" TEXT)',
                   "CREATE TABLE plain (x INTEGER)")
    want = 'CREATE TABLE "My Tab" (\n  "select" INTEGER NOT NULL,\n  "it""s" TEXT,\n  PRIMARY KEY ("select")\n);\n'
    cases = [
        ('.schema "My Tab"', 0, want),
        (".schema 'My Tab'", 0, want),
        (".schema PLAIN", 0, "CREATE TABLE plain (\n  x INTEGER\n);\n"),
        ('.schema "My', 1, "Error: table 'My' not found\n"),
    ]
    for line, status, out in cases:
        r = sh("--passphrase", K, path, stdin=line + "\n")
        assert (r.returncode, r.stdout) == (status, out), line
    # What .schema shows creates the same table again.
    text = sh("--passphrase", K, path, stdin='.schema "My Tab"\n').stdout
    copy = make_db(str(tmp_path / "copy.db"))
    assert sh("--passphrase", K, copy, stdin=text).returncode == 0
    assert sh("--passphrase", K, copy, stdin='.schema "My Tab"\n').stdout == want


# ---------------------------------------------------------------- the command line

def test_help_dot_command_argument_and_memory_database(tmp_path, dbp):
    for cmd in (SHELL, [os.path.join(os.path.dirname(sys.executable), "dadidoror-ivi")]):
        if not os.path.exists(cmd[0]):
            continue
        for flag in ("--help", "-h"):
            r = subprocess.run(cmd + [flag], capture_output=True, text=True, timeout=60)
            assert (r.returncode, r.stderr) == (0, ""), (cmd, flag, r.stderr)
            assert "Usage: " in r.stdout, r.stdout
    r = subprocess.run([sys.executable, "-c", "import sys; from dadidazod._mcp_command import main; main()",
                        "--help"], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0 and "--db" in r.stdout and "--embedder" in r.stdout, r.stdout + r.stderr
    cases = [
        ([dbp, ".tables"], 0, "t\n", ""),
        ([dbp, "  .schema t  "], 0,
         'CREATE TABLE t (\n  id INTEGER NOT NULL,\n  "name" TEXT,\n  PRIMARY KEY (id)\n);\n', ""),
        ([dbp, ".nosuch"], 1, "Unknown command: .nosuch. Use .help for available commands.\n", ""),
        ([":memory:", "SELECT 40 + 2 AS x"], 0, "x\n42\n", ""),
        ([":memory:", ".tables"], 0, "", ""),
    ]
    for args, status, out, err in cases:
        r = sh("--passphrase", K, "--mode", "csv", *args)
        assert (r.returncode, r.stdout, r.stderr) == (status, out, err), args
    r = sh("--passphrase", K, "--mode", "csv", ":memory:",
           stdin="CREATE TABLE m (x INTEGER);\nINSERT INTO m VALUES (7);\nSELECT x FROM m;\n")
    assert (r.returncode, r.stdout, r.stderr) == (0, "x\n7\n", "")
    assert not os.path.exists(":memory:")


# ---------------------------------------------------------------- errors

def test_errors_name_the_file_or_value(tmp_path, dbp):
    missing = tmp_path / "nosuch.sql"
    notdb = tmp_path / "notdb.db"
    notdb.write_bytes(b"plain text, not a database" * 200)
    cases = [
        # (arguments, standard input, text the output or errors hold)
        ([dbp], f".read {missing}\n", f"Error resolving file {missing}: No such file or directory"),
        ([dbp], f".read {tmp_path}\n", f"Error reading file {tmp_path}: Is a directory"),
        ([dbp], f".output {tmp_path}/no/such/out.txt\n",
         f"Error opening output file {tmp_path}/no/such/out.txt: No such file or directory"),
        ([dbp], "SELECT '2024-02-30'::date;\n", "'2024-02-30'"),
        ([dbp], ".rekey\n", "a passphrase is read from a terminal, and there is none"),
        ([dbp], "CREATE TABLE p (id INTEGER PRIMARY KEY, a INTEGER UNIQUE, b INTEGER, CONSTRAINT one_b UNIQUE (b));\n"
         "INSERT INTO p VALUES (1, 1, 1);\nINSERT INTO p VALUES (2, 1, 2);\n", "UNIQUE (a) of table 'p'"),
        ([dbp], "CREATE TABLE p (id INTEGER PRIMARY KEY, a INTEGER UNIQUE, b INTEGER, CONSTRAINT one_b UNIQUE (b));\n"
         "INSERT INTO p VALUES (1, 1, 1);\nINSERT INTO p VALUES (2, 2, 1);\n",
         "constraint 'one_b', UNIQUE (b) of table 'p'"),
    ]
    for args, stdin, text in cases:
        r = subprocess.run(SHELL + ["--passphrase", K] + args, input=stdin, capture_output=True, text=True,
                           timeout=60, start_new_session=True)  # no controlling terminal
        assert r.returncode == 1, (stdin, r.stdout, r.stderr)
        assert text in r.stdout + r.stderr, (stdin, r.stdout, r.stderr)
    short = tmp_path / "short.db"
    short.write_bytes(b"abc")
    for path in (notdb, short):
        r = sh("--passphrase", K, str(path), "SELECT 1")
        assert r.returncode == 1
        assert f"{path} is not a database" in r.stderr, r.stderr


def test_init_file_that_cannot_be_read_is_reported(tmp_path, dbp):
    for init, why in [(tmp_path / "nosuch.sql", "No such file or directory"), (tmp_path, "Is a directory")]:
        c = spawn(["--passphrase", K, "--no-color", "--init", str(init), dbp], tmp_path)
        c.expect_exact(f"Error reading init script {init}: {why}")
        c.expect_exact("vantrel> ")
        c.send("\x04")
        c.expect(pexpect.EOF)


def test_empty_passphrase_is_refused(tmp_path, dbp):
    new = tmp_path / "e.db"
    for env in ({"VANTREL_KEY": ""}, None):
        args = ["--create", str(new), "SELECT 1"] if env else ["--passphrase", "", "--create", str(new), "SELECT 1"]
        r = sh(*args, env=env)
        assert r.returncode == 1 and "passphrase must not be empty" in r.stderr, r.stderr
        assert not new.exists()
    for target in (str(new), ":memory:"):
        with pytest.raises(dz.VantrelError, match="passphrase must not be empty"):
            dz.connect(target, key="", options=FAST, create=True)
    assert not new.exists()
    d = dz.connect(dbp, key=K, options=FAST)
    with pytest.raises(dz.VantrelError, match="passphrase must not be empty"):
        d.change_passphrase(K, "")
    d.close()
    assert q(dz.connect(dbp, key=K, options=FAST), "SELECT name FROM t") == [("one",)]
    # The shell's .rekey to an empty passphrase changes nothing.
    c = spawn(["--passphrase", K, "--no-color", dbp], tmp_path)
    c.expect_exact("vantrel> ")
    c.send(".rekey\r")
    c.expect_exact("Current passphrase: ")
    c.sendline(K)
    c.expect_exact("New passphrase: ")
    c.sendline("")
    c.expect_exact("Confirm new passphrase: ")
    c.sendline("")
    c.expect_exact("passphrase must not be empty")
    c.expect_exact("vantrel> ")
    c.send("\x04")
    c.expect(pexpect.EOF)
    assert q(dz.connect(dbp, key=K, options=FAST), "SELECT count(*) FROM t") == [(1,)]


# ---------------------------------------------------------------- the terminal

def test_tab_inside_quotes_and_pasted_text_are_taken_literally(tmp_path, dbp):
    c = spawn(["--passphrase", K, "--no-color", "--mode", "csv", dbp], tmp_path)
    c.expect_exact("vantrel> ")
    c.send("INSERT INTO t VALUES (2, 'a\tb');\r")
    c.expect_exact("vantrel> ")
    c.send('SELECT 1 AS "x\ty";\r')
    c.expect_exact("vantrel> ")
    # Pasted: its Tab, its line breaks and its ';' are text until Enter.
    c.send("\x1b[200~INSERT INTO t VALUES (3, 'c\td\nsel\te');\x1b[201~")
    c.send("\r")
    c.expect_exact("vantrel> ")
    c.send("\x04")
    c.expect(pexpect.EOF)
    d = dz.connect(dbp, key=K, options=FAST)
    assert q(d, "SELECT id, name FROM t WHERE id > 1 ORDER BY id") == [(2, "a\tb"), (3, "c\td\nsel\te")]
    d.close()


def test_bracketed_paste_is_turned_on_and_off(tmp_path, dbp):
    c = spawn(["--passphrase", K, "--no-color", dbp], tmp_path)
    c.expect_exact("\x1b[?2004h")
    c.expect_exact("vantrel> ")
    c.send("SELECT 1;\r")
    c.expect_exact("\x1b[?2004l")
    c.send("\x04")
    c.expect(pexpect.EOF)


def test_long_typed_statement_output_grows_linearly(tmp_path, dbp):
    n = 3000
    statement = "SELECT '" + "x" * n + "' AS long;"
    for colour in ([], ["--no-color"]):
        c = spawn(["--passphrase", K, *colour, dbp], tmp_path, dimensions=(24, 80))
        c.expect_exact("vantrel> ")
        for i in range(0, len(statement), 100):  # pasted without bracketed paste, in pieces
            c.send(statement[i:i + 100])
        c.send("\r")
        c.expect_exact("(1 row)")
        c.expect_exact("vantrel> ")
        shown = len(c.before)
        c.send("\x04")
        c.expect(pexpect.EOF)
        # The whole line once for the echo and once for the result, with room
        # for borders and redraws of the last piece; a redraw per key would
        # be n * n / 2.
        assert shown < 40 * n, (colour, shown)


def child_pid(pid):
    with open(f"/proc/{pid}/task/{pid}/children") as f:
        kids = f.read().split()
    return int(kids[0]) if kids else None


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT])
@pytest.mark.parametrize("where", ["prompt", "passphrase"])
def test_terminal_comes_back_when_a_signal_ends_the_shell(tmp_path, dbp, sig, where):
    args = ["--no-color", dbp] if where == "passphrase" else ["--passphrase", K, "--no-color", dbp]
    # The shell's parent shell prints the terminal's settings once it ends.
    env = {"PATH": os.environ.get("PATH", ""), "HOME": str(tmp_path / "home"), "TERM": "xterm",
           "XDG_CONFIG_HOME": str(tmp_path / "config")}
    c = pexpect.spawn("/bin/sh", ["-c", '"$@"; echo; stty -a; echo settings-end', "sh"] + SHELL + args, env=env,
                      encoding="utf-8", timeout=20)
    c.expect_exact("Enter passphrase: " if where == "passphrase" else "vantrel> ")
    pid = None
    for _ in range(100):
        pid = child_pid(c.pid)
        if pid:
            break
        time.sleep(0.05)
    os.kill(pid, sig)
    c.expect_exact("settings-end")
    settings = c.before.split()
    assert "echo" in settings and "icanon" in settings and "isig" in settings, c.before
    assert "\x1b[?2004l" in c.before or where == "passphrase"
    c.expect(pexpect.EOF)
