"""Replication between two `dadidazod` shells through pipes on loopback: the
first sync, a sync back and an idle one, and a seeded model of alternating
pushes in which each receiver ends up holding every row of its sender."""

import os
import random
import re
import subprocess
import sys

import pytest

import dadidazod as dz

from conftest import FAST, K

SCRIPT = os.path.join(os.path.dirname(sys.executable), "dadidazod")
if os.path.exists(SCRIPT):
    SHELL = [SCRIPT]
else:
    SHELL = [sys.executable, "-c", "import sys, dadidazod; sys.argv[0] = 'dadidazod'; "
             "sys.exit(dadidazod.cli_main(sys.argv))"]


def env():
    e = dict(os.environ)
    e.pop("VANTREL_KEY", None)
    return e


def sh(db, stdin):
    r = subprocess.run(SHELL + ["--passphrase", K, db], input=stdin.encode(), capture_output=True, env=env(),
                       timeout=60)
    return r.returncode, r.stdout.decode(), r.stderr.decode()


def push(sender, receiver, key):
    """`receiver` listens on a port of the system's choice; `sender` syncs to it."""
    listener = subprocess.Popen(SHELL + ["--passphrase", K, receiver], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env())
    listener.stdin.write(f".listen 0 {key}\n".encode())
    listener.stdin.close()
    first = listener.stdout.readline().decode()  # printed before the accept
    m = re.fullmatch(r"Listening on 0\.0\.0\.0:(\d+)\.\.\.\n", first)
    assert m, first
    port = m.group(1)
    _, out, _ = sh(sender, f".sync 127.0.0.1:{port} {key}\n")
    rest = listener.stdout.read().decode()
    listener.wait(timeout=60)
    return port, out, first + rest


def rows(db, table="t"):
    d = dz.connect(db, key=K, options=FAST)
    try:
        return d.execute(f"SELECT * FROM {table} ORDER BY id").rows
    finally:
        d.close()


def make(path, *statements):
    d = dz.connect(path, key=K, options=FAST, create=True)
    for s in statements:
        d.execute(s)
    d.close()
    return path


@pytest.fixture
def key(tmp_path):
    scratch = make(str(tmp_path / "scratch.db"))
    _, out, _ = sh(scratch, ".keygen\n")
    assert len(out) == 45
    return out.strip()


def test_two_shells_in_step(tmp_path, key):
    a = make(str(tmp_path / "a.db"), "CREATE TABLE t (id INTEGER PRIMARY KEY, s TEXT)",
             "INSERT INTO t VALUES (1, 'one'), (2, 'two'), (3, 'three')")
    b = make(str(tmp_path / "b.db"))
    port, sent, listened = push(a, b, key)
    assert sent.startswith(f"Syncing to 127.0.0.1:{port}...\n")
    assert "  t: 3 entries\n" in sent
    assert re.search(r"Synced \d+ table\(s\), \d+ total entries\.\n$", sent)
    assert re.match(r"Listening on 0\.0\.0\.0:\d+\.\.\.\nConnection from 127\.0\.0\.1:\d+\n", listened)
    assert listened[listened.index("  "):] == sent[sent.index("  "):]
    assert rows(a) == rows(b)

    d = dz.connect(b, key=K, options=FAST)
    d.execute("INSERT INTO t VALUES (4, 'four')")
    d.close()
    _, sent, _ = push(b, a, key)
    assert "  t: 4 entries\n" in sent
    assert len(rows(a)) == 4 and rows(a) == rows(b)
    _, sent, listened = push(b, a, key)
    assert sent.endswith("No tables synced.\n")
    assert listened.endswith("No tables synced.\n")


def test_refusals_before_any_connection(tmp_path, key):
    a = make(str(tmp_path / "a.db"))
    sixteen = "AQEBAQEBAQEBAQEBAQEBAQ=="
    cases = [
        (f".sync 127.0.0.1:9 {sixteen}\n", "Error: invalid sync key: expected 32 bytes, got 16\n"),
        (".sync 127.0.0.1:9 abc\n", "Error: invalid sync key: Invalid padding\n"),
        (".sync 127.0.0.1:9 AB==\n", "Error: invalid sync key: Invalid last symbol 66, offset 1.\n"),
        (f".sync example.com:9 {key}\n", "Syncing to example.com:9...\nError: I/O error: invalid socket address syntax\n"),
        (f".listen 70000 {key}\n", "Error: invalid port '70000'\n"),
    ]
    for line, expected in cases:
        _, out, _ = sh(a, line)
        assert out == expected, line


def test_seeded_alternating_model(tmp_path, key):
    rng = random.Random(0x5EED)
    dbs = [make(str(tmp_path / f"{n}.db"), "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)") for n in "ab"]
    models = [{}, {}]
    for round_ in range(20):
        s = round_ % 2
        d = dz.connect(dbs[s], key=K, options=FAST)
        for _ in range(rng.randrange(1, 30)):
            i, v = rng.randrange(200), "x" * rng.randrange(0, 3000) + str(rng.random())
            d.execute(f"INSERT INTO t VALUES ({i}, '{v}') ON CONFLICT (id) DO UPDATE SET v = excluded.v")
            models[s][i] = v
        d.close()
        _, sent, listened = push(dbs[s], dbs[1 - s], key)
        assert "Error" not in sent + listened, (round_, sent, listened)
        models[1 - s].update(models[s])
        got = {i: v for i, v in rows(dbs[1 - s])}
        assert got == models[1 - s], f"seed 0x5EED, round {round_}"
