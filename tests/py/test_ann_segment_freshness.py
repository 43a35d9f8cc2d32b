"""A persisted region index is used after a reopen only while it still
describes the region: every kind of write made after it was persisted must
make the next open's recall answer from the rows as they are now.

Each case is run twice on identical histories: once with the index persisted
before the write (the segment must be refused) and once never persisted (the
oracle: the index built from the rows). The reopened recalls must agree hit
for hit, and the write's own effect must show."""
import random
import time

import pytest

import dadidazod as dz
from memory_helpers import connect

DIM = 16
WORDS = [f"w{i}" for i in range(40)]
CREATED = 1_700_000_000_000_000


def seeded_atoms(n, seed):
    rng = random.Random(seed)
    return [{"kind": rng.choice(["note", "fact"]), "text": " ".join(rng.choices(WORDS, k=6)),
             "payload": {"n": i}, "created_at": CREATED + i} for i in range(n)]


def queries(seed):
    rng = random.Random(seed)
    # The last one finds what the writes below add.
    return [" ".join(rng.choices(WORDS, k=3)) for _ in range(6)] + ["w1 w2 w3 fresh new"]


def hit_rows(m, region):
    return [[(h.id, h.kind, h.text, h.payload, h.importance, h.confidence, h.expires_at, h.immutable, h.relevance,
              h.distance) for h in m.recall(region, text=q, k=12)] for q in queries(5)]


def insert(m, ids):
    new = m.remember("r", {"kind": "note", "text": "w1 w2 w3 fresh", "created_at": CREATED + 999})
    return lambda rows: any(hit[0] == new for hits in rows for hit in hits)


def forget(m, ids):
    gone = ids[:6]
    m.forget("r", gone)
    return lambda rows: not any(hit[0] in gone for hits in rows for hit in hits)


def update_payload(m, ids):
    for i in ids:
        assert m.update_atom_payload("r", i, {"n": -1})
    return lambda rows: all(hit[3] == {"n": -1} for hits in rows for hit in hits if hit[0] in ids)


def replace_keyed(m, ids):
    first = m.remember_replacing_keyed("r", {"kind": "note", "text": "w1 w2 w3 old", "created_at": CREATED + 997}, "k")
    newer = m.remember_replacing_keyed("r", {"kind": "note", "text": "w1 w2 w3 new", "created_at": CREATED + 998}, "k")
    return lambda rows: all(hit[0] != first for hits in rows for hit in hits) and any(
        hit[0] == newer for hits in rows for hit in hits)


WRITES = {"insert": insert, "forget": forget, "update payload": update_payload, "replace keyed": replace_keyed}


def history(path, encrypted, write, persist):
    db = connect(path)
    m = db.memory()
    (m.create_encrypted_region if encrypted else m.create_region)("r", dz.MockEmbedder(DIM))
    ids = m.remember_batch("r", seeded_atoms(80, 3))
    if write == "replace keyed":
        # The key's first occupant exists before the segment.
        m.remember_replacing_keyed("r", {"kind": "note", "text": "w1 w2 w3 before", "created_at": CREATED + 996}, "k")
    if persist:
        m.persist_ann_index("r")
    shows = WRITES[write](m, ids[10:20] if write == "update payload" else ids)
    db.close()
    del m
    db = connect(path)
    m = db.memory()
    m.attach_existing_region("r", dz.MockEmbedder(DIM))
    rows = hit_rows(m, "r")
    status = m.ann_cache_status("r")
    db.close()
    return rows, status, shows


@pytest.mark.parametrize("encrypted", [False, True], ids=["plain", "sealed"])
@pytest.mark.parametrize("write", list(WRITES))
def test_a_write_after_the_segment_is_seen_after_reopen(tmp_path, encrypted, write):
    rows, status, shows = history(str(tmp_path / "s.db"), encrypted, write, persist=True)
    oracle, oracle_status, _ = history(str(tmp_path / "o.db"), encrypted, write, persist=False)
    assert oracle_status["source"] == "built"
    assert status["source"] == "built"
    # A sealed segment takes an atom id, so later ids differ by one: the
    # hits are compared by everything else.
    assert [[hit[1:] for hit in hits] for hits in rows] == [[hit[1:] for hit in hits] for hits in oracle]
    assert shows(rows)


@pytest.mark.parametrize("encrypted", [False, True], ids=["plain", "sealed"])
def test_an_atom_expired_since_the_segment_is_not_recalled(tmp_path, encrypted):
    path = str(tmp_path / "e.db")
    db = connect(path)
    m = db.memory()
    (m.create_encrypted_region if encrypted else m.create_region)("r", dz.MockEmbedder(DIM))
    m.remember_batch("r", seeded_atoms(40, 4))
    # Room enough for the persisting below to find the atom live on a busy
    # machine.
    soon = int(time.time() * 1e6) + 2_000_000
    short = m.remember("r", {"kind": "note", "text": "w1 w2 w3 brief", "expires_at": soon})
    assert m.persist_ann_index("r")["n"] == 41
    db.close()
    del m
    while time.time() * 1e6 <= soon + 50_000:
        time.sleep(0.05)
    db = connect(path)
    m = db.memory()
    m.attach_existing_region("r", dz.MockEmbedder(DIM))
    assert short not in [h.id for h in m.recall("r", text="w1 w2 w3 brief", k=41)]
    db.close()
