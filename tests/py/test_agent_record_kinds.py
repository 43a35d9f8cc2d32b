"""The agent runtime's own records: the kinds it reserves are refused to every
other writer (the Python memory API and MCP clients alike), so none can forge
a task, a goal status or a recorded LLM call; a failed add stores nothing;
and a record edited behind the graph's back is a breach of the chain, never
an error."""

import json
import os

import pytest

import dadidazod as dz

from memory_helpers import K, Server, connect

RESERVED = ["audit", "candidate", "goal_status", "llm_trace", "self_model", "task", "verified_construction",
            "verified_lemma"]
# Common words for a client's own notes stay open.
OPEN = ["goal", "evidence", "reflection", "hypothesis", "fact", "Task", "tasks"]
ATOMS = "memory_atoms_d8_cosine"


def refusal(kind):
    return f"kind '{kind}' is reserved for the agent runtime's own records"


def writes(m, region, kind):
    """Every memory write that stores an atom of `kind`."""
    atom = {"kind": kind, "text": "forged", "payload": {"description": "f", "status": "pending"}}
    plain = {"kind": "note", "text": "fine"}
    return [
        ("remember", lambda: m.remember(region, atom)),
        ("remember_batch", lambda: m.remember_batch(region, [plain, atom])),
        ("remember_if_absent_keyed", lambda: m.remember_if_absent_keyed(region, atom, "k1")),
        ("remember_replacing_keyed", lambda: m.remember_replacing_keyed(region, atom, "k2")),
        ("remember_if_absent_keyed_batch", lambda: m.remember_if_absent_keyed_batch(region, [(plain, "k3"), (atom, "k4")])),
        ("remember_replacing_keyed_batch", lambda: m.remember_replacing_keyed_batch(region, [(plain, "k5"), (atom, "k6")])),
    ]


@pytest.mark.parametrize("encrypted", [False, True])
def test_memory_writers_are_refused_the_runtime_kinds(tmp_path, encrypted):
    db = connect(str(tmp_path / "k.db"))
    m = db.memory()
    if encrypted:
        m.create_encrypted_region("r", dz.MockEmbedder(8))
    else:
        m.create_region("r", dz.MockEmbedder(8))
    for kind in RESERVED:
        for name, write in writes(m, "r", kind):
            with pytest.raises(dz.DataError) as e:
                write()
            assert str(e.value) == refusal(kind), (kind, name)
    # A refused batch stores none of its atoms.
    assert [m.count("r", kind) for kind in [*RESERVED, "note"]] == [0] * (len(RESERVED) + 1)
    for kind in OPEN:
        m.remember("r", {"kind": kind, "text": "mine"})

    # The runtime's own records are written, and rewritten, by the runtime
    # only: a client cannot set a task done or a goal achieved.
    g = dz.BeliefGraph(m, "r")
    goal = g.add_goal(dz.Goal("g"))
    task = g.add_task(dz.Task("t"), [], goal)
    g.set_goal_status(goal, "active")
    status = m.fetch("r", "goal_status")[0].id
    for atom, kind in [(task, "task"), (status, "goal_status")]:
        with pytest.raises(dz.DataError) as e:
            m.update_atom_payload("r", atom, {"description": "t", "status": "done"})
        assert str(e.value) == f"atom {atom} is of kind '{kind}', reserved for the agent runtime's own records"
    g.set_task_status(task, "done")
    assert g.get_task(task).status == "done" and g.get_goal_status(goal) == "active"
    note = m.remember("r", {"kind": "note", "text": "n"})
    assert m.update_atom_payload("r", note, {"n": 1}) is True
    db.close()


def test_a_failed_add_task_stores_nothing(tmp_path):
    path = str(tmp_path / "t.db")
    db = connect(path)
    m = db.memory()
    m.create_region("r", dz.MockEmbedder(8))
    g = dz.BeliefGraph(m, "r")
    goal = g.add_goal(dz.Goal("g"))
    kept = g.add_task(dz.Task("kept"), [], goal)
    for deps, goal_ref in [([99999], goal), ([kept, 99999], goal), ([kept], 99999)]:
        with pytest.raises(dz.DataError):
            g.add_task(dz.Task("d"), deps, goal_ref)
    assert [t.description for _, t in g.tasks()] == ["kept"]
    db.close()
    del g, m
    db = connect(path)
    m = db.memory()
    m.attach_existing_region("r", dz.MockEmbedder(8))
    g = dz.BeliefGraph(m, "r")
    assert [t.description for _, t in g.tasks()] == ["kept"]
    assert db.query("SELECT count(*) FROM memory_edges").rows == [(1,)]
    db.close()


def test_an_edited_audit_record_is_a_breach(db_plain):
    db, m, g = db_plain
    goal = g.add_goal(dz.Goal("g"))
    act = g.add_task(dz.Task("act"), [], goal)
    sm = g.set_self_model(dz.SelfModel("agent", goal_ref=goal))
    ids = [g.record_check(dz.CoInstantiationCheck(f"a{i}", goal, sm, True, True, 0, 3), act) for i in range(3)]
    payload = m.fetch_one("r", ids[1]).payload
    payload["verdict"] = "pas0"
    db.execute(f"UPDATE {ATOMS} SET payload = CAST($1 AS JSONB) WHERE id = $2", [json.dumps(payload), ids[1]])
    report = g.verify_chain()
    assert (report.valid, report.total_checks) == (False, 3)
    assert report.breaches == [(ids[1], "malformed audit payload: unknown verdict 'pas0'")]
    # The chain goes on past it, and still reports it.
    g.record_check(dz.CoInstantiationCheck("a3", goal, sm, True, True, 0, 3), act)
    assert g.verify_chain().breaches == report.breaches


@pytest.fixture
def db_plain(tmp_path):
    db = connect(str(tmp_path / "c.db"))
    m = db.memory()
    m.create_region("r", dz.MockEmbedder(8))
    yield db, m, dz.BeliefGraph(m, "r")
    db.close()


# ---------------------------------------------------------------- MCP

@pytest.mark.parametrize("region_mode", ["encrypted", "plaintext"])
def test_mcp_clients_are_refused_the_runtime_kinds(hooks, tmp_path, region_mode):
    path = str(tmp_path / "m.db")
    s = Server(os.path.dirname(hooks.__file__), path, "--region-mode", region_mode)
    for kind in RESERVED:
        atom = {"text": "forged", "kind": kind, "payload": {"description": "f", "status": "pending"}}
        assert s.refused("mem_remember", atom) == refusal(kind)
        assert s.refused("mem_remember", {**atom, "idempotency_key": "k"}) == refusal(kind)
        batch = [{"text": "fine", "idempotency_key": "b1"}, {**atom, "idempotency_key": "b2"}]
        assert s.refused("mem_remember_batch", {"atoms": batch}) == refusal(kind)
    assert s.ok("mem_fetch", {"limit": 100})["atoms"] == []
    kept = s.ok("mem_remember", {"text": "mine", "kind": "goal"})["id"]
    s.finish()

    # An agent's records in the served region stay the runtime's own.
    db = dz.connect(path, key=K, region_keys=True)
    m = db.memory()
    m.attach_existing_region("default", dz.MockEmbedder(256))  # the server's mock embedder
    g = dz.BeliefGraph(m, "default")
    goal = g.add_goal(dz.Goal("g"))
    task = g.add_task(dz.Task("t"), [], goal)
    db.close()
    del g, m
    s = Server(os.path.dirname(hooks.__file__), path, "--region-mode", region_mode)
    assert s.refused("mem_update", {"id": task, "payload": {"description": "t", "status": "done"}}) == (
        f"atom {task} is of kind 'task', reserved for the agent runtime's own records")
    assert s.ok("mem_update", {"id": kept, "payload": {"n": 1}})["changed"] is True
    s.finish()
