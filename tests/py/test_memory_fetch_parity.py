"""The fetch family (fetch_one, fetch_last, fetch, fetch_by_ids) against a
model of what was remembered: a seeded history in a plaintext and an
encrypted region, with nested payloads, big integers, floats, unicode,
expired atoms, ids of the other region and ids never stored. Every returned
atom must equal the model field by field and every absent one must be None;
the digest of everything returned (payloads as exact JSON text: number
types and key order, reprs) pins the answers byte for byte."""

import hashlib
import json
import os
import random

import pytest

import dadidazod as dz

KINDS = ("note", "todo", "log")


def payload(rng, i):
    choices = [
        None,
        {"i": i},
        {"z": i, "a": [1, 2.5, None, True, "x"], "m": {"deep": {"k": [i, -i]}}},
        {"big": 2**63 + i, "neg": -(2**62) - i, "f": 0.1 * i, "e": 1e300, "t": -0.0},
        {"ünï": "ß✓😀", "esc": "a\"b\\c\n", "empty": {}, "list": []},
        [i, {"b": 1, "a": 2}],
        "text payload",
        i * 1.5,
    ]
    return rng.choice(choices)


GOLDEN = {False: "ca92c4a3bb5d165c48b031635d56602dc9e443a7c8a02cd42cac05991f5df6e4",
          True: "92ba45afc4c3ffa3908d265ea877c30a2c10446bfbb0acbc2ece537184fc7d83"}
NOW = 1_700_000_000_000_000  # created_at values sit before it; expiries far before or after today


def seeded(path, encrypted, rng):
    db = dz.connect(str(path), key="k", region_keys=True, options=dz.DatabaseOptions(argon2_profile="iot"))
    mem = db.memory()
    create = mem.create_encrypted_region if encrypted else mem.create_region
    create("r", dz.MockEmbedder(8))
    create("other", dz.MockEmbedder(8))
    now = NOW
    model = {}
    for i in range(120):
        atom = {"kind": KINDS[rng.randrange(3)], "text": rng.choice(["", f"atom {i}", "Grüße ✓ " * (i % 4)]),
                "importance": rng.choice([0.0, 0.25, 0.75]), "confidence": rng.choice([1.0, 0.5]),
                "created_at": now - 10_000_000 + i, "immutable": rng.random() < 0.5}
        p = payload(rng, i)
        if p is not None:
            atom["payload"] = p
        expiry = rng.random()
        if expiry < 0.2:
            atom["expires_at"] = rng.choice([1, now])  # long expired
        elif expiry < 0.4:
            atom["expires_at"] = 2**62
        aid = mem.remember("r", atom)
        model[aid] = atom
    foreign = [mem.remember("other", {"kind": k, "text": "elsewhere"}) for k in KINDS]
    return db, mem, model, now, foreign


def live(atom):
    return atom.get("expires_at") in (None, 2**62)


def stored(value, encrypted):
    """A plaintext payload is held as JSONB, whose numbers are doubles past
    the 64-bit integer range; a sealed one keeps every number as given."""
    if isinstance(value, dict):
        return {k: stored(v, encrypted) for k, v in value.items()}
    if isinstance(value, list):
        return [stored(v, encrypted) for v in value]
    if isinstance(value, int) and not isinstance(value, bool) and not encrypted and not -2**63 <= value < 2**63:
        return float(value)
    return value


def as_fields(hit, answers):
    answers.append((hit.id, hit.kind, hit.text, json.dumps(hit.payload), hit.importance, hit.confidence,
                    hit.created_at, hit.expires_at, hit.immutable, repr(hit)))
    return (hit.id, hit.kind, hit.text, json.dumps(hit.payload, sort_keys=True), hit.importance, hit.confidence,
            hit.created_at, hit.expires_at, hit.immutable, hit.relevance, hit.distance, hit.graph_depth, repr(hit))


def modelled(aid, atom, encrypted):
    imp = atom["importance"]
    return (aid, atom["kind"], atom["text"], json.dumps(stored(atom.get("payload"), encrypted), sort_keys=True), imp,
            atom["confidence"], atom["created_at"], atom.get("expires_at"), atom["immutable"], None, None, None,
            f'AtomHit(id={aid}, kind="{atom["kind"]}", importance={imp:.4f}, relevance=None)')


@pytest.mark.parametrize("encrypted", [False, True])
def test_fetch_family_returns_the_model(tmp_path, encrypted):
    rng = random.Random(20261216 + encrypted)
    db, mem, model, now, foreign = seeded(tmp_path / "f.db", encrypted, rng)
    answers = []
    ids = sorted(model)

    def want(aid):
        return modelled(aid, model[aid], encrypted) if aid in model and live(model[aid]) else None

    for aid in ids + foreign + [max(ids) + 1000, -5]:
        hit = mem.fetch_one("r", aid)
        assert (hit and as_fields(hit, answers)) == want(aid), aid
    for kind in KINDS + ("absent",):
        of_kind = [a for a in ids if model[a]["kind"] == kind and live(model[a])]
        hit = mem.fetch_last("r", kind)
        assert (hit and as_fields(hit, answers)) == (want(of_kind[-1]) if of_kind else None)
        for limit in (1, 3, 10, 1000):
            newest = [as_fields(h, answers) for h in mem.fetch("r", kind, limit=limit, newest=True)]
            assert newest == [want(a) for a in of_kind[-limit:]]
            oldest = [as_fields(h, answers) for h in mem.fetch("r", kind, limit=limit)]
            assert oldest == [want(a) for a in of_kind[:limit]]
    asked = rng.sample(ids, 40) + foreign[:1] + [max(ids) + 7]
    got = mem.fetch_by_ids("r", asked)
    assert [h and as_fields(h, answers) for h in got] == [want(a) for a in asked]
    with pytest.raises(Exception) as missing:
        mem.fetch_one("no such region", ids[0])
    answers.append(repr(missing.value))
    with pytest.raises(type(missing.value)) as missing_last:
        mem.fetch_last("no such region", "note")
    answers.append(repr(missing_last.value))
    db.close()
    digest = hashlib.sha256(repr(answers).encode()).hexdigest()
    if os.environ.get("DADIDAZOD_GOLDEN_DUMP"):
        print(f"golden encrypted={encrypted}: {digest}")
    assert digest == GOLDEN[encrypted]


STATEMENT_COUNTERS = ("key_lookups", "planned_scans", "result_cache_hits", "general_runs")


def statements(hooks, call):
    """The SELECTs the call ran (every compiled road counted, and the general
    one), with its result."""
    before = hooks.compiled_counters()
    out = call()
    after = hooks.compiled_counters()
    return sum(after[k] - before[k] for k in STATEMENT_COUNTERS), out


def test_fetch_reads_run_a_bounded_number_of_statements_as_history_grows(hooks, monkeypatch):
    from compile_switches import connect_with
    db = connect_with(hooks, monkeypatch, "")
    mem = db.memory()
    mem.create_region("g", dz.MockEmbedder(8))
    counts = []
    for size in (50, 500, 3000):
        have = mem.count("g", "note") + mem.count("g", "todo")
        atoms = [{"kind": ("note", "todo")[i % 2], "text": f"atom {i}", "payload": {"i": i}}
                 for i in range(have, size)]
        ids = mem.remember_batch("g", atoms)
        row = []
        for call in (lambda: mem.fetch_one("g", ids[len(ids) // 2]), lambda: mem.fetch_last("g", "todo"),
                     lambda: mem.fetch("g", "todo", limit=10, newest=True), lambda: mem.fetch("g", "note", limit=10)):
            n, out = statements(hooks, call)
            assert out
            row.append(n)
        counts.append(row)
    assert counts[0] == counts[1] == counts[2], counts
    # The region check and the read itself: a few statements, none per atom.
    assert max(counts[0]) <= 3, counts
    # A newest atom that has expired costs the one statement with the expiry
    # clause more, and that statement's answer is the one returned.
    live = mem.remember("g", {"kind": "todo", "text": "live"})
    mem.remember("g", {"kind": "todo", "text": "gone", "expires_at": 1})
    n, hit = statements(hooks, lambda: mem.fetch_last("g", "todo"))
    assert (n, hit.id) == (counts[0][1] + 1, live)
    n, hits = statements(hooks, lambda: mem.fetch("g", "todo", limit=2, newest=True))
    assert n == counts[0][2] + 1 and [h.text for h in hits] == ["atom 2999", "live"]
    db.close()


def test_fetches_of_every_shape_interleaved_return_the_model(tmp_path):
    """Fetches whose statements differ in shape (payload filter or not,
    after_id or not, newest or oldest, the limit) and in region, one after
    another in a seeded order, each against the model: a statement kept
    from the fetch before must never answer one of another shape."""
    rng = random.Random(20261217)
    db = dz.connect(str(tmp_path / "s.db"), key="k", options=dz.DatabaseOptions(argon2_profile="iot"))
    mem = db.memory()
    model = {}
    for region in ("a", "b"):
        mem.create_region(region, dz.MockEmbedder(8))
        atoms = [{"kind": rng.choice(KINDS), "text": f"{region} {i}", "payload": {"p": i % 3, "i": i}}
                 for i in range(80)]
        model[region] = list(zip(mem.remember_batch(region, atoms), atoms))
    for step in range(400):
        region, kind = rng.choice(("a", "b")), rng.choice(KINDS)
        limit, newest = rng.choice((1, 2, 5, 1000)), rng.random() < 0.5
        options = {"limit": limit, "newest": newest}
        wanted = [aid for aid, atom in model[region] if atom["kind"] == kind]
        if rng.random() < 0.5:
            p = rng.randrange(3)
            options["payload_filter"] = {"p": p}
            wanted = [aid for aid in wanted if dict(model[region])[aid]["payload"]["p"] == p]
        if rng.random() < 0.5:
            after = rng.choice(model[region])[0]
            options["after_id"] = after
            wanted = [aid for aid in wanted if aid > after]
        wanted = wanted[-limit:] if newest else wanted[:limit]
        got = [h.id for h in mem.fetch(region, kind, **options)]
        assert got == wanted, (step, region, kind, options)
        if rng.random() < 0.2:
            last = mem.fetch_last(region, kind)
            of_kind = [aid for aid, atom in model[region] if atom["kind"] == kind]
            assert (last and last.id) == (of_kind[-1] if of_kind else None), step
    db.close()
