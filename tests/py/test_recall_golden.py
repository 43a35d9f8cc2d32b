"""Recall pinned on a seeded store: a plaintext and an encrypted region of
3,000 atoms each (mock embedder, seeded texts, kinds, importances and
creation times, a few "supersedes" links), recalled by text and by
embedding, with kinds and payload filters, at k from 1 to 40 (the narrow and
the whole candidate pool), with and without the superseded atoms.

Each recall runs cold (the first recall after the file is opened again) and
then warm (after every other recall of the list ran); both must give the
hits recorded in golden/recall_golden.json: ids in order, relevance and
distance, exactly. The hits were recorded from indexes built by a scan of
the rows; a cold recall now loads the index the writer's close persisted,
which must answer the same.

Re-record (only on purpose, after checking the differences):
    DADIDAZOD_GOLDEN_RECORD=1 pytest tests/py/test_recall_golden.py
"""
import json
import os
import random

import pytest

import dadidazod as dz
from memory_helpers import connect

RECORDED = os.path.join(os.path.dirname(os.path.abspath(__file__)), "golden", "recall_golden.json")
SEED = 103
ATOMS = 3000
DIM = 64
AS_OF = 1_900_000_000_000_000
REGIONS = {"plain": False, "sealed": True}


def vocabulary(rng):
    letters = "abcdefghijklmnopqrstuvwxyz"
    return sorted({"".join(rng.choice(letters) for _ in range(rng.randint(3, 7))) for _ in range(400)})


def atoms(rng, words):
    out = []
    for i in range(ATOMS):
        atom = {"kind": rng.choice(["note", "fact", "event"]), "text": " ".join(rng.choices(words, k=10)),
                "importance": round(rng.random(), 3), "created_at": AS_OF - rng.randrange(10**12)}
        if i % 5 == 0:
            atom["payload"] = {"topic": rng.choice(["a", "b", "c"])}
        out.append(atom)
    return out


def queries(rng, words):
    out = []
    for k in (1, 5, 10, 40):
        out.append({"text": " ".join(rng.choices(words, k=3)), "k": k})
    out.append({"text": " ".join(rng.choices(words, k=2)), "k": 10, "kinds": ["fact"]})
    out.append({"text": " ".join(rng.choices(words, k=4)), "k": 10, "payload_filter": {"topic": "b"}})
    out.append({"text": " ".join(rng.choices(words, k=3)), "k": 10, "include_superseded": True})
    out.append({"text": " ".join(rng.choices(words, k=3)), "k": 10, "weights": (1.0, 0.0, 0.0, 0.0)})
    vector = [rng.gauss(0, 1) for _ in range(DIM)]
    out.append({"embedding": vector, "k": 10})
    out.append({"embedding": vector, "k": 30, "kinds": ["note", "event"]})
    return out


@pytest.fixture(scope="module")
def store(tmp_path_factory):
    """The store's path and the recalls to run, the same on every run."""
    rng = random.Random(SEED)
    words = vocabulary(rng)
    path = str(tmp_path_factory.mktemp("golden") / "recall.db")
    db = connect(path)
    m = db.memory()
    for name, encrypted in REGIONS.items():
        (m.create_encrypted_region if encrypted else m.create_region)(name, dz.MockEmbedder(DIM))
        batch = atoms(rng, words)
        ids = []
        for start in range(0, ATOMS, 500):
            ids += m.remember_batch(name, batch[start:start + 500])
        for j in range(0, 60, 3):
            m.link(name, ids[j], ids[j + 1], "supersedes")
    del m
    db.close()
    return path, queries(rng, words)


def run(m, region, q):
    options = dz.RecallOptions(as_of_micros=AS_OF, payload_filter=q.get("payload_filter"),
                               include_superseded=q.get("include_superseded", False),
                               weights=q.get("weights"))
    hits = m.recall(region, text=q.get("text"), embedding=q.get("embedding"), k=q["k"], kinds=q.get("kinds"),
                    options=options)
    return [[h.id, h.relevance, h.distance] for h in hits]


def opened(path):
    db = connect(path)
    m = db.memory()
    for name in REGIONS:
        m.attach_existing_region(name, dz.MockEmbedder(DIM))
    return db, m


def outcomes(path, qs):
    got = {}
    for region in REGIONS:
        cold = []
        for q in qs:
            db, m = opened(path)
            cold.append(run(m, region, q))
            assert m.ann_cache_status(region)["source"] == "loaded", region
            del m
            db.close()
        db, m = opened(path)
        for q in qs:
            run(m, region, q)
        warm = [run(m, region, q) for q in reversed(qs)][::-1]
        del m
        db.close()
        got[region] = {"cold": cold, "warm": warm}
    return got


def test_recall_answers_as_recorded_cold_and_warm(store):
    path, qs = store
    got = outcomes(path, qs)
    if os.environ.get("DADIDAZOD_GOLDEN_RECORD"):
        with open(RECORDED, "w") as f:
            json.dump(got, f, indent=0)
            f.write("\n")
    with open(RECORDED) as f:
        recorded = json.load(f)
    for region in REGIONS:
        for phase in ("cold", "warm"):
            for i, q in enumerate(qs):
                assert got[region][phase][i] == recorded[region][phase][i], (region, phase, i, q.get("text"))
        assert got[region]["cold"] == got[region]["warm"], region
    # The recalls reach past the first hits: filters and k change what comes back.
    assert all(len(hits) == q["k"] for hits, q in zip(recorded["plain"]["cold"], qs) if "kinds" not in q)
