"""Memory handles over a database and the region methods."""
import pytest

import dadidazod as dz
from memory_helpers import FAST, K, PyE, connect

E = dz.MockEmbedder
FORGOTTEN = "region '{}' has been forgotten: its content key was cryptographically erased"


@pytest.fixture
def db(tmp_path):
    d = connect(str(tmp_path / "m.db"))
    yield d
    d.close()


@pytest.fixture
def m(db):
    return db.memory()


def names(regions):
    return [r.name for r in regions]


def test_region_identity_reports_the_lowercased_row(m):
    assert m.create_region("Notes", E(8)) == 1
    r = m.region("NOTES")
    assert repr(r) == ('RegionIdentity(name="notes", dim=8, metric="cosine", encrypted=false, '
                       'model_id="mock-fnv1a-bow-v1")')
    assert (r.name, r.dim, r.metric, r.encrypted, r.model_id) == ("notes", 8, "cosine", False, "mock-fnv1a-bow-v1")
    assert m.region(" notes") is None
    assert m.create_region("nOtEs", E(8)) == 1
    with pytest.raises(dz.DataError, match="^region 'notes' exists with dim 8, embedder has dim 16$"):
        m.create_region("notes", E(16))
    assert m.create_encrypted_region("Sealed", E(4, "ip")) == 2
    assert repr(m.region("sealed")) == ('RegionIdentity(name="sealed", dim=4, metric="inner", encrypted=true, '
                                        'model_id="mock-fnv1a-bow-v1")')
    assert m.create_region('say "hi"', E(2)) == 3
    assert repr(m.region('say "hi"')).startswith(r'RegionIdentity(name="say \"hi\"", dim=2')


def test_regions_sorted_by_name_bytes(m):
    assert m.regions() == []
    for name in ["b", "a", "ab"]:
        m.create_region(name, E(4))
    assert names(m.regions()) == ["a", "ab", "b"]


def test_encrypted_regions_need_region_keys(tmp_path):
    d = dz.connect(str(tmp_path / "plain.db"), key=K, options=FAST)
    with pytest.raises(dz.ProgrammingError, match="^per-region cryptographic erasure is not enabled for this database$"):
        d.memory().create_encrypted_region("e", E(4))


def test_embedder_refusals_come_before_engine_work(m):
    with pytest.raises(TypeError) as e:
        m.create_region(5, E(4))
    assert e.value.__notes__ == ["while processing 'name'"]
    with pytest.raises(AttributeError):
        m.create_region("r", object())
    assert m.regions() == []


def test_attach_needs_an_existing_matching_region(tmp_path):
    p = str(tmp_path / "a.db")
    d = connect(p)
    m = d.memory()
    with pytest.raises(dz.ProgrammingError, match=r"^region 'x' not found \(call create_region first\)$"):
        m.attach_existing_region("x", E(4))
    m.create_region("r", PyE(4))
    m.remember("r", {"kind": "k", "text": "one"})
    d.close()
    del m
    d = connect(p)
    m = d.memory()
    with pytest.raises(dz.ProgrammingError, match="exists but is not attached to an embedder in this engine"):
        m.remember("r", {"kind": "k", "text": "two"})
    with pytest.raises(dz.DataError, match="^region 'r' exists for model 'py-e', requested 'other'; "):
        m.attach_existing_region("R", PyE(4, model_id="other"))
    assert m.attach_existing_region("R", PyE(4)) == 1
    assert m.remember("r", {"kind": "k", "text": "two"}) == 2


def test_drop_region(m, db):
    assert m.drop_region("never") is None
    m.create_region("p", E(4))
    a, b = m.remember_batch("p", [{"kind": "k", "text": "x"}, {"kind": "k", "text": "y"}])
    m.link("p", a, b, "causes")
    m.remember_if_absent_keyed("p", {"kind": "k", "text": "z"}, "key")
    assert m.drop_region("P") is None
    assert m.region("p") is None
    for table in ["memory_regions", "memory_edges", "memory_idempotency"]:
        assert db.query(f"SELECT COUNT(*) FROM {table}").rows == [(0,)]
    with pytest.raises(dz.ProgrammingError, match="not found"):
        m.count("p", "k")
    # A row deleted behind the engine's back: dropping the name removes the
    # stale attachment, so the region can be made again with another shape.
    m.create_region("q", E(4))
    db.execute("DELETE FROM memory_regions WHERE name = 'q'")
    assert m.drop_region("q") is None
    assert m.create_region("q", E(8)) > 0


def test_drop_of_encrypted_region_without_key_slot_changes_nothing(m, db):
    m.create_encrypted_region("e", E(4))
    m.remember("e", {"kind": "k", "text": "t"})
    db.execute("UPDATE memory_regions SET rsk_slot = NULL WHERE name = 'e'")
    with pytest.raises(dz.DataError, match="^encrypted region 'e' has no key slot; refusing to delete its rows "
                                           "without destroying a key$"):
        m.drop_region("e")
    assert db.query("SELECT COUNT(*) FROM memory_atoms_d4_cosine_enc").rows == [(1,)]


@pytest.mark.parametrize("model,error", [
    ("  m2  ", None),
    ("Unknown", "model id 'Unknown' is a placeholder; supply the embedder's stable model id"),
    (" DEFAULT ", "model id 'DEFAULT' is a placeholder; supply the embedder's stable model id"),
    ("\u3000 ", "model id must not be empty"),
])
def test_reclassify_region(m, model, error):
    m.create_region("r", E(4))
    if error is None:
        assert m.reclassify_region("r", model) is None
        assert m.region("r").model_id == "m2"
    else:
        with pytest.raises(dz.DataError, match=f"^{error}$"):
            m.reclassify_region("r", model)
        assert m.region("r").model_id == "mock-fnv1a-bow-v1"


def test_reclassify_to_the_same_model_keeps_the_attachment(m):
    m.create_region("r", E(4))
    m.reclassify_region("r", "mock-fnv1a-bow-v1")
    assert m.remember("r", {"kind": "k", "text": "t"}) == 1
    m.reclassify_region("r", "m2")
    with pytest.raises(dz.ProgrammingError, match="not attached"):
        m.remember("r", {"kind": "k", "text": "t"})
    with pytest.raises(dz.ProgrammingError, match=r"^region 'nope' not found \(call create_region first\)$"):
        m.reclassify_region("nope", "m2")


def test_region_whose_key_was_erased_by_a_failed_drop(m, db, tmp_path):
    m.create_region("a", E(4))
    m.create_encrypted_region("b", E(4))
    m.create_encrypted_region("c", E(4))
    m.remember("b", {"kind": "k", "text": "secret"})
    # The drop's clean-up batch fails after the region key is erased.
    db.execute("CREATE TABLE boom (x INTEGER CHECK (x > 0))")
    db.execute("CREATE TRIGGER no_drop BEFORE DELETE ON memory_regions FOR EACH ROW BEGIN "
               "INSERT INTO boom VALUES (0); END")
    with pytest.raises(dz.IntegrityError):
        m.drop_region("b")
    assert db.query("SELECT name FROM memory_regions ORDER BY name").rows == [("a",), ("b",), ("c",)]
    assert names(m.regions()) == ["a", "c"]
    with pytest.raises(dz.EncryptionError, match=f"^{FORGOTTEN.format('b')}$"):
        m.region("b")
    assert m.region("a").name == "a"
    # Repeating the drop once the batch can run finishes it.
    db.execute("DROP TRIGGER no_drop ON memory_regions")
    assert m.drop_region("b") is None
    assert names(m.regions()) == ["a", "c"]
    # A key store that cannot be read fails the whole listing.
    store = str(tmp_path / "m.db") + ".vantrel-regions"
    with open(store, "rb") as f:
        data = bytearray(f.read())
    for i in range(64, len(data)):
        data[i] ^= 0xFF
    with open(store, "r+b") as f:
        f.write(data)
    with pytest.raises(dz.IntegrityError, match="region key store is corrupt"):
        m.regions()


def test_memory_maintenance_needs_the_memory_schema(db):
    with pytest.raises(dz.DataError, match="^memory schema is not present$"):
        db.memory_maintenance()
    db.memory()
    assert type(db.memory_maintenance()) is dz.MemoryMaintenance


def test_memory_maintenance_names_the_first_missing_column(db):
    db.memory()
    db.execute("ALTER TABLE memory_regions DROP COLUMN rsk_gen")
    with pytest.raises(dz.DataError, match="^incompatible memory schema: memory_regions lacks 'rsk_gen'$"):
        db.memory_maintenance()


def test_memory_handles_of_one_file_share_one_engine(tmp_path):
    p = str(tmp_path / "s.db")
    d1 = connect(p)
    m1 = d1.memory()
    assert type(m1) is dz.Memory and m1 is not d1.memory()
    embedder = PyE(4)
    m1.create_region("r", embedder)
    d2 = dz.connect(p, key=K, region_keys=True)
    m2 = d2.memory()
    # The attachment made through the first is usable through the second.
    assert m2.remember("r", {"kind": "k", "text": "t"}) == 1
    assert embedder.calls == 1
    d1.close()
    d2.close()
    assert m1.count("r", "k") == 1


def test_in_memory_database_has_memory(tmp_path):
    d = dz.connect(None, key=K)
    m = d.memory()
    m.create_region("r", E(4))
    assert d.memory().remember("r", {"kind": "k", "text": "t"}) == 1


def test_closed_database_refuses_new_capabilities(db):
    db.close()
    for method in [db.memory, db.memory_maintenance]:
        with pytest.raises(dz.ProgrammingError, match="closed"):
            method()


def test_cancelled_token_stops_region_methods(m, db):
    m.create_region("r", E(4))
    tok = dz.CancelToken()
    db.set_cancel(tok)
    tok.cancel()
    for call in [lambda: m.regions(), lambda: m.region("r"), lambda: m.drop_region("r"),
                 lambda: m.create_region("s", E(4)), lambda: m.attach_existing_region("r", E(4)),
                 lambda: m.reclassify_region("r", "x"), lambda: m.count("nope", "k"),
                 lambda: db.memory_maintenance()]:
        with pytest.raises(dz.OperationalError, match="^the operation was cancelled$"):
            call()
    db.set_cancel(None)
    assert names(m.regions()) == ["r"]
