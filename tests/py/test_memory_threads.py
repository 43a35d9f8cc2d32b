"""Memory and MemoryMaintenance as capabilities: other threads, a closed Database, cancellation."""
import subprocess
import sys
import threading

import pytest

import dadidazod as dz
from memory_helpers import FAST, K, PyE, connect, mock_vector

E = dz.MockEmbedder
WRONG_THREAD = ("^Database operations must run on the thread that opened the handle; pass its Memory or "
                "MemoryMaintenance capability across threads instead$")


def in_thread(fn):
    out = {}

    def run():
        try:
            out["value"] = fn()
        except BaseException as e:  # handed back to the test thread
            out["error"] = e
    t = threading.Thread(target=run)
    t.start()
    t.join(60)
    assert not t.is_alive()
    if "error" in out:
        raise out["error"]
    return out.get("value")


def test_capabilities_work_on_other_threads(tmp_path):
    db = connect(str(tmp_path / "t.db"))
    m = db.memory()
    m.create_region("r", E(8))
    mm = db.memory_maintenance()
    assert in_thread(lambda: m.remember("r", {"kind": "k", "text": "from a thread"})) == 1
    assert in_thread(lambda: mm.count("r")) == 1
    with pytest.raises(dz.ProgrammingError, match=WRONG_THREAD):
        in_thread(lambda: db.execute("SELECT 1"))
    with pytest.raises(dz.ProgrammingError, match=WRONG_THREAD):
        in_thread(db.memory)
    db.close()


def test_python_embedder_waiting_on_one_database_does_not_block_another(tmp_path):
    x = connect(str(tmp_path / "x.db"))
    y = connect(str(tmp_path / "y.db"))
    entered, release = threading.Event(), threading.Event()

    def slow(texts, token):
        entered.set()
        assert release.wait(60)
        return [mock_vector(t, 8) for t in texts]

    mx, my = x.memory(), y.memory()
    mx.create_region("r", PyE(8, fail=slow))
    my.create_region("r", PyE(8))
    my.remember("r", {"kind": "k", "text": "hello"})
    result = {}
    t = threading.Thread(target=lambda: result.setdefault("id", mx.remember("r", {"kind": "k", "text": "w"})))
    t.start()
    assert entered.wait(60)
    # Thread A holds database X's engine inside its embedder; Y is free.
    assert [h.text for h in my.fetch("r", "k")] == ["hello"]
    assert my.count("r", "k") == 1
    release.set()
    t.join(60)
    assert result == {"id": 1}
    x.close()
    y.close()


def test_capabilities_outlive_close_and_keep_the_file_locked(tmp_path):
    p = str(tmp_path / "c.db")
    db = connect(p)
    m = db.memory()
    m.create_region("r", E(8))
    m.remember("r", {"kind": "k", "text": "kept"})
    mm = db.memory_maintenance()
    db.close()
    script = ("import sys, dadidazod as dz\n"
              "try:\n"
              "    dz.connect(sys.argv[1], key=sys.argv[2], options=dz.DatabaseOptions(argon2_profile='iot'))\n"
              "except dz.VantrelError as e:\n"
              "    print(e)\n"
              "else:\n"
              "    print('opened')\n")

    def other_process():
        return subprocess.run([sys.executable, "-c", script, p, K], capture_output=True, text=True,
                              timeout=120).stdout.strip()
    assert m.count("r", "k") == 1 and mm.count("r") == 1
    assert other_process() == "database file is locked by another process"
    del m
    assert mm.fetch("r")[0].text == "kept"
    assert other_process() == "database file is locked by another process"
    del mm
    assert other_process() == "opened"


def test_database_token_cancels_memory_work(tmp_path):
    db = connect(str(tmp_path / "k.db"))
    m = db.memory()
    m.create_region("r", E(8))
    mm = db.memory_maintenance()
    tok = dz.CancelToken()
    db.set_cancel(tok)
    assert m.count("r", "k") == 0
    tok.cancel()
    calls = [lambda: m.count("nope", "k"), lambda: m.remember("r", {"kind": "k", "text": "t"}),
             lambda: m.fetch("r", "k"), lambda: m.fetch_by_ids("r", [1]), lambda: m.link("r", 1, 2, "causes"),
             lambda: mm.count("r"), lambda: mm.fetch("r"), lambda: mm.fetch_by_ids("r", [1])]
    for call in calls:
        with pytest.raises(dz.OperationalError, match="^the operation was cancelled$"):
            call()
    # Another thread sees the database-wide token too.
    with pytest.raises(dz.OperationalError, match="^the operation was cancelled$"):
        in_thread(lambda: m.count("r", "k"))
    db.close()


def update_payload(m, atom, n, encrypted):
    m.update_atom_payload("u", atom, {"n": n})


def create_region(m, atom, n, encrypted):
    (m.create_encrypted_region if encrypted else m.create_region)(f"u{n}", E(8))


@pytest.mark.parametrize("write", [update_payload, create_region])
@pytest.mark.parametrize("encrypted", [False, True], ids=["plain", "encrypted"])
def test_writes_wait_for_other_writers(tmp_path, write, encrypted):
    """A payload update or a region's creation beside another thread's writes
    waits its turn: the storage admits one writer and refuses a second at
    once."""
    db = connect(str(tmp_path / "w.db"))
    m = db.memory()
    if encrypted:
        m.create_encrypted_region("u", E(8))
    else:
        m.create_region("u", E(8))
    m.create_region("other", E(8))
    atom = m.remember("u", {"kind": "k", "text": "counter", "payload": {"n": 0}})
    start = threading.Barrier(2)
    failures = []

    def writes():
        start.wait()
        for n in range(1, 60):
            try:
                write(m, atom, n, encrypted)
            except dz.VantrelError as e:
                failures.append(str(e))

    def remembers():
        start.wait()
        for i in range(60):
            m.remember("other", {"kind": "k", "text": f"note {i}"})

    threads = [threading.Thread(target=writes), threading.Thread(target=remembers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert failures == []
    if write is update_payload:
        assert m.fetch_one("u", atom).payload["n"] == 59
    db.close()
