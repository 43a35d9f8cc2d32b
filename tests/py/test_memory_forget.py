"""Forgetting, verification, eviction and the maintenance inventory."""
import os
import subprocess
import sys

import pytest

import dadidazod as dz
from memory_helpers import connect

E = dz.MockEmbedder
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PAST, FUTURE = 1, 2**62


@pytest.fixture
def db(tmp_path):
    d = connect(str(tmp_path / "f.db"))
    yield d
    d.close()


@pytest.fixture
def m(db):
    mem = db.memory()
    mem.create_region("r", E(8))
    mem.create_encrypted_region("e", E(8))
    return mem


@pytest.fixture
def mm(db, m):
    return db.memory_maintenance()


def test_quickstart_example_output():
    out = subprocess.run([sys.executable, os.path.join(ROOT, "examples", "memory_quickstart.py")],
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == [
        "remembered 1: Paris is the capital of France",
        "remembered 2: Berlin is the capital of Germany",
        "remembered 3: The cat sat on the mat",
        "recall 'capital of France' -> [1] Paris is the capital of France",
        "ErasureReceipt(cryptographic_erasure=true, erased_count=1, rows_deleted=1)",
        "recall after forgetting -> [2, 3]",
        "AtomAttestation(atom_id=1, verdict=key_erased)",
    ]


def test_encrypted_forget_receipt(m):
    a, b, c = m.remember_batch("e", [{"kind": "k", "text": t} for t in "abc"])
    m.remember("e", {"kind": "k", "text": "keep", "immutable": True})
    receipt = m.forget("e", [a, b, 4])
    assert repr(receipt) == "ErasureReceipt(cryptographic_erasure=true, erased_count=2, rows_deleted=2)"
    assert (receipt.algorithm, receipt.wrapped_key_size, receipt.fsync, receipt.readback_confirmed) == (
        "AES-256-KW(RFC3394)", 40, True, True)
    assert receipt.immutable_skipped == [4]
    slots = receipt.slots_erased
    assert [s.atom_id for s in slots] == [a, b] and all(s.new_gen > s.old_gen for s in slots)
    assert repr(slots[0]).startswith(f"SlotErasure(slot={slots[0].slot}, atom_id={a}, old_gen=")
    assert receipt.scope_caveat.startswith("Cryptographic erasure destroys the per-atom AES-256 key")
    assert [v.verdict for v in m.verify("e", [a, c, 99])] == ["key_erased", "authentic", "missing"]
    empty = m.forget("e", [])
    assert (empty.cryptographic_erasure, empty.fsync, empty.rows_deleted) == (True, False, 0)


# Each erasure of an encrypted region, aimed at the live atom or at the
# expired one, and what it answers when it erases that one atom.
ERASURES = {
    "forget": (lambda m, mm, live, old: m.forget("e", [live]), "live"),
    "cascading forget": (lambda m, mm, live, old: m.forget("e", [live], cascade_dependents=True), "live"),
    "maintenance forget": (lambda m, mm, live, old: mm.forget("e", [live]), "live"),
    "expiry eviction": (lambda m, mm, live, old: m.evict("e", dz.EvictionPolicy.expired()), "old"),
}


@pytest.mark.parametrize("end", ["COMMIT", "ROLLBACK"])
@pytest.mark.parametrize("erase,target", ERASURES.values(), ids=ERASURES.keys())
def test_erasure_refused_inside_a_transaction_destroys_nothing(db, m, mm, erase, target, end):
    live = m.remember("e", {"kind": "k", "text": "sealed"})
    old = m.remember("e", {"kind": "k", "text": "stale", "expires_at": PAST})
    db.execute("BEGIN")
    # Refused as `remember` is.
    with pytest.raises(dz.ProgrammingError, match=r"^storage error: a write transaction is already active$"):
        m.remember("e", {"kind": "k", "text": "new"})
    with pytest.raises(dz.ProgrammingError, match=r"^storage error: a write transaction is already active$"):
        erase(m, mm, live, old)
    # Refused before any key went: both atoms are intact and still open.
    assert [v.verdict for v in m.verify("e", [live, old])] == ["authentic", "authentic"]
    assert m.fetch_one("e", live).text == "sealed"
    db.execute(end)
    done = erase(m, mm, live, old)
    if isinstance(done, int):
        assert done == 1
    else:
        assert (done.erased_count, done.rows_deleted) == (1, 1)
        assert [s.atom_id for s in done.slots_erased] == [live]
    gone = live if target == "live" else old
    assert [v.verdict for v in m.verify("e", [gone])] == ["key_erased"]


def test_plaintext_forget_and_verify(m):
    a, b = m.remember_batch("r", [{"kind": "k", "text": "x"}, {"kind": "k", "text": "y"}])
    receipt = m.forget("r", [a])
    assert (receipt.cryptographic_erasure, receipt.algorithm, receipt.wrapped_key_size, receipt.erased_count,
            receipt.slots_erased) == (False, "", 0, 0, [])
    assert repr(m.verify("r", [a, b])) == ("[AtomAttestation(atom_id=1, verdict=missing), "
                                           "AtomAttestation(atom_id=2, verdict=plaintext_unattested)]")
    with pytest.raises(dz.ProgrammingError, match="not found"):
        m.forget("nope", [])


def test_cascade_forget_follows_derivations(m, db):
    a, b, c = m.remember_batch("r", [{"kind": "k", "text": t} for t in "abc"])
    m.link("r", b, a, "derived_from")
    m.link("r", c, b, "derived_from")
    receipt = m.forget("r", [a], cascade_dependents=True)
    assert receipt.rows_deleted == 3 and m.count("r", "k") == 0


def test_eviction_policies(m):
    ids = m.remember_batch("r", [{"kind": "k", "text": str(i), "expires_at": PAST if i < 2 else None}
                                 for i in range(6)])
    assert m.evict("r", dz.EvictionPolicy.expired()) == 2
    for policy, message in [(dz.EvictionPolicy.lru(0.0), "LRU keep fraction must be finite and in"),
                            (dz.EvictionPolicy.stale(0), "stale eviction age must be greater than zero"),
                            (dz.EvictionPolicy.low_importance(0.5, 2.0), "low-importance eviction thresholds"),
                            (dz.EvictionPolicy.low_importance(1e39, 0.5), "low-importance eviction thresholds")]:
        with pytest.raises(dz.DataError, match=message):
            m.evict("nowhere", policy)
    assert m.evict("r", dz.EvictionPolicy.lru(1.00000001)) == 0
    assert m.evict("r", dz.EvictionPolicy.predicate_match(None)) >= 0
    assert m.evict("e", dz.EvictionPolicy.purge_region()) == 0
    with pytest.raises(TypeError) as e:
        m.evict("r", "expired")
    assert e.value.__notes__ == ["while processing 'policy'"]
    with pytest.raises(TypeError):
        dz.EvictionPolicy()


def test_maintenance_forget_verify_and_inventory(db, m, mm):
    m.remember_batch("r", [{"kind": "k", "text": str(i), "expires_at": PAST if i >= 3 else None} for i in range(5)])
    e1 = m.remember("e", {"kind": "k", "text": "sealed"})
    assert repr(mm.inventory()) == (
        '[MemoryRegionInventory(region="e", live_atoms=Some(1), unavailable=None), '
        'MemoryRegionInventory(region="r", live_atoms=Some(3), unavailable=None)]')
    inv = mm.inventory()[1]
    assert type(inv.region) is dz.MemoryRegionInfo and inv.region.name == "r"
    assert repr(mm.regions()[0]) == ('MemoryRegionInfo(name="e", dim=8, metric="cosine", encrypted=true, '
                                     'model_id="mock-fnv1a-bow-v1")')
    assert [v.verdict for v in mm.verify("e", [e1])] == ["authentic"]
    receipt = mm.forget("e", [e1])
    assert receipt.erased_count == 1 and mm.count("e") == 0
    assert [v.verdict for v in mm.verify("e", [e1])] == ["key_erased"]
    assert mm.verify("e", []) == []


def test_inventory_reports_unavailable_regions(db, m, mm):
    m.create_encrypted_region("b", E(8))
    db.execute("CREATE TABLE boom (x INTEGER CHECK (x > 0))")
    db.execute("CREATE TRIGGER no_drop BEFORE DELETE ON memory_regions FOR EACH ROW BEGIN "
               "INSERT INTO boom VALUES (0); END")
    with pytest.raises(dz.IntegrityError):
        m.drop_region("b")
    assert [r.name for r in mm.regions()] == ["b", "e", "r"]
    assert [r.name for r in m.regions()] == ["e", "r"]
    b = mm.inventory()[0]
    assert b.live_atoms is None
    assert b.unavailable == "region 'b' has been forgotten: its content key was cryptographically erased"
    assert repr(b) == ("MemoryRegionInventory(region=\"b\", live_atoms=None, unavailable=Some(\"region 'b' has been "
                       "forgotten: its content key was cryptographically erased\"))")
    with pytest.raises(dz.EncryptionError, match="forgotten"):
        mm.count("b")
