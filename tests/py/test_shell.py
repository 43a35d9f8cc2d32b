"""The `dadidazod` shell end to end: the installed command through pipes
and a pseudo-terminal, on databases made with the cheap KDF profile."""

import base64
import csv
import decimal
import io
import json
import math
import os
import random
import stat
import struct
import subprocess
import sys
import threading
import time

import pytest

import dadidazod as dz
from dadidazod import _core

from conftest import FAST, K
from shell_helpers import SHELL, make_db, sh, spawn

pexpect = pytest.importorskip("pexpect")

@pytest.fixture
def dbp(tmp_path):
    return make_db(str(tmp_path / "s.db"), "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT)")


# ---------------------------------------------------------------- start-up

def test_startup_reports_and_statuses(tmp_path, dbp):
    usage = "Usage: dadidazod [OPTIONS] [DATABASE] [SQL]"
    cases = [
        ([], "", 1, "Error: database path is required\nUsage: dadidazod [OPTIONS] <DATABASE> [SQL]\n"),
        (["-p"], "", 2, "error: unexpected argument '-p' found"),
        ([dbp, "--cmd", "a", "--cmd", "b"], "", 2, "error: the argument '--cmd <CMD>' cannot be used multiple times"),
        ([dbp, "--header"], "", 2, "error: a value is required for '--header <HEADER>' but none was supplied"),
        ([dbp, "SELECT 1"], "", 1, "Error: passphrase required: give --passphrase, --passphrase-fd FD or the "
         "VANTREL_KEY environment variable, or run on a terminal to be prompted\n"),
        ([dbp, "--passphrase", "wrong", "SELECT 1"], "", 1,
         "Error opening database: incorrect passphrase or wrong key file\n"),
        ([str(tmp_path / "missing.db"), "--passphrase", K, "SELECT 1"], "", 1, "Error opening database: "),
    ]
    for args, stdin, status, err in cases:
        r = sh(*args, stdin=stdin)
        assert r.returncode == status, (args, r.stderr)
        assert r.stderr.startswith(err), (args, r.stderr)
        if status == 2:
            assert usage in r.stderr and r.stderr.rstrip().endswith("For more information, try '--help'.")
    v = sh("-V")
    assert (v.returncode, v.stdout) == (0, "vantrel 2.7.0\n")


def test_passphrase_sources_keep_it_off_the_command_line(dbp):
    r = sh(dbp, "SELECT 41 + 1 AS x", env={"VANTREL_KEY": K}, stdin="")
    assert (r.returncode, r.stdout) == (0, "┌────┐\n│ x  │\n╞════╡\n│ 42 │\n└────┘\n(1 row)\n"), r.stderr
    rfd, wfd = os.pipe()
    os.write(wfd, (K + "\n").encode())
    os.close(wfd)
    r = sh(f"--passphrase-fd={rfd}", "--mode", "csv", dbp, "SELECT 1 AS a", pass_fds=(rfd,))
    os.close(rfd)
    assert (r.returncode, r.stdout) == (0, "a\n1\n"), r.stderr
    env = dict(os.environ, VANTREL_KEY=K)
    p = subprocess.Popen(SHELL + [dbp], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         env=env, text=True)
    try:
        time.sleep(0.3)
        with open(f"/proc/{p.pid}/cmdline", "rb") as f:
            assert K.encode() not in f.read()
        out, err = p.communicate(".mode csv\nSELECT 5 AS n;\n", timeout=30)
    finally:
        p.kill()
    assert (p.returncode, out) == (0, "n\n5\n"), err


def test_create_refusals_keep_the_file(tmp_path, dbp):
    before = open(dbp, "rb").read()
    r = sh("--create", "--passphrase", K, dbp, "SELECT 1")
    assert (r.returncode, r.stderr) == (
        1, f"Error creating database: I/O error: database file {dbp}: File exists (os error 17)\n")
    assert open(dbp, "rb").read() == before
    fresh = str(tmp_path / "fresh.db")
    r = sh("--create", "--mode", "TABLE", "--passphrase", K, fresh, "SELECT 1")
    assert (r.returncode, r.stderr) == (1, "Error: unknown output mode 'TABLE'. Use: box, table, csv, json, line\n")
    assert os.path.exists(fresh)


def test_cli_main_module_function(tmp_path):
    assert _core.cli_main(["dadidazod", "-V"]) == 0
    assert _core.cli_main(argv=["dadidazod", "-V"]) == 0
    with pytest.raises(TypeError) as e:
        _core.cli_main("dadidazod -V")
    assert "while processing 'argv'" in "".join(getattr(e.value, "__notes__", []))
    with pytest.raises(TypeError):
        _core.cli_main(["dadidazod", 3])
    # The shell runs without the interpreter lock: a Python thread keeps
    # counting while a database is created with the default (slow) KDF.
    ticks = []
    stop = threading.Event()

    def count():
        while not stop.is_set():
            ticks.append(1)
            time.sleep(0.001)

    t = threading.Thread(target=count)
    t.start()
    before = len(ticks)
    try:
        status = _core.cli_main(["dadidazod", "--create", "--passphrase", "x", str(tmp_path / "slow.db"), "SELECT 1"])
    finally:
        stop.set()
        t.join()
    assert status == 0
    assert len(ticks) - before > 5


# ---------------------------------------------------------------- piped input and output

def test_piped_input_statuses_and_messages(dbp):
    cases = [
        ("SELECT 1 AS a\n.quit\nSELECT 2;\n", 0, "a\n1\n", ""),
        ("SELECT nope;\nSELECT 3 AS b;\n", 1, "b\n3\n", "Error: "),
        (".open x\nSELECT 4 AS c;\n", 1, "c\n4\n", "Error: .open is unavailable in piped input (x)\n"),
        ("SELECT X'0aFF' AS h;\n", 0, "h\nX'0AFF'\n", ""),
        ("SELECT X'ABC';\n", 1, "", "Error: invalid value: invalid hexadecimal literal: X'ABC'\n"),
        ("SELECT 1 AS a\n;\n", 0, "a\n1\n", ""),
        ("SELECT 7 AS d", 0, "d\n7\n", ""),
        ("-- note\nSELECT 8 AS e;\n", 0, "e\n8\n", ""),
        # A comment at the end of a line ends there; statements on one line each run.
        ("SELECT 1 AS a; -- note\nSELECT 2 AS b; SELECT 3 AS c;\n", 0, "a\n1\nb\n2\nc\n3\n", ""),
        ("SELECT 'C:\\' AS p;\nSELECT 3 AS c;\n", 0, "p\nC:\\\nc\n3\n", ""),
        # Text left inside a literal at the end is reported, never dropped.
        ("SELECT 1 AS a;\nINSERT INTO t VALUES (9, 'open\n", 1, "a\n1\n",
         "Error: incomplete SQL at end of input: unterminated string literal\n"),
        (".changes on\nINSERT INTO t VALUES (1, 'a'), (2, 'b'), (3, 'c');\n", 0, "3 row(s) affected\n", ""),
        (".tab\n", 1, "Unknown command: .tab. Use .help for available commands.\n", ""),
    ]
    for stdin, status, out, err in cases:
        r = sh("--mode", "csv", "--passphrase", K, dbp, stdin=stdin)
        assert (r.returncode, r.stdout) == (status, out), (stdin, r.stdout, r.stderr)
        assert r.stderr.startswith(err), (stdin, r.stderr)


def test_help_lists_every_command(dbp):
    r = sh("--passphrase", K, dbp, stdin=".help\n.help quit\n.help mode\n")
    lines = r.stdout.splitlines()
    assert len(lines) == 29
    assert lines[0] == f"{'.help':<16} {'[CMD]':<12} Show help for dot-commands"
    assert lines[23] == ".sync            HOST:PORT KEY Push tables to a remote peer"
    assert lines[27:] == [".quit   -- Exit the shell", ".mode MODE  -- Set output mode (box/table/csv/json/line)"]


def test_output_modes_and_value_texts(dbp):
    cases = [
        ("table", "SELECT 1 AS a, 'x' AS b", "+---+---+\n| a | b |\n+=======+\n| 1 | x |\n+---+---+\n(1 row)\n"),
        ("line", "SELECT 1 AS a, 'x' AS b", "a = 1\nb = x\n"),
        ("json", "SELECT 'x' AS b, 1 AS a", '[\n  {\n    "b": "x",\n    "a": 1\n  }\n]\n'),
        ("csv", "SELECT 0.1 + 0.2 AS a, 2.0 AS b, 1e16 AS c, 1e-7 AS d, -0.0 AS e, CAST('NaN' AS REAL) AS f",
         "a,b,c,d,e,f\n0.30000000000000004,2,10000000000000000,0.0000001,-0,NaN\n"),
    ]
    for mode, q, out in cases:
        r = sh("--mode", mode, "--passphrase", K, dbp, q)
        assert (r.returncode, r.stdout) == (0, out), (mode, q, r.stderr)
    r = sh("--mode", "json", "--passphrase", K, dbp,
           "SELECT 0.1 + 0.2 AS a, 2.0 AS b, 1e16 AS c, 1e-7 AS d, -0.0 AS e, CAST('NaN' AS REAL) AS f, "
           "X'6162' AS g, '[0.1]'::VECTOR(1) AS h")
    assert r.returncode == 0, r.stderr
    assert r.stdout == ('[\n  {\n    "a": 0.30000000000000004,\n    "b": 2.0,\n    "c": 1e+16,\n    "d": 1e-7,\n'
                        '    "e": -0.0,\n    "f": null,\n    "g": {\n      "$blob": "6162"\n    },\n'
                        '    "h": [\n      0.10000000149011612\n    ]\n  }\n]\n')


def plain_real(x):
    """The shortest digits that read back as x (Python's repr), written out
    without an exponent and without a point for whole numbers."""
    return format(decimal.Decimal(repr(x)).normalize(), "f")


def random_reals(rng):
    xs = [sys.float_info.max, -sys.float_info.min, 2.0**53 + 2]
    for _ in range(150):
        pick = rng.randrange(4)
        if pick == 0:  # any finite bit pattern
            x = struct.unpack("<d", rng.getrandbits(64).to_bytes(8, "little"))[0]
            xs.append(x if math.isfinite(x) else 1.0)
        elif pick == 1:  # subnormal
            xs.append(rng.choice([1, -1]) * rng.randrange(1, 2**52) * 5e-324)
        elif pick == 2:  # whole
            xs.append(float(rng.randrange(-2**80, 2**80)))
        else:  # a power of ten, written as a literal would be
            xs.append(float(f"{rng.choice([1, -3, 7])}e{rng.randrange(-323, 308)}"))
    return xs


def test_real_cells_and_dump_literals_are_shortest_plain_digits(tmp_path):
    exact = [(1e308, "1" + "0" * 308), (0.1, "0.1"), (1.5e-7, "0.00000015"), (5e-324, "0." + "0" * 323 + "5"),
             (-0.0, "-0"), (2.0, "2"), (1e21, "1" + "0" * 21)]
    assert [plain_real(x) for x, _ in exact] == [text for _, text in exact]
    seed = random.randrange(2**32)
    drawn = random_reals(random.Random(seed))
    xs = [x for x, _ in exact] + drawn
    path = make_db(str(tmp_path / "r.db"), "CREATE TABLE r (id INTEGER PRIMARY KEY, x REAL)",
                   "CREATE TABLE v (id INTEGER PRIMARY KEY, v VECTOR(3))",
                   "INSERT INTO v VALUES (1, '[1e20,0.1,-3e-30]'::VECTOR(3))")
    d = dz.connect(path, key=K)
    for i, x in enumerate(xs):
        d.execute("INSERT INTO r VALUES ($1, $2)", [i, x])
    d.close()
    expected = [text for _, text in exact] + [plain_real(x) for x in drawn]
    q = "SELECT x FROM r ORDER BY id"
    cells = {
        "csv": sh("--mode", "csv", "--passphrase", K, path, q).stdout.splitlines()[1:],
        "line": [ln.removeprefix("x = ") for ln in sh("--mode", "line", "--passphrase", K, path, q).stdout.splitlines()
                 if ln],
    }
    for mode, border in (("box", "│"), ("table", "|")):
        out = sh("--mode", mode, "--passphrase", K, path, q).stdout
        inner = [ln[1:-1].strip() for ln in out.splitlines()[3:] if ln.startswith(border)]
        cells[mode] = [c for c in inner if c.strip("-")]  # not the lines between rows
    dump = sh("--passphrase", K, path, stdin=".dump\n").stdout
    prefix = "INSERT INTO r (id, x) VALUES ("
    cells["dump"] = [ln.removeprefix(prefix).split(", ", 1)[1].removesuffix(");") for ln in dump.splitlines()
                     if ln.startswith(prefix)]
    expected_dump = ["CAST('-0' AS REAL)" if t == "-0" else t for t in expected]
    for mode, got in cells.items():
        want = expected_dump if mode == "dump" else expected
        for x, text, g in zip(xs, want, got):
            assert g == text, f"seed {seed}, {mode}, {x!r}"
        assert len(got) == len(want), f"seed {seed}, {mode}"
    assert "'[100000000000000000000,0.1,-0.000000000000000000000000000003]'::VECTOR(3)" in dump

def test_csv_and_json_read_back_random_rows(tmp_path):
    seed = 20261214
    rng = random.Random(seed)
    path = make_db(str(tmp_path / "r.db"), "CREATE TABLE r (id INTEGER PRIMARY KEY, a TEXT, b TEXT)")
    pieces = ["x", ",", '"', "\r", "\n", "\t", " ", "é", "漢", "a,b", "''"]
    rows = []
    d = dz.connect(path, key=K)
    for i in range(60):
        vals = [None if rng.random() < 0.15 else "".join(rng.choice(pieces) for _ in range(rng.randrange(0, 6)))
                for _ in range(2)]
        d.execute("INSERT INTO r VALUES ($1, $2, $3)", [i, vals[0], vals[1]])
        rows.append((i, *vals))
    d.close()
    q = "SELECT id, a, b FROM r ORDER BY id;\n"
    r = sh("--passphrase", K, path, stdin=".mode csv\n.nullvalue a,b\n" + q)
    assert r.returncode == 0, r.stderr
    got = list(csv.reader(io.StringIO(r.stdout.removesuffix("\n"), newline="")))
    assert got[0] == ["id", "a", "b"]
    expected = [[str(i), "a,b" if a is None else a, "a,b" if b is None else b] for i, a, b in rows]
    assert got[1:] == expected, f"seed {seed}"
    r = sh("--passphrase", K, "--mode", "json", path, q.strip())
    assert json.loads(r.stdout) == [{"id": i, "a": a, "b": b} for i, a, b in rows], f"seed {seed}"


def test_output_to_a_full_device_fails(dbp):
    if not os.path.exists("/dev/full"):
        pytest.skip("no /dev/full")
    r = sh("--passphrase", K, dbp, stdin=".output /dev/full\nSELECT 1;\n.dump\n")
    assert r.returncode == 1
    assert r.stderr.startswith("Error writing output: No space left on device")
    assert "Error writing dump: No space left on device" in r.stdout


def test_dump_reloads_piped_and_by_read(tmp_path):
    src = make_db(str(tmp_path / "src.db"),
                  'CREATE TABLE "odd name" ("select" INTEGER PRIMARY KEY, "it\'s" TEXT NOT NULL, r REAL, '
                  'b BLOB, f BOOLEAN, t TIME, d DATE, i INTERVAL, v VECTOR(3), j JSON, jb JSONB, u TEXT UNIQUE)',
                  'CREATE INDEX ix ON "odd name" ("it\'s")',
                  "INSERT INTO \"odd name\" VALUES (1, 'a''b\nc', CAST('NaN' AS REAL), X'00FF', TRUE, "
                  "TIME '24:00:00', DATE 'infinity', INTERVAL '1 year 2 days', '[1,2.5,-3]'::VECTOR(3), "
                  "'{\"k\": 1}'::json, '[1, \"x\"]'::jsonb, 'u1')",
                  "INSERT INTO \"odd name\" VALUES (2, '.not a command', -0.0, X'', FALSE, NULL, "
                  "DATE '0044-03-15 BC', NULL, NULL, NULL, NULL, NULL)",
                  "CREATE TABLE \"Ünï\" (x REAL)",
                  "INSERT INTO \"Ünï\" VALUES (CAST('-inf' AS REAL)), (1e300), (2.0)")
    dump = sh("--passphrase", K, src, stdin=".dump\n")
    assert dump.returncode == 0, dump.stderr
    assert "'[1,2.5,-3]'::VECTOR(3)" in dump.stdout
    piped = make_db(str(tmp_path / "piped.db"))
    r = sh("--passphrase", K, piped, stdin=dump.stdout)
    assert (r.returncode, r.stderr) == (0, "")
    script = tmp_path / "dump.sql"
    script.write_text(dump.stdout)
    read = make_db(str(tmp_path / "read.db"))
    r = sh("--passphrase", K, read, stdin=f".read {script}\n")
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")
    for copy in (piped, read):
        again = sh("--passphrase", K, copy, stdin=".dump\n")
        assert again.stdout == dump.stdout
    empty = make_db(str(tmp_path / "empty.db"))
    assert sh("--passphrase", K, empty, stdin=".dump\n").stdout == "BEGIN TRANSACTION;\nCOMMIT;\n"


# A script with every form the splitter must read as the SQL engine does.
SCRIPT_SQL = """CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT);
CREATE TABLE log (id INTEGER, what TEXT);
CREATE TRIGGER notes_log AFTER INSERT ON notes FOR EACH ROW BEGIN
  INSERT INTO log VALUES (NEW.id, 'first');
  INSERT INTO log VALUES (NEW.id, CASE WHEN NEW.id > 1 THEN 'later' ELSE 'one' END);
END;
INSERT INTO notes VALUES (1, 'plain'); -- a comment after a statement
INSERT INTO notes VALUES (2, 'two

lines
.not a command
-- not a comment');
/* it's a comment; with a quote */ INSERT INTO notes VALUES (3, 'C:\\'); INSERT INTO notes VALUES (4, 'it''s; fine');
SELECT id, body FROM notes ORDER BY id;
SELECT id, what FROM log ORDER BY id, what;
"""


def test_same_script_through_pipe_and_read(tmp_path):
    script = tmp_path / "script.sql"
    script.write_text(SCRIPT_SQL)
    piped = sh("--mode", "csv", "--passphrase", K, make_db(str(tmp_path / "p.db")), stdin=SCRIPT_SQL)
    read = sh("--mode", "csv", "--passphrase", K, make_db(str(tmp_path / "r.db")), stdin=f".read {script}\n")
    for r in (piped, read):
        assert (r.returncode, r.stderr) == (0, ""), r.stderr
    assert piped.stdout == read.stdout
    rows = list(csv.reader(io.StringIO(piped.stdout, newline="")))
    assert rows == [["id", "body"], ["1", "plain"], ["2", "two\n\nlines\n.not a command\n-- not a comment"],
                    ["3", "C:\\"], ["4", "it's; fine"],
                    ["id", "what"], ["1", "first"], ["1", "one"], ["2", "first"], ["2", "later"],
                    ["3", "first"], ["3", "later"], ["4", "first"], ["4", "later"]]
    # Left open at the end of a script: reported, the script fails.
    script.write_text("SELECT 1 AS a;\nCREATE TRIGGER x AFTER INSERT ON notes BEGIN SELECT 1;\n")
    r = sh("--mode", "csv", "--passphrase", K, str(tmp_path / "r.db"), stdin=f".read {script}\n")
    assert (r.returncode, r.stdout) == (1, "a\n1\nError: incomplete SQL at end of .read input: trigger body "
                                           "without its END\n")


def damage_catalog(path):
    """Alters bytes of one page after another until the file still opens
    but the SQL catalog no longer loads; returns the connection's error."""
    original = open(path, "rb").read()
    for offset in range(2000, len(original), 4096):
        damaged = bytearray(original)
        damaged[offset] ^= 0xFF
        with open(path, "wb") as f:
            f.write(damaged)
        r = sh("--passphrase", K, path, "SELECT 1")
        if r.returncode == 1 and r.stderr.startswith("Error: ") and "opening database" not in r.stderr:
            return r.stderr.strip()
    pytest.fail("no single damaged page keeps the file open and the catalog unloadable")


def test_copies_inside_a_transaction_say_it_is_open(tmp_path, dbp):
    # A read-write BEGIN holds the writer role a copy needs, even when it has
    # only read; a read-only one does not stop the copy.
    copies = [tmp_path / n for n in ("b1.db", "c1.db", "b2.db", "c2.db")]
    r = sh("--passphrase", K, "--mode", "csv", dbp, stdin=(
        f"BEGIN;\nSELECT count(*) AS n FROM t;\n.backup {copies[0]}\n.compact {copies[1]}\nROLLBACK;\n"
        f"BEGIN READ ONLY;\n.backup {copies[2]}\n.compact {copies[3]}\nCOMMIT;\n"))
    refusal = ("refuses while a read-write transaction is open, even one that has only read since BEGIN; "
               "end it with COMMIT or ROLLBACK first")
    assert (r.returncode, r.stderr) == (1, "")
    assert r.stdout.splitlines() == ["n", "0", f"Error: .backup {refusal}", f"Error: .compact {refusal}",
                                     f"Backup created: {copies[2]}", f"Compacted to: {copies[3]}"]
    assert [c.exists() for c in copies] == [False, False, True, True]


def test_damaged_catalog_keeps_maintenance_commands(tmp_path):
    path = make_db(str(tmp_path / "d.db"), "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)",
                   "INSERT INTO t VALUES (1, 'a')")
    load_error = damage_catalog(path)
    backup = tmp_path / "copy.db"
    r = sh("--passphrase", K, path,
           stdin=f"SELECT count(*) FROM t;\n.tables\n.verify\n.backup {backup}\n.audit\n.quit\nSELECT 2;\n")
    assert r.returncode == 1
    assert r.stderr.splitlines() == [load_error, "The catalog could not be loaded: SQL statements fail, while "
                                     ".verify, .backup, .audit and the other dot-commands that need no catalog "
                                     "still run.", load_error]
    out = r.stdout.splitlines()
    assert out[0] == load_error  # .tables needs the catalog
    assert out[1].startswith("Pages checked: ") and out[2].startswith("Errors found: ")
    assert any("altered" in line for line in out)
    assert any(line.startswith(("Backup created: ", "Error: ")) for line in out[3:])
    assert "Database opened" in r.stdout and r.stdout.rstrip().endswith(" entries")
    # The terminal session goes on the same way.
    c = spawn(["--passphrase", K, "--no-color", path], tmp_path)
    c.expect_exact("Error opening connection: " + load_error.removeprefix("Error: "))
    c.expect_exact("vantrel> ")
    c.send("SELECT 1;\r")
    c.expect_exact(load_error)
    c.send(".verify\r")
    c.expect_exact("Errors found: ")
    c.expect_exact("vantrel> ")
    c.send(".quit\r")
    c.expect(pexpect.EOF)
    c.close()
    assert c.exitstatus == 0


# ---------------------------------------------------------------- the terminal

def test_terminal_session_prompts_completion_and_colour(tmp_path, dbp):
    c = spawn(["--passphrase", K, dbp], tmp_path)
    c.expect_exact("vantrel> ")
    c.send("BEGIN;\r")
    c.expect_exact("vantrel*> ")
    c.send("ROLLBACK;\r")
    c.expect_exact("vantrel> ")
    c.send("SELECT 'a\\';\r")  # no backslash escape: the literal ends, the statement runs
    c.expect_exact("│ a\\ ")
    c.expect_exact("vantrel> ")
    c.send("SELECT 'open;\r")  # Enter inside a literal continues it on a new line
    c.expect_exact("\r\n")
    c.send("\x03")  # Ctrl-C drops the pending statement
    c.expect_exact("vantrel> ")
    c.send("sel\t")
    c.expect_exact("\x1b[1m\x1b[34mselect\x1b[39m\x1b[0m")
    c.send(" 1;\r")
    c.expect_exact("\x1b[36m1\x1b[39m")
    c.expect_exact("(1 row)")
    c.expect_exact("vantrel> ")
    c.send(".t\t")
    c.expect_exact(".tables")
    c.send("\t")
    c.expect_exact(".timer")
    c.send("\t")
    c.expect_exact("\a")
    c.send("\x15")  # Ctrl-U clears the line
    c.send("sel")
    c.expect_exact("ect 1;")  # the hint from history
    c.send("\x1b[C\r")  # Right accepts it
    c.expect_exact("(1 row)")
    c.send("SELECT 'no end'\r")
    c.expect_exact("\r\n")
    c.send(";\r")
    c.expect_exact("no end")
    c.send("\x04")  # Ctrl-D ends the shell
    c.expect(pexpect.EOF)
    c.close()
    assert c.exitstatus == 0


def test_history_file_rules(tmp_path, dbp):
    c = spawn(["--passphrase", K, dbp], tmp_path)
    c.expect_exact("vantrel> ")
    c.send("SELECT 1\r")
    c.expect_exact("\r\n")
    c.send("  + 1;\r")
    c.expect_exact("(1 row)")
    c.expect_exact("vantrel> ")
    c.send(".sync 127.0.0.1:9 c2VjcmV0\r")
    c.expect_exact("vantrel> ")
    c.send("\x04")
    c.expect(pexpect.EOF)
    hist = tmp_path / "config" / "vantrel" / "history"
    assert stat.S_IMODE(os.stat(hist).st_mode) == 0o600
    text = hist.read_text()
    assert "c2VjcmV0" not in text and ".sync" not in text
    assert text == "SELECT 1\\n  + 1;\n"
    c = spawn(["--passphrase", K, dbp], tmp_path)
    c.expect_exact("vantrel> ")
    c.send("\x1b[A")  # Up recalls the two-line statement as one entry
    c.expect_exact("\r\n  + ")
    c.send("\x1b[A\x1b[A\x03")
    c.expect_exact("vantrel> ")
    for i in range(101):
        c.send(f"SELECT {i};\r")
        c.expect_exact("(1 row)")
    c.send("\x04")
    c.expect(pexpect.EOF)
    lines = hist.read_text().splitlines()
    assert len(lines) == 100 and lines[-1] == "SELECT 100;" and lines[0] == "SELECT 1;"


def test_no_color_leaves_the_typed_line_plain_too(tmp_path, dbp):
    c = spawn(["--passphrase", K, "--no-color", dbp], tmp_path)
    c.expect_exact("vantrel> ")
    c.send("sel\t")  # completed, and shown without highlighting
    c.send(" 7;\r")
    c.expect_exact("│ 7 │")
    typed = c.before  # the line as it was drawn while typed, and the table's head
    assert "select 7;" in typed and "\x1b[1m" not in typed and "\x1b[3" not in typed
    c.expect_exact("vantrel> ")
    c.sendeof()
    c.expect(pexpect.EOF)


def test_dumb_terminal_reads_plain_lines(tmp_path, dbp):
    c = spawn(["--passphrase", K, dbp], tmp_path, env={"TERM": "dumb"})
    c.expect_exact("vantrel> ")
    c.sendline("select")
    c.sendline(" 7;")
    c.expect_exact("│ 7 │")
    c.expect_exact("vantrel> ")
    assert "\x1b[1m" not in c.before
    c.sendeof()
    c.expect(pexpect.EOF)
    assert not (tmp_path / "config" / "vantrel" / "history").exists()


def test_passphrase_prompt_and_open(tmp_path, dbp):
    other = make_db(str(tmp_path / "other.db"), "CREATE TABLE o (x INTEGER)")
    init = tmp_path / "init.sql"
    init.write_text("SELECT 'init ran' AS msg;\n")
    c = spawn(["--init", str(init), dbp], tmp_path)
    c.expect_exact("Enter passphrase: ")
    c.sendline(K)
    c.expect_exact("init ran")
    c.expect_exact("vantrel> ")
    assert K not in c.before
    c.send(f".open {tmp_path / 'nope.db'}\r")
    c.expect_exact("Enter passphrase: ")
    c.sendline(K)
    c.expect_exact("Error opening ")
    c.expect_exact("init ran")  # the old database is back and the init script ran again
    c.send(f".open {other}\r")
    c.expect_exact("Enter passphrase: ")
    c.sendline(K)
    c.expect_exact("init ran")
    c.send(".tables\r")
    c.expect_exact("o\r\n")
    c.send(".rekey\r")
    c.expect_exact("Current passphrase: ")
    c.sendline(K)
    c.expect_exact("New passphrase: ")
    c.sendline("one")
    c.expect_exact("Confirm new passphrase: ")
    c.sendline("two")
    c.expect_exact("Error: passphrases do not match")
    c.send("\x04")
    c.expect(pexpect.EOF)
    c.close()
    assert c.exitstatus == 0
    # Ctrl-C at the prompt ends start-up with the read error; the terminal's
    # settings are as they were.
    c = spawn([dbp], tmp_path)
    c.expect_exact("Enter passphrase: ")
    c.send("abc\x03")
    c.expect_exact("Error reading passphrase: ")
    c.expect(pexpect.EOF)
    c.close()
    assert c.exitstatus == 1


def test_init_script_runs_every_statement_and_reports_an_unfinished_one(tmp_path, dbp):
    init = tmp_path / "init.sql"
    init.write_text("SELECT 'one' AS a; SELECT 'two' AS b; -- both run\nSELECT 'three\n")
    c = spawn(["--passphrase", K, "--init", str(init), "--no-color", dbp], tmp_path)
    c.expect_exact("│ one │")
    c.expect_exact("│ two │")
    c.expect_exact("Error: incomplete SQL at end of init script: unterminated string literal")
    c.expect_exact("vantrel> ")
    c.send("\x04")
    c.expect(pexpect.EOF)


def test_rekey_then_failed_open_reopens_with_the_new_passphrase(tmp_path, dbp):
    nope = tmp_path / "nope.db"
    c = spawn(["--passphrase", K, dbp], tmp_path)
    c.expect_exact("vantrel> ")
    c.send(".rekey\r")
    for prompt, answer in (("Current passphrase: ", K), ("New passphrase: ", "fresh"),
                           ("Confirm new passphrase: ", "fresh")):
        c.expect_exact(prompt)
        c.sendline(answer)
    c.expect_exact("Passphrase changed successfully.")
    c.send(f".open {nope}\r")
    c.expect_exact("Enter passphrase: ")
    c.sendline("whatever")
    c.expect_exact("Error opening ")
    c.expect_exact("vantrel> ")  # the current database is back, under its new passphrase
    c.send("SELECT 41 + 1 AS v;\r")
    c.expect_exact("42")
    c.expect_exact("vantrel> ")
    # A fatal end has a non-zero status: the file is gone when the fallback
    # tries to open it again.
    os.rename(dbp, dbp + ".away")
    c.send(f".open {nope}\r")
    c.expect_exact("Enter passphrase: ")
    c.sendline("whatever")
    c.expect_exact("Fatal: cannot reopen original database: ")
    c.expect(pexpect.EOF)
    c.close()
    assert c.exitstatus == 1


def test_ctrl_c_ends_the_wait_of_listen(tmp_path, dbp):
    key = base64.b64encode(bytes(range(32))).decode()
    c = spawn(["--passphrase", K, dbp], tmp_path)
    c.expect_exact("vantrel> ")
    c.send(f".listen 0 {key}\r")
    c.expect_exact("Listening on 0.0.0.0:")
    time.sleep(0.3)
    c.send("\x03")
    c.expect_exact("Error accepting connection: interrupted")
    c.expect_exact("vantrel> ")
    c.send("SELECT 7 AS n;\r")
    c.expect_exact("│ 7 │")
    c.send("\x04")
    c.expect(pexpect.EOF)
    c.close()
    assert c.exitstatus == 0


def test_narrow_terminal_wraps_wide_cells(tmp_path, dbp):
    long = "word " * 20
    c = spawn(["--passphrase", K, dbp], tmp_path, dimensions=(40, 40))
    c.expect_exact("vantrel> ")
    c.send(f"SELECT 1 AS id, '{long.strip()}' AS t, '漢字テスト' AS cjk;\r")
    c.expect_exact("(1 row)")
    table = c.before[c.before.find("┌"):]
    lines = [ln for ln in table.replace("\r", "").split("\n") if ln]
    assert lines, c.before
    widths = set()
    import unicodedata
    for ln in lines:
        widths.add(sum(2 if unicodedata.east_asian_width(ch) in "WF" else 1 for ch in ln))
    assert len(widths) == 1 and widths.pop() <= 40, lines
    c.send("\x04")
    c.expect(pexpect.EOF)


def test_ctrl_c_stops_piped_input(dbp):
    import signal
    env = dict(os.environ, VANTREL_KEY=K)
    p = subprocess.Popen(SHELL + [dbp], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         env=env)
    try:
        p.stdin.write(b".mode csv\nSELECT 1 AS a;\n")
        p.stdin.flush()
        time.sleep(1.0)  # waiting for more input
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=30)
    finally:
        p.kill()
    assert (p.returncode, out, err) == (1, b"a\n1\n", b"Error: interrupted\n")
