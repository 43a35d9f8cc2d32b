"""Replication between two `dadidazod` shells through pipes on loopback: the
first sync, a sync back and an idle one, and a seeded model of alternating
pushes in which each receiver ends up holding every row of its sender."""

import os
import random
import re
import socket
import subprocess
import threading

import pytest

import dadidazod as dz

from conftest import FAST, K
from shell_helpers import SHELL, make_db


def env():
    e = dict(os.environ)
    e.pop("VANTREL_KEY", None)
    return e


def sh(db, stdin):
    r = subprocess.run(SHELL + ["--passphrase", K, db], input=stdin.encode(), capture_output=True, env=env(),
                       timeout=60)
    return r.returncode, r.stdout.decode(), r.stderr.decode()


def listen(receiver, key):
    """A shell listening on a port of the system's choice, and that port."""
    listener = subprocess.Popen(SHELL + ["--passphrase", K, receiver], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env())
    listener.stdin.write(f".listen 0 {key}\n".encode())
    listener.stdin.close()
    first = listener.stdout.readline().decode()  # printed before the accept
    m = re.fullmatch(r"Listening on 0\.0\.0\.0:(\d+)\.\.\.\n", first)
    assert m, first
    return listener, first, m.group(1)


def push(sender, receiver, key, listen_key=None):
    """`receiver` listens (with `listen_key`, else `key`); `sender` syncs to it with `key`."""
    listener, first, port = listen(receiver, listen_key or key)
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


@pytest.fixture
def key(tmp_path):
    scratch = make_db(str(tmp_path / "scratch.db"))
    _, out, _ = sh(scratch, ".keygen\n")
    assert len(out) == 45
    return out.strip()


def test_two_shells_in_step(tmp_path, key):
    a = make_db(str(tmp_path / "a.db"), "CREATE TABLE t (id INTEGER PRIMARY KEY, s TEXT)",
             "INSERT INTO t VALUES (1, 'one'), (2, 'two'), (3, 'three')")
    b = make_db(str(tmp_path / "b.db"))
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
    a = make_db(str(tmp_path / "a.db"))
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
    dbs = [make_db(str(tmp_path / f"{n}.db"), "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)") for n in "ab"]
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


def make_listener(path, *statements):
    """`make` with the node id already stored, so that a refused session
    leaves the file exactly as it was."""
    make_db(path, *statements)
    assert sh(path, ".nodeid\n")[0] == 0
    return path


def state(db):
    """What a refused session must leave as it was: the tree's digest and
    the catalog as the shell shows it; and the integrity check's verdict."""
    d = dz.connect(db, key=K, options=FAST)
    try:
        root, ok = d.stats()["merkle_root"], d.integrity_check()["ok"]
    finally:
        d.close()
    return root, ok, sh(db, ".schema\n")[1]


REFUSED = "table 't' is defined differently by the two databases"


def test_a_table_defined_differently_refuses_the_whole_session(tmp_path, key):
    # "0m" sorts before the catalog tree: its patch is written into the
    # session before the catalog's patch is refused.
    a = make_db(str(tmp_path / "a.db"), "CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b TEXT)",
             "INSERT INTO t VALUES (1, 10, 'x'), (2, 20, 'y')",
             'CREATE TABLE "0m" (id INTEGER PRIMARY KEY, v TEXT)', """INSERT INTO "0m" VALUES (1, 'p'), (2, 'q')""",
             "CREATE TABLE fresh (id INTEGER PRIMARY KEY)", "INSERT INTO fresh VALUES (1)")
    b = make_listener(str(tmp_path / "b.db"), "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT NOT NULL)",
                      "INSERT INTO t VALUES (1, 'one'), (3, 'three')",
                      'CREATE TABLE "0m" (id INTEGER PRIMARY KEY, v TEXT)', """INSERT INTO "0m" VALUES (1, 'p')""")
    before, rows_before = state(b), (rows(b), rows(b, '"0m"'))
    assert before[1]
    _, sent, listened = push(a, b, key)
    assert sent.endswith(f"Error: sync error: remote error: {REFUSED}\n"), sent
    assert listened.endswith(f"Error: sync error: {REFUSED}\n"), listened
    assert state(b) == before
    assert (rows(b), rows(b, '"0m"')) == rows_before
    d = dz.connect(b, key=K, options=FAST)
    try:
        assert d.execute("SELECT sum(length(name)) FROM t").rows == [(8,)]
        with pytest.raises(Exception):
            d.execute("SELECT * FROM fresh")
    finally:
        d.close()

    # Once the definitions agree, the session goes through as it did before.
    d = dz.connect(b, key=K, options=FAST)
    d.execute("DROP TABLE t")
    d.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b TEXT)")
    d.execute("INSERT INTO t VALUES (3, 30, 'z')")
    d.close()
    _, sent, listened = push(a, b, key)
    assert "Error" not in sent + listened, (sent, listened)
    assert rows(b) == [(1, 10, "x"), (2, 20, "y"), (3, 30, "z")]
    assert rows(b, '"0m"') == [(1, "p"), (2, "q")] and rows(b, "fresh") == [(1,)]
    assert state(b)[1]


# Column lists the random test draws from, and the changes that make a
# definition differ.
COLUMNS = ["a INTEGER", "b TEXT", "c REAL", "d BLOB", "e TEXT NOT NULL DEFAULT ''", "f INTEGER CHECK (f >= 0)"]


def one_fewer_or_more(cols):
    return cols[:-1] if len(cols) > 1 else cols + ["z INTEGER"]


def retyped(cols):
    return [c.replace("REAL", "INTEGER") if "REAL" in c else c.replace("INTEGER", "REAL") for c in cols]


def renamed(cols):
    name = cols[0].split()[0]
    return [re.sub(rf"\b{name}\b", name + "2", cols[0])] + cols[1:]


def reordered(cols):
    return cols[1:] + cols[:1] if len(cols) > 1 else cols + ["x BLOB"]


def constrained(cols):
    first = cols[0].replace(" NOT NULL", "") if "NOT NULL" in cols[0] else cols[0] + " NOT NULL"
    return [first] + cols[1:]


CHANGES = [one_fewer_or_more, retyped, renamed, reordered, constrained]


def test_seeded_definitions_equal_sync_others_are_refused(tmp_path, key):
    rng = random.Random(0xDEF5)
    for round_ in range(10):
        cols = rng.sample(COLUMNS, rng.randrange(1, len(COLUMNS) + 1))
        theirs = cols if rng.random() < 0.5 else rng.choice(CHANGES)(list(cols))
        equal = theirs == cols
        insertable = all("NOT NULL" not in c or "DEFAULT" in c for c in theirs)
        a = make_db(str(tmp_path / f"a{round_}.db"), f"CREATE TABLE t (id INTEGER PRIMARY KEY, {', '.join(theirs)})",
                 "INSERT INTO t (id) VALUES (1), (2)" if insertable else "SELECT 1")
        b = make_listener(str(tmp_path / f"b{round_}.db"),
                          f"CREATE TABLE t (id INTEGER PRIMARY KEY, {', '.join(cols)})")
        before = state(b)
        _, sent, listened = push(a, b, key)
        where = f"seed 0xDEF5, round {round_}: {cols} against {theirs}"
        if equal:
            assert "Error" not in sent + listened, (where, sent, listened)
            assert state(b)[1], where
            assert [r[0] for r in rows(b)] == ([1, 2] if insertable else []), where
        else:
            assert sent.endswith(f"Error: sync error: remote error: {REFUSED}\n"), (where, sent)
            assert listened.endswith(f"Error: sync error: {REFUSED}\n"), (where, listened)
            assert state(b) == before, where


def serve_once(answer):
    """A plain TCP server on loopback that reads what comes, answers with
    `answer` and hangs up; its port."""
    server = socket.create_server(("127.0.0.1", 0))

    def run():
        with server:
            conn, _ = server.accept()
            with conn:
                conn.recv(4096)
                conn.sendall(answer)

    threading.Thread(target=run, daemon=True).start()
    return server.getsockname()[1]


def test_a_peer_that_does_not_speak_the_protocol_is_told_from_a_wrong_key(tmp_path, key):
    a = make_db(str(tmp_path / "a.db"), "CREATE TABLE t (id INTEGER PRIMARY KEY)")
    b = make_db(str(tmp_path / "b.db"))
    foreign = "Error: sync error: handshake failed: peer does not speak the sync protocol\n"

    port = serve_once(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n")
    _, out, _ = sh(a, f".sync 127.0.0.1:{port} {key}\n")
    assert out == f"Syncing to 127.0.0.1:{port}...\n{foreign}"

    listener, _, port = listen(b, key)
    with socket.create_connection(("127.0.0.1", int(port))) as client:
        client.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        listened = listener.stdout.read().decode()
    listener.wait(timeout=60)
    assert listened.endswith(foreign), listened

    _, other_key_out, _ = sh(b, ".keygen\n")
    _, sent, listened = push(a, b, key, listen_key=other_key_out.strip())
    assert sent.endswith("Error: sync error: handshake failed: connection lost (wrong sync key?)\n"), sent
    assert listened.endswith("Error: sync error: handshake failed: decryption failed (wrong sync key?)\n"), listened
