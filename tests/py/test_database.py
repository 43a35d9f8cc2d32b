"""connect, DatabaseOptions, the open-database registry, Database lifecycle,
administration and key escrow."""

import inspect
import os
import queue
import random
import threading
import time

import pytest

import dadidazod as dz

from conftest import FAST, K


def files_of(directory):
    return {name: open(os.path.join(directory, name), "rb").read() for name in sorted(os.listdir(directory))}


# ---------------------------------------------------------------- options

@pytest.mark.parametrize("kwargs,exc,message,note", [
    ({"kdf": "PBKDF2-HMAC"}, ValueError, "unknown kdf 'pbkdf2-hmac' (argon2id|pbkdf2)", None),
    ({"sync_mode": "Fast"}, ValueError, "unknown sync_mode 'fast' (full|normal|off)", None),
    ({"argon2_profile": "LAPTOP"}, ValueError, "unknown argon2_profile 'laptop' (iot|desktop|server)", None),
    ({"pbkdf2_iterations": 2**32}, OverflowError, None, "while processing 'pbkdf2_iterations'"),
    ({"pbkdf2_iterations": -1}, OverflowError, None, "while processing 'pbkdf2_iterations'"),
    ({"cache_size": -1}, OverflowError, None, "while processing 'cache_size'"),
    ({"cache_size": 2**64}, OverflowError, None, "while processing 'cache_size'"),
    ({"secure_delete": None}, TypeError, None, "while processing 'secure_delete'"),
    ({"kdf": 1}, TypeError, None, "while processing 'kdf'"),
    # Integers are converted before any text is parsed.
    ({"kdf": "nope", "pbkdf2_iterations": 2**32}, OverflowError, None, "while processing 'pbkdf2_iterations'"),
])
def test_options_refused(kwargs, exc, message, note):
    with pytest.raises(exc) as info:
        dz.DatabaseOptions(**kwargs)
    if message is not None:
        assert str(info.value) == message
    assert getattr(info.value, "__notes__", [None]) == [note]


def test_options_accepted_forms_and_binding():
    dz.DatabaseOptions(sync_mode="OFF", kdf="PBKDF2HMACSHA256", argon2_profile="Server", cache_size=0,
                       pbkdf2_iterations=2**32 - 1, secure_delete=True)
    dz.DatabaseOptions(cache_size=2**64 - 1, sync_mode=None, kdf=None)
    with pytest.raises(TypeError, match=r"^DatabaseOptions.__new__\(\) takes 0 positional arguments but 1 was given$"):
        dz.DatabaseOptions(True)
    doc = dz.DatabaseOptions.__doc__
    assert doc.startswith("Create-time security/durability knobs for [`connect`] (all optional):\n")
    # Every option the constructor takes is listed with its meaning.
    names = list(inspect.signature(dz.DatabaseOptions).parameters)
    assert names == ["secure_delete", "cache_size", "sync_mode", "kdf", "pbkdf2_iterations", "argon2_profile"]
    for name in names:
        assert f"\n- `{name}`: " in doc, name


def test_zero_cache_is_refused_at_connect_without_a_file(tmp_path):
    for path in (str(tmp_path / "zero.db"), None):
        with pytest.raises(dz.OperationalError, match=r"^I/O error: cache_size must be at least 1 page$"):
            dz.connect(path, key=K, options=dz.DatabaseOptions(argon2_profile="iot", cache_size=0))
    assert os.listdir(tmp_path) == []


def test_options_reach_the_database(tmp_path):
    for kdf in ("argon2id", "pbkdf2"):
        path = str(tmp_path / (kdf + ".db"))
        opts = dz.DatabaseOptions(kdf=kdf, argon2_profile="iot", pbkdf2_iterations=600000, sync_mode="normal",
                                  cache_size=16, secure_delete=True)
        d = dz.connect(path, key=K, options=opts)
        d.close()
        # The key file records the KDF: byte 45 is its id.
        assert open(path + ".vantrel-keys", "rb").read()[45] == (1 if kdf == "pbkdf2" else 0)
        dz.connect(path, key=K).close()
    with pytest.raises(dz.VantrelError):
        dz.connect(str(tmp_path / "few.db"), key=K, options=dz.DatabaseOptions(kdf="pbkdf2", pbkdf2_iterations=1000))


# ---------------------------------------------------------------- connect

@pytest.mark.parametrize("call,exc,text,note", [
    (lambda: dz.connect(b"x.db", key=K), TypeError, "'bytes' object cannot be converted to a str", "path"),
    (lambda: dz.connect(None, key=b"k"), TypeError, "'bytes' object cannot be converted to a str", "key"),
    (lambda: dz.connect(None, key=K, create=1), TypeError, "'int' object cannot be converted to a bool", "create"),
    (lambda: dz.connect(None, key=K, region_keys=None), TypeError,
     "'NoneType' object cannot be converted to a bool", "region_keys"),
    (lambda: dz.connect(None, key=K, options={}), TypeError,
     "'dict' object is not an instance of 'DatabaseOptions'", "options"),
    (lambda: dz.connect(None), TypeError, "connect() missing 1 required keyword argument: 'key'", None),
])
def test_connect_argument_errors(call, exc, text, note):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value) == text
    assert getattr(info.value, "__notes__", [None]) == [f"while processing '{note}'" if note else None]


def test_in_memory_databases_are_separate_and_leave_no_files(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    dbs = [dz.connect(path, key=K, options=FAST) for path in (None, "", ":memory:", None)]
    assert len({id(d) for d in dbs}) == 4
    for d in dbs:
        assert d.audit_log_path() is None
        assert d.stats()["high_water_mark"] >= 1
        d.close()
    assert os.listdir(tmp_path) == []
    # The upper-case spelling is an ordinary file name.
    dz.connect(":MEMORY:", key=K, options=FAST).close()
    assert ":MEMORY:" in os.listdir(tmp_path)
    with pytest.raises(dz.VantrelError, match="requires a file-backed database"):
        dz.connect(None, key=K, region_keys=True, options=FAST)


def test_create_open_and_wrong_keys(p, tmp_path):
    with pytest.raises(dz.OperationalError) as e:
        dz.connect(p, key=K, create=False, options=FAST)
    assert str(e.value) == (f"I/O error: database file {p}: No such file or directory (os error 2); "
                            "connect with create=True to create a new database")
    assert os.listdir(tmp_path) == []
    d = dz.connect(p, key=K, options=FAST)
    assert repr(d) == "Database(open)" and d.is_closed is False
    assert d.audit_log_path() == p + ".vantrel-audit"
    d.close()
    assert sorted(os.listdir(tmp_path)) == ["notes.db", "notes.db.vantrel-audit", "notes.db.vantrel-keys"]
    with pytest.raises(dz.EncryptionError, match=r"^incorrect passphrase or wrong key file$"):
        dz.connect(p, key="nope")
    with pytest.raises(dz.OperationalError):
        dz.connect(p, key=K, create=True, options=FAST)
    dz.connect(p, key=K, create=False).close()
    dz.connect(p, key=K).close()


# ---------------------------------------------------------------- the mend of create=None

def test_self_link_is_an_error_not_a_new_database(tmp_path):
    p = str(tmp_path / "loop.db")
    os.symlink(p, p)
    with pytest.raises(dz.OperationalError) as e:
        dz.connect(p, key=K, options=FAST)
    assert str(e.value) == f"I/O error: database file {p}: Too many levels of symbolic links (os error 40)"
    assert os.listdir(tmp_path) == ["loop.db"]


def test_unreadable_metadata_is_an_error_not_a_new_database(hooks, p, tmp_path):
    # The hooks' own `connect` runs under their fault plan: the first counted
    # file operation of a connect to an existing file is its metadata read.
    dz.connect(p, key=K, options=FAST).close()
    before = files_of(tmp_path)
    hooks.arm_file_fault("eio", 1)
    try:
        with pytest.raises(dz.OperationalError) as e:
            hooks.connect(p, key=K)
        assert str(e.value) == f"I/O error: database file {p}: Input/output error (os error 5)"
    finally:
        hooks.disarm_file_fault()
    assert files_of(tmp_path) == before
    hooks.connect(p, key=K).close()


# ---------------------------------------------------------------- registry

class Worker:
    """A second thread that runs the calls it is given, one at a time."""

    def __init__(self):
        self.jobs = queue.Queue()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while True:
            job, box = self.jobs.get()
            if job is None:
                return
            try:
                box.put((True, job()))
            except BaseException as e:  # noqa: BLE001 - handed back to the caller
                box.put((False, e))

    def call(self, job):
        box = queue.Queue()
        self.jobs.put((job, box))
        ok, value = box.get()
        if not ok:
            raise value
        return value

    def stop(self):
        self.jobs.put((None, None))
        self.thread.join()


@pytest.fixture
def worker():
    w = Worker()
    yield w
    w.stop()


def test_second_connect_reuses_the_open_database(p, tmp_path, monkeypatch, worker):
    a = dz.connect(p, key=K, options=FAST)
    b = dz.connect(p, key=K)
    assert a is not b
    # Another spelling of the same file reaches the open database; a second
    # open would fail on the file's lock.
    os.symlink(p, str(tmp_path / "alias.db"))
    os.mkdir(str(tmp_path / "sub"))
    monkeypatch.chdir(tmp_path)
    via_link = dz.connect(str(tmp_path / "alias.db"), key=K)
    via_relative = dz.connect("sub/..//./notes.db", key=K)

    # The checks in their order: the key first, then the thread, create,
    # region_keys and options.
    with pytest.raises(dz.EncryptionError) as info:
        worker.call(lambda: dz.connect("notes.db", key="x", create=True, options=FAST))
    assert str(info.value) == "wrong passphrase for notes.db, which this process already holds open"
    with pytest.raises(dz.ProgrammingError) as info:
        worker.call(lambda: dz.connect(p, key=K, create=True, options=FAST))
    assert str(info.value) == (
        f"{p} is open on another thread of this process. A connection belongs to the thread that opened it, so "
        "open it once and dispatch work to that thread, or pass a Memory or MemoryMaintenance capability, which "
        "any thread may use.")
    with pytest.raises(dz.ProgrammingError) as info:
        dz.connect(p, key=K, create=True, region_keys=True, options=FAST)
    assert str(info.value) == (
        f"{p} is already open in this process, so `create=True` cannot be honoured. Use a different path, or "
        "connect without `create`.")
    with pytest.raises(dz.ProgrammingError) as info:
        dz.connect(p, key=K, region_keys=True, options=FAST)
    assert str(info.value) == f"{p} is already open in this process with region_keys=false"
    with pytest.raises(dz.ProgrammingError) as info:
        dz.connect(p, key=K, options=dz.DatabaseOptions())
    assert str(info.value) == (
        f"{p} is already open in this process, so `options` cannot be applied. Pass them on the first connect.")

    for d in (a, b, via_link, via_relative):
        d.close()
    other = worker.call(lambda: dz.connect(p, key=K))
    with pytest.raises(dz.ProgrammingError, match="is open on another thread"):
        dz.connect(p, key=K)
    worker.call(other.close)
    dz.connect(p, key=K).close()


def test_passphrase_change_through_an_open_database(p):
    a = dz.connect(p, key=K, options=FAST)
    a.change_passphrase(K, "k2")
    b = dz.connect(p, key="k2")
    with pytest.raises(dz.EncryptionError, match=r"^wrong passphrase for .*, which this process already holds open$"):
        dz.connect(p, key=K)
    assert a.verify_passphrase("k2") is True and a.verify_passphrase(K) is False
    a.close()
    b.close()
    with pytest.raises(dz.EncryptionError, match=r"^incorrect passphrase or wrong key file$"):
        dz.connect(p, key=K)
    dz.connect(p, key="k2").close()


def test_registry_against_a_model(tmp_path, worker):
    """Seeded random connects, closes and passphrase changes on two files
    from two threads, against a model of the registry's rules."""
    seed = int(os.environ.get("DADIDAZOD_TEST_SEED", random.randrange(2**32)))
    rng = random.Random(seed)
    paths = [str(tmp_path / "a.db"), str(tmp_path / "b.db")]
    model = {path: {"exists": False, "key": "k0", "region_keys": False, "open": []} for path in paths}
    run = [lambda f: f(), worker.call]
    keys = ["k0", "k1", "k2"]

    def expected(path, thread, key, create, options, region_keys):
        m = model[path]
        if m["open"]:
            if key != m["key"]:
                return dz.EncryptionError, "wrong passphrase for"
            if any(t != thread for t, _ in m["open"]):
                return dz.ProgrammingError, "is open on another thread"
            if create is True:
                return dz.ProgrammingError, "`create=True` cannot be honoured"
            if region_keys != m["region_keys"]:
                return dz.ProgrammingError, "with region_keys="
            if options is not None:
                return dz.ProgrammingError, "`options` cannot be applied"
            return None
        if not m["exists"]:
            return (dz.OperationalError, "No such file or directory") if create is False else None
        if create is True:
            return dz.OperationalError, "File exists"
        if key != m["key"]:
            return dz.EncryptionError, "incorrect passphrase or wrong key file"
        return None

    try:
        for step in range(300):
            path = rng.choice(paths)
            m = model[path]
            action = rng.random()
            if action < 0.3 and m["open"]:
                thread, d = m["open"].pop(rng.randrange(len(m["open"])))
                run[thread](d.close)
                continue
            if action < 0.4 and m["open"]:
                thread, d = rng.choice(m["open"])
                new = rng.choice(keys)
                run[thread](lambda: d.change_passphrase(m["key"], new))
                m["key"] = new
                continue
            thread = rng.randrange(2)
            key = m["key"] if rng.random() < 0.7 else rng.choice(keys)
            create = rng.choice([None, None, True, False])
            # A first open always takes the cheap KDF profile; options only
            # matter to an open database.
            options = (FAST if rng.random() < 0.5 else None) if m["open"] else FAST
            region_keys = rng.random() < 0.2
            want = expected(path, thread, key, create, options, region_keys)
            kwargs = {"key": key, "create": create, "options": options, "region_keys": region_keys}
            if os.environ.get("DADIDAZOD_TEST_TRACE"):
                print(step, path[-4:], thread, kwargs, m["key"], want, [t for t, _ in m["open"]])
            if want is None:
                d = run[thread](lambda: dz.connect(path, **kwargs))
                if not m["open"]:
                    m["region_keys"] = region_keys
                if not m["exists"]:
                    m["key"] = key  # a new database takes the key it was created with
                m["exists"] = True
                m["open"].append((thread, d))
            else:
                with pytest.raises(want[0], match=want[1]):
                    run[thread](lambda: dz.connect(path, **kwargs))
    except BaseException:
        print(f"registry model seed {seed}, step {step}")
        raise
    finally:
        for m in model.values():
            for thread, d in m["open"]:
                run[thread](d.close)


# ---------------------------------------------------------------- lifecycle

def test_close_is_idempotent_and_guards_every_method(db, worker):
    assert db.close() is None and db.close() is None
    assert db.is_closed is True and repr(db) == "Database(closed)"
    for call in (db.stats, db.integrity_check, db.verify_audit_log, db.audit_log_path, lambda: db.backup("x"),
                 lambda: db.verify_passphrase(K), lambda: db.set_cancel(None)):
        with pytest.raises(dz.ProgrammingError, match=r"^operation on a closed Database$"):
            call()
    with pytest.raises(TypeError) as info:
        db.set_cancel(1)
    assert info.value.__notes__ == ["while processing 'token'"]
    with pytest.raises(dz.ProgrammingError, match=r"^Database operations must run on the thread that opened"):
        worker.call(db.stats)
    with db as same:
        assert same is db


def test_other_threads_and_borrows(p, hooks, worker):
    d = dz.connect(p, key=K, options=FAST)
    thread_text = ("Database operations must run on the thread that opened the handle; pass its Memory or "
                   "MemoryMaintenance capability across threads instead")
    for call in (d.stats, d.__enter__, lambda: d.set_cancel(None)):
        with pytest.raises(dz.ProgrammingError) as info:
            worker.call(call)
        assert str(info.value) == thread_text
    assert worker.call(lambda: repr(d)) == "Database(open)"
    assert worker.call(lambda: d.is_closed) is False

    # A call in flight holds a shared borrow: close from another thread
    # fails at once instead of waiting; afterwards it succeeds.
    entered, release = dz.CancelToken(), dz.CancelToken()
    holder = threading.Thread(target=hooks.hold_database, args=(d, entered, release))
    holder.start()
    try:
        while not entered.is_cancelled and holder.is_alive():
            time.sleep(0.001)
        assert entered.is_cancelled
        for close in (lambda: worker.call(d.close), d.close, lambda: d.__exit__(None, None, None)):
            with pytest.raises(RuntimeError, match=r"^Already borrowed$"):
                close()
        assert d.is_closed is False
    finally:
        release.cancel()
        holder.join()
    worker.call(d.close)
    assert d.is_closed
    with pytest.raises(dz.ProgrammingError, match="must run on the thread"):
        worker.call(d.stats)


def test_with_block_closes_and_propagates(p):
    with pytest.raises(KeyError):
        with dz.connect(p, key=K, options=FAST) as d:
            raise KeyError("boom")
    assert d.is_closed
    assert d.__exit__() is False


# Steps on three handles a, b, c over one file that holds t = {1}:
# (handle, sql) runs a statement; ("script", h, sql[, error]) runs a script
# (that fails with `error`); ("close",
# h) closes; ("drop", h) lets the object go unclosed, ("drop on worker", h)
# lets it go on another thread; ("with", h, sqls) runs the statements in h's
# `with` block and raises out of it; ("in", h, flag) checks in_transaction.
# Then every handle left closes and the file opens again: t must hold `kept`.
HANDLE_CASES = {
    "with block raising after BEGIN": (
        [("with", "c", ["BEGIN", "INSERT INTO t VALUES (2)"]), ("in", "b", False),
         ("b", "INSERT INTO t VALUES (3)")],
        {1, 3}),
    "BEGIN through one, COMMIT through another": (
        [("a", "BEGIN"), ("a", "INSERT INTO t VALUES (2)"), ("b", "COMMIT"), ("close", "a"),
         ("b", "INSERT INTO t VALUES (3)")],
        {1, 2, 3}),
    "the opener closes: the others' writes in its transaction go with it": (
        [("a", "BEGIN"), ("b", "INSERT INTO t VALUES (2)"), ("close", "a"), ("in", "b", False),
         ("b", "INSERT INTO t VALUES (3)")],
        {1, 3}),
    "another handle closing leaves the transaction open": (
        [("a", "BEGIN"), ("a", "INSERT INTO t VALUES (2)"), ("close", "b"), ("in", "a", True),
         ("a", "COMMIT")],
        {1, 2}),
    "a later transaction of another handle is not the closer's": (
        [("a", "BEGIN"), ("b", "COMMIT"), ("b", "BEGIN"), ("b", "INSERT INTO t VALUES (2)"), ("close", "a"),
         ("in", "b", True), ("b", "COMMIT")],
        {1, 2}),
    "a script run inside another handle's transaction": (
        [("a", "BEGIN"), ("script", "b", "INSERT INTO t VALUES (2); INSERT INTO t VALUES (3)"), ("close", "a"),
         ("in", "b", False), ("b", "INSERT INTO t VALUES (4)")],
        {1, 4}),
    "a script that begins and ends its own transaction": (
        [("script", "b", "BEGIN; INSERT INTO t VALUES (2); COMMIT"), ("a", "BEGIN"), ("close", "b"),
         ("in", "a", True), ("a", "COMMIT")],
        {1, 2}),
    "a failed statement after BEGIN in a script still leaves its owner": (
        [("script", "a", "BEGIN; INSERT INTO t VALUES (2); INSERT INTO nowhere VALUES (1)", dz.ProgrammingError), ("close", "a"),
         ("in", "b", False), ("b", "INSERT INTO t VALUES (3)")],
        {1, 3}),
    "ended and begun again by the same handle": (
        [("a", "BEGIN"), ("a", "ROLLBACK"), ("b", "BEGIN"), ("b", "INSERT INTO t VALUES (2)"), ("close", "a"),
         ("b", "COMMIT")],
        {1, 2}),
    "an opener collected unclosed": (
        [("a", "BEGIN"), ("a", "INSERT INTO t VALUES (2)"), ("drop", "a"), ("in", "b", False),
         ("b", "INSERT INTO t VALUES (3)")],
        {1, 3}),
    "an opener collected on another thread": (
        [("a", "BEGIN"), ("a", "INSERT INTO t VALUES (2)"), ("drop on worker", "a"), ("in", "b", False),
         ("b", "INSERT INTO t VALUES (3)")],
        {1, 3}),
    "the last handle closing": (
        [("close", "b"), ("close", "c"), ("a", "BEGIN"), ("a", "INSERT INTO t VALUES (2)"), ("close", "a")],
        {1}),
}


@pytest.mark.parametrize("steps,kept", HANDLE_CASES.values(), ids=HANDLE_CASES.keys())
def test_closing_a_handle_ends_the_transaction_it_began(p, worker, steps, kept):
    first = dz.connect(p, key=K, options=FAST)
    first.execute("CREATE TABLE t (x INTEGER PRIMARY KEY)")
    first.execute("INSERT INTO t VALUES (1)")
    handles = {"a": first, "b": dz.connect(p, key=K), "c": dz.connect(p, key=K)}
    del first
    for step in steps:
        kind, name = step[0], step[1]
        if kind == "close":
            handles.pop(name).close()
        elif kind == "drop":
            del handles[name]
        elif kind == "drop on worker":
            held = [handles.pop(name)]
            worker.call(held.clear)
        elif kind == "with":
            with pytest.raises(KeyError):
                with handles.pop(name) as d:
                    for sql in step[2]:
                        d.execute(sql)
                    raise KeyError("boom")
        elif kind == "in":
            assert handles[name].in_transaction() is step[2], step
        elif kind == "script" and len(step) > 3:
            with pytest.raises(step[3]):
                handles[name].execute_script(step[2])
        elif kind == "script":
            handles[name].execute_script(step[2])
        else:
            assert handles[kind].execute(name) in (None, 1)
    for d in handles.values():
        d.close()
    handles.clear()
    with dz.connect(p, key=K) as again:
        assert {row[0] for row in again.query("SELECT x FROM t").rows} == kept


# ---------------------------------------------------------------- administration

def test_statistics_and_a_fresh_integrity_check(db):
    s = db.stats()
    assert list(s) == ["tree_depth", "entry_count", "total_pages", "high_water_mark", "merkle_root"]
    assert isinstance(s["merkle_root"], bytes) and len(s["merkle_root"]) == 28
    report = db.integrity_check()
    assert report == {"ok": True, "pages_checked": report["pages_checked"], "error_count": 0, "tampered_count": 0,
                      "errors": []}
    assert report["pages_checked"] >= 1
    with pytest.raises(TypeError) as info:
        db.integrity_check(quiet="yes")
    assert info.value.__notes__ == ["while processing 'quiet'"]


def test_integrity_dict_classifies_findings(hooks):
    d = hooks.integrity_dict([5, 6, 0], 9)
    assert (d["ok"], d["pages_checked"], d["error_count"], d["tampered_count"]) == (False, 9, 3, 2)
    assert [(e["kind"], e["tampered"]) for e in d["errors"]] == [
        ("page_read_failed", False), ("page_tampered", True), ("commit_slot_checksum_mismatch", True)]
    assert d["errors"][0]["message"] == "page:3 could not be read: Input/output error (os error 5)"
    tampering = {0, 1, 2, 3, 4, 6, 7}
    d = hooks.integrity_dict(list(range(38)), 0)
    assert d["tampered_count"] == len(tampering)
    assert [i for i, e in enumerate(d["errors"]) if e["tampered"]] == sorted(tampering)
    assert len({e["kind"] for e in d["errors"]}) == 38


def test_cancelled_integrity_check_writes_no_audit_entry(db):
    before = db.verify_audit_log()["entries_verified"]
    token = dz.CancelToken()
    db.set_cancel(token)
    token.cancel()
    with pytest.raises(dz.OperationalError, match=r"^the operation was cancelled$"):
        db.integrity_check()
    db.set_cancel()
    db.integrity_check(quiet=True)
    assert db.verify_audit_log()["entries_verified"] == before


def test_audit_log_records_and_detects_alteration(tmp_path):
    p, b, c, e = (str(tmp_path / n) for n in ("a.db", "copy-b.db", "copy-c.db", "a.escrow"))
    d = dz.connect(p, key=K, options=FAST)
    d.integrity_check()
    d.integrity_check(quiet=True)
    d.backup(b)
    d.compact(c)
    assert d.verify_passphrase(K) is True
    d.change_passphrase(K, "k2")
    d.export_key_backup("k2", "bp", e)
    assert d.verify_audit_log() == {"entries_verified": 6, "chain_valid": True, "chain_break_at": None}
    log = bytearray(open(p + ".vantrel-audit", "rb").read())
    at = log.find(b.encode())
    assert at > 0
    log[at + len(b) - 2] ^= 0x01
    open(p + ".vantrel-audit", "wb").write(bytes(log))
    assert d.verify_audit_log() == {"entries_verified": 2, "chain_valid": False, "chain_break_at": 3}
    d.close()
    for copy in (b, c):
        dz.connect(copy, key=K).close()


@pytest.mark.parametrize("opening,refused", [
    (["BEGIN"], True),
    (["BEGIN", "SELECT x FROM t"], True),
    (["BEGIN READ ONLY"], False),
    (["BEGIN READ ONLY", "SELECT x FROM t"], False),
])
def test_copies_inside_a_transaction(tmp_path, opening, refused):
    p = str(tmp_path / "a.db")
    d = dz.connect(p, key=K, options=FAST)
    d.execute("CREATE TABLE t (x INTEGER PRIMARY KEY)")
    d.execute("INSERT INTO t VALUES (1)")
    for sql in opening:
        d.execute(sql)
    before = files_of(str(tmp_path))
    for copy, name in ((d.backup, "backup"), (d.compact, "compact")):
        target = str(tmp_path / f"{name}.db")
        if refused:
            with pytest.raises(dz.ProgrammingError) as info:
                copy(target)
            assert str(info.value) == (f"{name} refuses while a read-write transaction is open, even one that has "
                                       "only read since BEGIN; end it with COMMIT or ROLLBACK first")
            assert files_of(str(tmp_path)) == before
        else:
            copy(target)
    d.execute("COMMIT")
    if refused:
        d.backup(str(tmp_path / "backup.db"))
        d.compact(str(tmp_path / "compact.db"))
    d.close()
    for name in ("backup", "compact"):
        with dz.connect(str(tmp_path / f"{name}.db"), key=K) as copied:
            assert copied.query("SELECT x FROM t").rows == [(1,)]


def test_copy_onto_an_existing_file_names_it_and_writes_nothing(tmp_path):
    a, b, plain = (str(tmp_path / n) for n in ("a.db", "b.db", "plain.txt"))
    d = dz.connect(a, key=K, options=FAST)
    d.execute("CREATE TABLE t (id INTEGER PRIMARY KEY)")
    d.execute("INSERT INTO t VALUES (1)")
    other = dz.connect(b, key=K, options=FAST)
    open(plain, "wb").write(b"not a database")
    before = files_of(str(tmp_path))
    for copy, noun in ((d.backup, "a backup"), (d.compact, "a compacted copy")):
        for target in (a, b, plain):
            with pytest.raises(dz.OperationalError) as info:
                copy(target)
            assert str(info.value) == (f"I/O error: {target} already exists; {noun} is never written over an "
                                       "existing file, so nothing was written")
    assert files_of(str(tmp_path)) == before
    assert d.query("SELECT id FROM t").rows == [(1,)]
    assert other.query("SELECT 1").rows == [(1,)]
    d.close()
    other.close()
    again = dz.connect(a, key=K)
    assert again.query("SELECT id FROM t").rows == [(1,)]
    again.close()

def test_copies_into_a_missing_directory_name_their_file(tmp_path):
    d = dz.connect(str(tmp_path / "a.db"), key=K, options=FAST)
    before = files_of(str(tmp_path))
    missing = str(tmp_path / "nodir" / "x")
    for copy, role in ((d.backup, "database file"), (d.compact, "database file"),
                       (lambda p: d.export_key_backup(K, "escrow pass", p), "key backup")):
        with pytest.raises(dz.OperationalError) as info:
            copy(missing)
        assert str(info.value) == f"I/O error: {role} {missing}: No such file or directory (os error 2)"
    assert files_of(str(tmp_path)) == before
    d.close()


def test_in_memory_refusals():
    d = dz.connect(None, key=K, options=FAST)
    for call in (lambda: d.backup("x.db"), lambda: d.compact("x.db")):
        with pytest.raises(dz.OperationalError) as info:
            call()
        assert str(info.value) == "I/O error: an in-memory database has no key file to copy with it"
    with pytest.raises(dz.OperationalError) as info:
        d.verify_passphrase(K)
    assert str(info.value) == "I/O error: an in-memory database has no key file to verify against"
    with pytest.raises(dz.OperationalError) as info:
        d.verify_audit_log()
    assert str(info.value) == "I/O error: audit logging is not enabled"
    assert d.integrity_check()["ok"] is True
    d.close()


# ---------------------------------------------------------------- key escrow

def test_escrow_export_and_restore(tmp_path):
    p, q, e, eq = (str(tmp_path / n) for n in ("p.db", "q.db", "p.escrow", "q.escrow"))
    d = dz.connect(p, key=K, options=FAST)
    d.export_key_backup(K, "bp", e)
    assert os.path.getsize(e) == 124
    with pytest.raises(dz.OperationalError) as info:
        d.export_key_backup(K, "bp", e)
    assert str(info.value) == f"I/O error: {e} already exists; a key backup is never written over an existing file"
    with pytest.raises(dz.VantrelError):
        d.export_key_backup("wrong", "bp", str(tmp_path / "never.escrow"))
    assert not os.path.exists(str(tmp_path / "never.escrow"))
    with pytest.raises(dz.OperationalError, match=r"^database file is locked by another process$"):
        dz.Database.restore_key_from_backup(e, "bp", "new", p)
    d.close()
    dz.connect(q, key=K, options=FAST).export_key_backup(K, "bq", eq)

    short = str(tmp_path / "short.escrow")
    open(short, "wb").write(open(e, "rb").read()[:123])
    keys = open(p + ".vantrel-keys", "rb").read()
    for args, exc, text in [
        ((short, "wrong", "new", p), dz.OperationalError,
         f"I/O error: {short} has incorrect size: expected 124 bytes, found 123"),
        ((e, "wrong", "new", p), dz.EncryptionError, "key file integrity check failed (HMAC mismatch)"),
        ((eq, "bq", "new", p), dz.EncryptionError, "key file does not match data file (file_id mismatch)"),
    ]:
        with pytest.raises(exc) as info:
            dz.Database.restore_key_from_backup(*args)
        assert str(info.value) == text
        assert open(p + ".vantrel-keys", "rb").read() == keys

    os.remove(p + ".vantrel-keys")
    dz.Database.restore_key_from_backup(backup=e, backup_pass="bp", new_db_pass="new", db_path=p)
    d = dz.connect(p, key="new")
    assert d.integrity_check()["ok"] is True
    d.close()
    with pytest.raises(dz.EncryptionError, match=r"^incorrect passphrase or wrong key file$"):
        dz.connect(p, key=K)


def test_passphrase_change_names_the_key_file(tmp_path):
    p = str(tmp_path / "p.db")
    d = dz.connect(p, key=K, options=FAST)
    os.rename(p + ".vantrel-keys", p + ".moved")
    with pytest.raises(dz.OperationalError) as info:
        d.change_passphrase(K, "k2")
    assert str(info.value).startswith(f"I/O error: key file {p}.vantrel-keys: No such file or directory"), info.value
    os.rename(p + ".moved", p + ".vantrel-keys")
    d.change_passphrase(K, "k2")
    d.close()
    dz.connect(p, key="k2").close()


def test_restore_with_a_failing_directory_sync(hooks, tmp_path):
    p, e = str(tmp_path / "p.db"), str(tmp_path / "p.escrow")
    d = dz.connect(p, key=K, options=FAST)
    d.export_key_backup(K, "bp", e)
    d.close()
    # Count the restore's file operations; the directory sync is the last.
    hooks.arm_file_fault("none", 0)
    hooks.Database.restore_key_from_backup(e, "bp", "first", p)
    last = hooks.counted_file_operations()
    hooks.arm_file_fault("eio", last)
    try:
        with pytest.raises(dz.OperationalError) as info:
            hooks.Database.restore_key_from_backup(e, "bp", "second", p)
    finally:
        hooks.disarm_file_fault()
    assert str(info.value) == ("key-file restore completed, but its directory entry could not be confirmed durable: "
                               "Input/output error (os error 5)")
    dz.connect(p, key="second").close()


@pytest.mark.parametrize("method,args,names", [
    ("restore_key_from_backup", (1, "b", "n", "p"), "backup"),
    ("restore_key_from_backup", ("e", "b", "n", b"p.db"), "db_path"),
    ("restore_key_from_backup", ("e", None, "n", "p.db"), "backup_pass"),
])
def test_restore_argument_errors(method, args, names):
    with pytest.raises(TypeError) as info:
        getattr(dz.Database, method)(*args)
    assert info.value.__notes__ == [f"while processing '{names}'"]
