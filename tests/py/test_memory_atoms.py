"""Writing and reading atoms through Memory and MemoryMaintenance."""
import math
import random

import pytest

import dadidazod as dz
from memory_helpers import connect

E = dz.MockEmbedder
PAST, FUTURE = 1, 2**62


@pytest.fixture
def db(tmp_path):
    d = connect(str(tmp_path / "a.db"))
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


def atom(text="t", kind="k", **kw):
    return {"kind": kind, "text": text, **kw}


# ---------------------------------------------------------------- atom dicts

@pytest.mark.parametrize("fields,exc,message", [
    ({"text": "t"}, ValueError, "^atom dict missing 'kind'$"),
    ({"kind": "k"}, ValueError, "^atom dict missing 'text'$"),
    ({"kind": None, "text": "t"}, TypeError, None),
    ({"kind": "k", "text": 5}, TypeError, None),
    ({"kind": "k", "text": "t", "immutable": 1}, TypeError, None),
    ({"kind": "k", "text": "t", "created_at": 1.5}, TypeError, None),
    ({"kind": "k", "text": "t", "expires_at": 2**63}, OverflowError, None),
    ({"kind": "k", "text": "t", "importance": "high"}, TypeError, None),
    ({"kind": "k", "text": "t", "embedding": "abc"}, TypeError, None),
    ({"kind": "k", "text": "t", "payload": {1j}}, TypeError, None),
])
def test_atom_dict_refusals_store_nothing(m, fields, exc, message):
    with pytest.raises(exc, match=message) as e:
        m.remember("r", fields)
    assert not getattr(e.value, "__notes__", None)
    with pytest.raises(exc, match=message):
        m.remember_batch("r", [atom(), fields])
    assert m.count("r", "k") == 0


@pytest.mark.parametrize("fields,message", [
    ({"importance": math.nan, "confidence": 2.0}, "^atom importance must be finite$"),
    ({"importance": 1e300}, "^atom importance must be finite$"),
    ({"confidence": 1.5}, "^atom confidence must be between 0 and 1$"),
    ({"embedding": [0.0] * 7}, "^region 'r' exists with dim 8, embedder has dim 7$"),
    ({"embedding": [0.0, 0.0, 0.0, math.inf] + [0.0] * 4},
     "^passage embedding for region 'r' has a non-finite component at index 3$"),
])
def test_engine_refusals_keep_the_next_id(m, fields, message):
    with pytest.raises(dz.DataError, match=message):
        m.remember("r", atom(**fields))
    assert m.remember("r", atom()) == 1


def test_atom_dict_defaults_and_values(m):
    a = m.remember("r", atom(importance=None, payload=None))
    h = m.fetch_one("r", a)
    assert (h.importance, h.confidence, h.payload, h.expires_at, h.immutable) == (0.0, 1.0, None, None, False)
    assert (h.relevance, h.distance, h.graph_depth) == (None, None, None)
    assert repr(h) == 'AtomHit(id=1, kind="k", importance=0.0000, relevance=None)'
    b = m.remember("r", atom("x y", kind='say "q"', payload={"n": [1, 2**70]}, importance=0.1, confidence=0.87,
                             created_at=-5, expires_at=FUTURE, immutable=True, embedding=(1, 2, 3, 4, 5, 6, 7, 8)))
    h = m.fetch_one("r", b)
    assert (h.text, h.kind, h.created_at, h.expires_at, h.immutable) == ("x y", 'say "q"', -5, FUTURE, True)
    assert h.payload == {"n": [1, 2**70]} and h.payload is not h.payload
    assert h.importance == 0.10000000149011612 and h.confidence == pytest.approx(0.87, abs=1e-7)
    assert repr(h) == r'AtomHit(id=2, kind="say \"q\"", importance=0.1000, relevance=None)'


def test_empty_batches_do_not_need_the_region(m):
    assert m.remember_batch("nowhere", []) == []
    assert m.remember_if_absent_keyed_batch("nowhere", []) == []
    assert m.remember_replacing_keyed_batch("nowhere", []) == []


@pytest.mark.parametrize("region", ["r", "e"])
def test_keyed_writes(m, region):
    first = m.remember_if_absent_keyed(region, atom("a"), "k1")
    again = m.remember_if_absent_keyed(region, atom("a"), "k1")
    assert repr(first) == f"RememberOutcome(id={first.id}, inserted=true)"
    assert repr(again) == f"RememberOutcome(id={first.id}, inserted=false)"
    assert (again.id, again.inserted) == (first.id, False)
    with pytest.raises(dz.DataError,
                       match=f"^idempotency key is already bound to atom {first.id} with a different request$"):
        m.remember_if_absent_keyed(region, atom("changed"), "k1")
    with pytest.raises(dz.DataError, match="^empty idempotency key$"):
        m.remember_if_absent_keyed(region, atom(), "")
    outcomes = m.remember_if_absent_keyed_batch(region, [(atom("a"), "k1"), (atom("b"), "k2")])
    assert [(o.id, o.inserted) for o in outcomes] == [(first.id, False), (first.id + 1, True)]
    replaced = m.remember_replacing_keyed(region, atom("v2"), "k1")
    assert replaced > first.id and m.fetch_one(region, first.id) is None
    assert m.remember_replacing_keyed(region, atom("v2"), "k1") == replaced
    with pytest.raises(dz.DataError, match='^idempotency key "d" appears twice in one batch$'):
        m.remember_replacing_keyed_batch(region, [(atom("x"), "d"), (atom("y", kind="other"), "d")])
    ids = m.remember_replacing_keyed_batch(region, [(atom("x"), "k3"), (atom("y"), "k4")])
    assert ids == [replaced + 1, replaced + 2]


@pytest.mark.parametrize("entries,exc,message", [
    ([[{"kind": "k", "text": "t"}, "k"]], TypeError, None),
    ([({"kind": "k", "text": "t"}, "k", 3)], ValueError, "^expected tuple of length 2, but got tuple of length 3"),
    ([({"kind": "k", "text": "t"}, 5)], TypeError, None),
    ([("not a dict", "k")], TypeError, None),
    ("abc", TypeError, None),
])
def test_keyed_entry_shapes(m, entries, exc, message):
    for method in [m.remember_if_absent_keyed_batch, m.remember_replacing_keyed_batch]:
        with pytest.raises(exc, match=message) as e:
            method("r", entries)
        assert e.value.__notes__ == ["while processing 'entries'"]


def test_argument_notes(m):
    cases = [(lambda: m.remember("r", [("kind", "k")]), TypeError, "atom"),
             (lambda: m.remember_batch("r", "abc"), TypeError, "atoms"),
             (lambda: m.remember_if_absent_keyed("r", atom(), 5), TypeError, "key"),
             (lambda: m.update_atom_payload("r", 2**63, None), OverflowError, "atom_id"),
             (lambda: m.fetch("r", "k", limit=-1), OverflowError, "limit"),
             (lambda: m.fetch("r", "k", limit=None), TypeError, "limit"),
             (lambda: m.fetch("r", "k", newest=1), TypeError, "newest"),
             (lambda: m.fetch_by_ids("r", "12"), TypeError, "ids"),
             (lambda: m.link("r", 1, 2, "causes", weight=None), TypeError, "weight"),
             (lambda: m.fetch_edges("r", limit=None), TypeError, "limit"),
             (lambda: m.count(None, "k"), TypeError, "region")]
    for call, exc, name in cases:
        with pytest.raises(exc) as e:
            call()
        assert e.value.__notes__ == [f"while processing '{name}'"]


@pytest.mark.parametrize("region", ["r", "e"])
def test_update_atom_payload(m, region):
    a = m.remember(region, atom(payload={"a": 1, "b": 2}))
    assert m.update_atom_payload(region, a, {"b": 2, "a": 1}) is False
    assert m.update_atom_payload(region, a, {"a": 3}) is True
    assert m.fetch_one(region, a).payload == {"a": 3}
    i = m.remember(region, atom(immutable=True))
    with pytest.raises(dz.DataError, match=f"^atom {i} is not live and mutable in region '{region}'$"):
        m.update_atom_payload(region, i, None)


def test_payload_numbers_round_trip(m):
    """A sealed payload keeps every number; a plaintext one keeps what its JSONB column holds."""
    big = 12345678901234567890123456789012345678901234567890
    sent = {"big": big, "tenth": 0.1, "negzero": -0.0, "zero": -0, "tiny": 1e-300, "i64": 2**63 - 1}
    e, r = m.remember("e", atom(payload=sent)), m.remember("r", atom(payload=sent))
    for region, i, want_big in [("e", e, big), ("r", r, float(big))]:
        for got in [m.fetch_one(region, i).payload, m.fetch_by_ids(region, [i])[0].payload,
                    m.fetch(region, "k", limit=1, after_id=i - 1)[0].payload]:
            assert got == dict(sent, big=want_big), region
            assert type(got["big"]) is type(want_big) and math.copysign(1, got["negzero"]) == -1, region
    with pytest.raises(dz.DataError):
        m.remember("r", atom(payload={"x": math.inf}))


@pytest.mark.parametrize("region", ["r", "e"])
def test_fetch_paging_and_ids(m, region):
    ids = m.remember_batch(region, [atom(str(i)) for i in range(10)])
    got = lambda hits: [h.id for h in hits]
    assert got(m.fetch(region, "k", limit=3)) == ids[:3]
    assert got(m.fetch(region, "k", limit=3, newest=True)) == ids[7:]
    assert got(m.fetch(region, "k", after_id=ids[4], newest=True, limit=2)) == ids[8:]
    assert got(m.fetch(region, "k", limit=2**64 - 1)) == ids
    assert m.fetch(region, "k", limit=0) == []
    with pytest.raises(dz.DataError, match=f"^atom ids must be unique; duplicate id {ids[4]}$"):
        m.fetch_by_ids(region, [ids[4], ids[6], ids[4]])
    hits = m.fetch_by_ids(region, [ids[6], 99])
    assert hits[0].id == ids[6] and hits[1] is None
    assert m.fetch_last(region, "k").id == ids[-1] and m.fetch_last(region, "none") is None
    assert m.count(region, "k") == 10


def test_links_and_edges(m):
    a, b, c = m.remember_batch("r", [atom("a"), atom("b"), atom("c")])
    with pytest.raises(dz.IntegrityError, match=f"^link {c}->{c} would create a cycle$"):
        m.link("r", c, c, "causes")
    m.link("r", a, b, "supersedes")
    m.link("r", b, c, "Supersedes", 0.5)
    with pytest.raises(dz.IntegrityError, match=f"^link {c}->{a} would create a cycle$"):
        m.link("r", c, a, "supersedes")
    m.link("r", c, a, "causes")
    with pytest.raises(ValueError, match=r"^unknown edge kind 'likes' \(causes\|contradicts\|refines\|precedes\|"
                                         r"supersedes\|derived_from\|depends_on\|similar_to\)$"):
        m.link("r", a, b, "LIKES")
    with pytest.raises(dz.DataError, match="^edge weight must be finite$"):
        m.link("r", a, b, "causes", math.nan)
    for kind in ["supersedes", "similar_to", "refines", "precedes", "depends_on", "derived_from", "contradicts",
                 "causes"]:
        m.link("r", a, c, kind)
    assert [e["kind"] for e in m.fetch_edges("r", src=a, dst=c)] == [
        "causes", "contradicts", "depends_on", "derived_from", "precedes", "refines", "similar_to", "supersedes"]
    assert m.fetch_edges("r", src=b) == [{"src": b, "dst": c, "kind": "supersedes", "weight": 0.5, "evidence": None}]
    assert len(m.fetch_edges("r", limit=2)) == 2 and m.fetch_edges("r", limit=0) == []
    assert m.unlink("r", a, b, "supersedes") is True
    assert m.unlink("r", a, b, "supersedes") is False


# ---------------------------------------------------------------- model test

def contains(doc, f):
    if isinstance(f, dict):
        return isinstance(doc, dict) and all(k in doc and contains(doc[k], v) for k, v in f.items())
    if isinstance(f, list):
        return isinstance(doc, list) and all(any(contains(d, x) for d in doc) for x in f)
    return type(doc) is type(f) and doc == f


def random_payload(rng):
    if rng.random() < 0.2:
        return None
    out = {}
    for key in rng.sample(["a", "b", "c", "d"], rng.randrange(0, 4)):
        out[key] = rng.choice([rng.randrange(3), rng.choice(["x", "y"]), [rng.randrange(3) for _ in range(2)],
                               {"n": rng.randrange(2)}])
    return out


def random_filter(rng):
    key = rng.choice(["a", "b", "c"])
    return rng.choice([{key: rng.randrange(3)}, {key: rng.choice(["x", "y"])}, {key: [rng.randrange(3)]},
                       {key: {"n": rng.randrange(2)}}, {}])


@pytest.mark.parametrize("region", ["r", "e"])
def test_reads_match_a_model_over_random_writes(m, mm, region):
    seed = 3600 + (region == "e")
    rng = random.Random(seed)
    model = {}  # id -> (kind, payload, live)
    expired = set()  # stored but expired: what evicting the expired removes
    kinds = ["note", "fact", "todo"]
    keys = {}

    def gone(i):
        model[i] = (model[i][0], model[i][1], False)
        expired.discard(i)

    def check(step):
        ctx = f"seed {seed} step {step}"
        kind = rng.choice(kinds)
        live = sorted(i for i, (k, p, ok) in model.items() if ok and k == kind)
        assert m.count(region, kind) == len(live), ctx
        everything = sorted(i for i, (k, p, ok) in model.items() if ok)
        assert mm.count(region) == len(everything), ctx
        f = random_filter(rng) if rng.random() < 0.5 else None
        limit = rng.randrange(0, 6)
        newest = rng.random() < 0.5
        after = rng.choice([None, 0, rng.randrange(1, max(2, len(model) + 2))])
        match = [i for i in live if (f is None or contains(model[i][1], f)) and (after is None or i > after)]
        expected = match[-limit:] if newest and limit else match[:limit]
        got = m.fetch(region, kind, payload_filter=f, limit=limit, newest=newest, after_id=after)
        assert [h.id for h in got] == expected, ctx
        assert all(h.payload == model[h.id][1] for h in got), ctx
        assert [h.id for h in mm.fetch(region, kind, payload_filter=f, limit=limit, newest=newest,
                                       after_id=after)] == expected, ctx
        all_match = [i for i in everything if f is None or contains(model[i][1], f)]
        assert [h.id for h in mm.fetch(region, payload_filter=f, limit=1000)] == all_match, ctx
        asked = rng.sample(range(1, len(model) + 3), min(len(model) + 2, rng.randrange(0, 6)))
        want = [i if i in model and model[i][2] else None for i in asked]
        for reader in [m, mm]:
            assert [h.id if h else None for h in reader.fetch_by_ids(region, asked)] == want, ctx

    for step in range(300):
        op = rng.random()
        kind = rng.choice(kinds)
        payload = random_payload(rng)
        expires = rng.choice([None, None, None, PAST, FUTURE])
        fields = {"kind": kind, "text": f"s{step}", "payload": payload, "expires_at": expires}
        if op < 0.45:
            i = m.remember(region, fields)
            model[i] = (kind, payload, expires != PAST)
            if expires == PAST:
                expired.add(i)
        elif op < 0.6:
            batch = [dict(fields, text=f"s{step}.{j}") for j in range(rng.randrange(1, 4))]
            for i in m.remember_batch(region, batch):
                model[i] = (kind, payload, expires != PAST)
                if expires == PAST:
                    expired.add(i)
        elif op < 0.75:
            key = rng.choice(["k1", "k2", "k3"])
            i = m.remember_replacing_keyed(region, dict(fields, expires_at=None), key)
            old = keys.get((kind, key))
            if old is not None and old != i:
                gone(old)
            keys[(kind, key)] = i
            model[i] = (kind, payload, True)
        elif op < 0.85:
            mutable = [i for i, (k, p, ok) in model.items() if ok]
            if mutable:
                i = rng.choice(mutable)
                m.update_atom_payload(region, i, payload)
                model[i] = (model[i][0], payload, True)
        elif op < 0.95:
            # Live, expired, already forgotten and unknown ids alike.
            pool = list(model) + [len(model) + 50]
            ids = sorted(set(rng.sample(pool, min(len(pool), rng.randrange(1, 4)))))
            m.forget(region, ids)
            for i in ids:
                if i in model:
                    gone(i)
        else:
            assert m.evict(region, dz.EvictionPolicy.expired()) == len(expired), f"seed {seed} step {step}"
            expired.clear()
        check(step)


def test_summarize_pages_through_kinds(m):
    m.remember_batch("r", [atom(kind=k, created_at=t, importance=0.5) for k, t in
                           [("a", 10), ("a", 20), ("b", 30), ("c", 40), ("c", 5)]])
    first = m.summarize("r", 6, limit=2)
    assert list(first) == ["total", "kinds", "next_after_kind"]
    assert first["total"] == 4 and first["next_after_kind"] == "b"
    assert first["kinds"][0] == {"kind": "a", "count": 2, "earliest": 10, "latest": 20, "avg_importance": 0.5,
                                 "avg_confidence": 1.0}
    assert [r["kind"] for r in first["kinds"]] == ["a", "b"]
    second = m.summarize("r", 6, after_kind="b", limit=2)
    assert [(r["kind"], r["count"]) for r in second["kinds"]] == [("c", 1)]
    assert second["next_after_kind"] is None and second["total"] == 4
    with pytest.raises(dz.DataError, match=r"^summary limit must be in 1..=4096, got 0$"):
        m.summarize("r", 0, limit=0)
    with pytest.raises(TypeError) as e:
        m.summarize("r", 0, limit=None)
    assert e.value.__notes__ == ["while processing 'limit'"]


def test_evolve_links_similar_atoms(m):
    a, b, c = m.remember_batch("r", [atom("red apple"), atom("red apple pie"), atom("blue ocean wave")])
    out = m.evolve("r", a, 2, 2.0)
    assert list(out) == ["links_added", "importance"] and out["links_added"] >= 1
    kinds = {(e["dst"], e["kind"]) for e in m.fetch_edges("r", src=a)}
    assert (b, "similar_to") in kinds
    with pytest.raises(dz.DataError, match="^similarity distance ceiling must be finite and non-negative$"):
        m.evolve("r", a, 2, -1.0)
    with pytest.raises(OverflowError):
        m.evolve("r", a, -1, 1.0)
