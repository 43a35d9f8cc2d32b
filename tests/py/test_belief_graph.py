"""BeliefGraph, its record classes and TraceEvictionPolicy; the memory tools
through ToolRegistry."""

import json
import random
import struct
import subprocess
import threading

import pytest

import dadidazod as dz

ATOMS = "memory_atoms_d8_cosine"


@pytest.fixture
def db():
    return dz.connect(None, key="k")


@pytest.fixture
def m(db):
    mem = db.memory()
    mem.create_region("r", dz.MockEmbedder(8))
    return mem


@pytest.fixture
def g(m):
    return dz.BeliefGraph(m, "r")


def stored_payload(db, atom):
    rows = db.query(f"SELECT CAST(payload AS TEXT) FROM {ATOMS} WHERE id = $1", [atom]).rows
    return rows[0][0]


def forget_row(db, atom):
    db.execute(f"DELETE FROM {ATOMS} WHERE id = $1", [atom])


def forge(db, m, kind, atom):
    """An atom of one of the runtime's own kinds stored behind its back: the
    memory API refuses those kinds, so it is stored under another and its
    kind changed in the table."""
    atom_id = m.remember("r", {**atom, "kind": "forged"})
    db.execute(f"UPDATE {ATOMS} SET kind = $1 WHERE id = $2", [kind, atom_id])
    return atom_id


# ---------------------------------------------------------------- records


@pytest.mark.parametrize("given,expected", [
    ("pending", "pending"), ("IN_PROGRESS", "in_progress"), ("inprogress", "in_progress"),
    ("Done", "done"), ("FAILED", "failed"),
])
def test_task_status_names(given, expected):
    assert dz.Task("d", status=given).status == expected


@pytest.mark.parametrize("given,shown", [("started", "started"), ("STARTED", "started"), ("in-progress", "in-progress")])
def test_unknown_task_status(given, shown):
    with pytest.raises(ValueError) as e:
        dz.Task("d", status=given)
    assert str(e.value) == f"unknown task status '{shown}' (pending|in_progress|done|failed)"


def test_record_constructors_and_texts():
    t = dz.Task('say "hi"\n\tnow', attempts=3, last_error="e")
    assert repr(t) == 'Task(description="say \\"hi\\"\\n\\tnow", status=pending)'
    assert (t.attempts, t.last_error) == (3, "e")
    goal = dz.Goal("p", acceptance_criteria=("a", "b"), target="t")
    assert (goal.prompt, goal.acceptance_criteria, goal.constraints, goal.target) == ("p", ["a", "b"], [], "t")
    assert goal.acceptance_criteria is not goal.acceptance_criteria
    assert repr(goal) == 'Goal(prompt="p")'
    assert dz.Goal("p", acceptance_criteria=None).acceptance_criteria == []
    assert dz.Reflection("r", 0.1).confidence == 0.10000000149011612
    assert dz.Hypothesis("h").confidence == 1.0
    assert (dz.Evidence(content="c", source="s").source, dz.Evidence("s", "c").content) == ("s", "c")
    s = dz.SelfModel("me", goal_ref=5)
    assert (repr(s), s.goal_ref, dz.SelfModel("x").goal_ref) == ('SelfModel(identity="me")', 5, None)
    for cls in (dz.ChainReport, dz.VerifiedExport, dz.TraceEvictionPolicy):
        with pytest.raises(TypeError):
            cls()
    with pytest.raises(AttributeError):
        t.status = "done"


@pytest.mark.parametrize("make,cls,note", [
    (lambda: dz.Goal("p", acceptance_criteria="abc"), TypeError, "acceptance_criteria"),
    (lambda: dz.Goal(7), TypeError, "prompt"),
    (lambda: dz.Task("d", attempts=-1), OverflowError, "attempts"),
    (lambda: dz.Task("d", attempts=2 ** 32), OverflowError, "attempts"),
    (lambda: dz.Task("d", status=None), TypeError, "status"),
    (lambda: dz.SelfModel("x", goal_ref=2 ** 63), OverflowError, "goal_ref"),
    (lambda: dz.Reflection("r", "high"), TypeError, "confidence"),
    (lambda: dz.CoInstantiationCheck("a", 1, 2, 1, True, 0, 0), TypeError, "has_provenance"),
])
def test_record_argument_errors_carry_their_parameter(make, cls, note):
    with pytest.raises(cls) as e:
        make()
    assert e.value.__notes__ == [f"while processing '{note}'"]


def test_task_status_is_parsed_after_every_argument():
    with pytest.raises(OverflowError):
        dz.Task("d", status="nonsense", attempts=-1)


@pytest.mark.parametrize("prov,ok,count,bound,verdict", [
    (True, True, 3, 3, "pass"), (True, True, 4, 3, "drift"), (False, True, 0, 3, "violation"),
    (True, False, 9, 3, "violation"),
])
def test_check_verdict_is_derived(prov, ok, count, bound, verdict):
    c = dz.CoInstantiationCheck("act", 1, 2, prov, ok, count, bound)
    assert c.verdict == verdict
    assert (c.version, c.timestamp_micros, c.prev_hash, c.this_hash) == (1, 0, "", "")
    assert repr(c) == f'CoInstantiationCheck(action_id="act", verdict={verdict})'


# ---------------------------------------------------------------- goals and tasks


def test_missing_region_is_reported_by_the_first_call(m):
    graph = dz.BeliefGraph(m, "nope")
    with pytest.raises(dz.ProgrammingError) as e:
        graph.tasks()
    assert str(e.value) == "region 'nope' not found (call create_region first)"
    with pytest.raises(TypeError):
        dz.BeliefGraph("not memory", "r")


def test_stored_payloads_and_forged_tasks(db, m, g):
    goal = g.add_goal(dz.Goal("write notes"))
    t = g.add_task(dz.Task("a"), [], goal)
    assert stored_payload(db, t) == '{"attempts":0,"description":"a","last_error":null,"status":"pending"}'
    assert stored_payload(db, goal) == '{"acceptance_criteria":[],"constraints":[],"prompt":"write notes","target":null}'
    h = g.add_hypothesis(dz.Hypothesis("maybe", 0.7), goal)
    assert stored_payload(db, h) == '{"confidence":0.7,"summary":"maybe"}'
    hit = m.fetch_one("r", h)
    assert (hit.importance, hit.confidence, hit.immutable) == (pytest.approx(0.7), pytest.approx(0.7), False)
    for attempts, expected in [(-1, 0), (2.0, 0), ("x", 0), (4294967297, 1), (7, 7)]:
        forged = forge(db, m, "task", {"text": "f",
                                       "payload": {"description": "f", "status": "pending", "attempts": attempts}})
        assert g.get_task(forged).attempts == expected, attempts
    bad = forge(db, m, "task", {"text": "f", "payload": {"description": "f", "status": "Done"}})
    with pytest.raises(dz.ProgrammingError) as e:
        g.tasks()
    assert str(e.value) == "malformed task payload: unknown status 'Done'"
    forget_row(db, bad)
    assert len(g.tasks()) == 6


def test_task_writes_statuses_and_errors(g):
    goal = g.add_goal(dz.Goal("g"))
    t = g.add_task(dz.Task("t"), [], goal)
    g.set_task_status(t, "IN_PROGRESS")
    g.record_task_failure(t, "boom")
    task = g.get_task(t)
    assert (task.status, task.attempts, task.last_error) == ("failed", 1, "boom")
    g.update_task(t, dz.Task("t", attempts=4294967295))
    g.record_task_failure(t, "again")
    assert g.get_task(t).attempts == 4294967295
    with pytest.raises(ValueError):
        g.set_task_status(t, "started")
    with pytest.raises(dz.ProgrammingError, match=f"^task {t + 100} not found$"):
        g.record_task_failure(t + 100, "x")
    with pytest.raises(dz.DataError, match="is not live and mutable"):
        g.update_task(goal, dz.Task("x"))
    assert g.get_task(t + 100) is None and g.get_goal(t + 100) is None
    with pytest.raises(TypeError):
        g.add_task(dz.Task("x"), "12", goal)
    with pytest.raises(TypeError):
        g.add_task(dz.Goal("x"), [], goal)


def test_goal_status(db, m, g):
    goal = g.add_goal(dz.Goal("g", constraints=["c"]))
    assert g.get_goal(goal).constraints == ["c"]
    assert g.get_goal_status(goal) is None
    g.set_goal_status(goal, "Active")
    g.set_goal_status(goal, "ACHIEVED")
    assert g.get_goal_status(goal) == "achieved"
    with pytest.raises(ValueError) as e:
        g.set_goal_status(goal, "Done")
    assert str(e.value) == "unknown goal status 'done' (active|achieved|abandoned)"
    other = g.add_goal(dz.Goal("h"))
    forge(db, m, "goal_status", {"text": "x", "payload": {"goal_ref": other, "status": "Active"}})
    with pytest.raises(dz.ProgrammingError, match=r"^malformed goal_status payload: unknown status 'Active'$"):
        g.get_goal_status(other)


def test_evidence_hypotheses_and_provenance(m, g):
    goal = g.add_goal(dz.Goal("g"))
    t = g.add_task(dz.Task("t"), [], goal)
    g.add_evidence(dz.Evidence("tool", "seen"), t)
    g.add_evidence(dz.Evidence("answer", "on the goal"), goal)
    g.add_reflection(dz.Reflection("hm", 0.5), t)
    assert g.evidence_for_goal(goal) == [("tool", "seen")]
    assert g.has_provenance(t, goal) is True
    h = g.add_hypothesis(dz.Hypothesis("h"), goal)
    assert g.has_provenance(h, goal) is True
    t2 = g.add_task(dz.Task("t2"), [], h)
    assert g.has_provenance(t2, h) is False
    before = len(m.fetch("r", "hypothesis"))
    with pytest.raises(dz.DataError):
        g.add_hypothesis(dz.Hypothesis("orphan"), 999999)
    assert len(m.fetch("r", "hypothesis")) == before


def test_task_reads_stop_past_ten_thousand(db, m, g):
    atoms = [{"kind": "forged", "text": "t", "payload": {"description": "t", "status": "pending"}}] * 10001
    ids = m.remember_batch("r", atoms)
    db.execute(f"UPDATE {ATOMS} SET kind = 'task' WHERE kind = 'forged'")
    for read in (g.tasks, g.next_unblocked_tasks, lambda: g.evidence_for_goal(1)):
        with pytest.raises(dz.OperationalError) as e:
            read()
        assert str(e.value) == "belief graph exceeds 10000 task atoms"
    forget_row(db, ids[-1])
    assert len(g.tasks()) == 10000


def test_next_unblocked_tasks_match_a_model_on_seeded_plans(db, m):
    seed = 1214
    rng = random.Random(seed)
    statuses = ["pending", "in_progress", "done", "failed"]
    for round_ in range(300):
        region = f"d{round_}"
        m.create_region(region, dz.MockEmbedder(8))
        graph = dz.BeliefGraph(m, region)
        goal = graph.add_goal(dz.Goal("g"))
        note = graph.add_evidence(dz.Evidence("s", "c"), goal)
        status, deps, ids = {}, {}, []
        for _ in range(rng.randint(1, 9)):
            d = []
            for _ in range(rng.randint(0, 3)):
                if not ids:
                    break
                dep = rng.choice([goal, note]) if rng.random() < 0.12 else rng.choice(ids)
                if dep not in d:
                    d.append(dep)
            s = "done" if rng.random() < 0.5 else rng.choice(statuses)
            t = graph.add_task(dz.Task("t", status=s), d, goal)
            ids.append(t)
            status[t], deps[t] = s, d
        # Tasks go through the engine (their edges with them) or behind its
        # back; a dependency that went still blocks.
        gone = {t for t in ids if rng.random() < 0.1}
        for t in gone:
            if rng.random() < 0.5:
                m.forget(region, [t])
            else:
                forget_row(db, t)
        expected = [t for t in ids if t not in gone and status[t] == "pending"
                    and all(d not in gone and status.get(d) == "done" for d in deps[t])]
        got = [t for t, _ in graph.next_unblocked_tasks()]
        assert got == expected, f"seed {seed} round {round_}"


def test_a_dependency_that_went_keeps_its_task_blocked(db, m, g):
    goal = g.add_goal(dz.Goal("g"))
    forgotten = g.add_task(dz.Task("a", status="done"), [], goal)
    expiring = g.add_task(dz.Task("b", status="done"), [], goal)
    first = g.add_task(dz.Task("first"), [forgotten], goal)
    second = g.add_task(dz.Task("second"), [expiring], goal)
    assert [t for t, _ in g.next_unblocked_tasks()] == [first, second]
    m.forget("r", [forgotten])
    db.execute(f"UPDATE {ATOMS} SET expires_at = 1 WHERE id = $1", [expiring])
    assert g.next_unblocked_tasks() == []
    assert m.evict("r", dz.EvictionPolicy.expired()) == 1
    g.update_task(first, dz.Task("first again"))
    g.set_task_status(second, "pending")
    assert g.next_unblocked_tasks() == []
    assert json.loads(stored_payload(db, second))["depends_on"] == [expiring]


def test_top_scored_matches_a_model_on_random_scores(db, m, g):
    seed = 77
    rng = random.Random(seed)
    forms = [0.5, 0.9, -0.0, 0.0, 0, -1, 3, 1e308, -1e308, 2.5e-3, "0.9", None, True]
    kinds = ["candidate", "verified_lemma", "other"]
    atoms = []
    for i in range(1000):
        kind = rng.choice(kinds)
        r = rng.random()
        payload = {} if r < 0.2 else {"score": rng.choice(forms)} if r < 0.7 else {"score": rng.randint(-3, 3) / 2}
        atoms.append((kind, f"a{i}", payload))
    # The runtime's kinds stored behind its back, as in forge.
    ids = m.remember_batch("r", [{"kind": "forged " + k, "text": t, "payload": p} for k, t, p in atoms])
    for kind in kinds:
        db.execute(f"UPDATE {ATOMS} SET kind = $1 WHERE kind = $2", [kind, "forged " + kind])

    def score(payload):
        s = payload.get("score")
        return float(s) if isinstance(s, (int, float)) and not isinstance(s, bool) else 0.0

    for ask in (["candidate"], ["verified_lemma", "candidate"], ["candidate", "candidate"], ["missing"], []):
        read = [(i, t, score(p)) for kind in ask for i, (k, t, p) in zip(ids, atoms) if k == kind]
        model = sorted(read, key=lambda e: (-e[2], 0 if str(e[2]) != "-0.0" else 1))  # stable; 0.0 before -0.0
        for k in (0, 1, 17, 5000):
            got = g.top_scored(ask, k)
            assert [(i, t) for i, t, _ in got] == [(i, t) for i, t, _ in model[:k]], f"seed {seed} {ask} {k}"
            assert [str(s) for _, _, s in got] == [str(s) for _, _, s in model[:k]]
    with pytest.raises(OverflowError):
        g.top_scored(["candidate"], -1)


# ---------------------------------------------------------------- chains


def canonical_bytes(c):
    def text(s):
        b = s.encode()
        return struct.pack("<Q", len(b)) + b
    verdict = ["pass", "violation", "drift"].index(c.verdict)
    return (struct.pack("<I", c.version) + text(c.action_id) + struct.pack("<qqBBBIIq", c.goal_ref, c.self_model_ref,
            c.has_provenance, c.constraints_satisfied, verdict, c.drift_count, c.drift_bound, c.timestamp_micros)
            + text(c.prev_hash))


def b3sum(data, tmp_path):
    f = tmp_path / "bytes.bin"
    f.write_bytes(data)
    return subprocess.run(["b3sum", "--no-names", str(f)], capture_output=True, text=True, check=True).stdout.strip()


def test_worked_example_bytes(tmp_path):
    class Example:
        version, action_id, goal_ref, self_model_ref = 1, "act", 5, 7
        has_provenance = constraints_satisfied = True
        verdict, drift_count, drift_bound, timestamp_micros, prev_hash = "pass", 0, 3, 1_000_000, ""
    data = canonical_bytes(Example)
    assert data.hex() == ("01000000" "0300000000000000" "616374" "0500000000000000" "0700000000000000" "010100"
                          "00000000" "03000000" "40420f0000000000" "0000000000000000")
    assert len(data) == 58
    assert b3sum(data, tmp_path) == "3f8370a50a77c79deb56439e392e91c92e2eeff79658f722239babf7653ef187"


def test_self_model_and_audit_chain(db, m, g, tmp_path):
    goal = g.add_goal(dz.Goal("g"))
    act = g.add_task(dz.Task("act"), [], goal)
    assert g.current_self_model_id() is None and g.current_self_model() is None
    sm = g.set_self_model(dz.SelfModel("agent", goal_ref=goal))
    with pytest.raises(dz.ProgrammingError) as e:
        g.set_self_model(dz.SelfModel("again"))
    assert str(e.value) == "a self-model already exists; it is write-once (use supersede_self_model)"
    first = g.record_check(dz.CoInstantiationCheck("a1", goal, sm, True, True, 0, 3), act)
    g.record_check(dz.CoInstantiationCheck("a2", goal, sm, False, True, 0, 3), act)
    assert repr(g.verify_chain()) == "ChainReport(valid=true, total_checks=2, breaches=0)"
    assert g.verify_chain().breaches == []
    c1, c2 = g.export_audit_trail()
    assert c1.prev_hash == "" and c2.prev_hash == c1.this_hash
    assert (c2.verdict, c2.version) == ("violation", 1)
    for c in (c1, c2):
        assert b3sum(canonical_bytes(c), tmp_path) == c.this_hash
    assert m.fetch_one("r", first).confidence == 1.0

    # A mutable copy of the second record appended behind the graph's back.
    payload = m.fetch_one("r", first).payload
    second_payload = {k: getattr(c2, k) for k in ("version", "action_id", "goal_ref", "self_model_ref",
                                                   "has_provenance", "constraints_satisfied", "verdict",
                                                   "drift_count", "drift_bound", "timestamp_micros",
                                                   "prev_hash", "this_hash")}
    assert payload["this_hash"] == c1.this_hash
    f = forge(db, m, "audit", {"text": "a2", "payload": second_payload})
    report = g.verify_chain()
    assert (report.valid, report.total_checks) == (False, 3)
    assert report.breaches == [(f, "audit atom is not immutable"), (f, "prev_hash does not link to predecessor")]


def test_chain_anchor_errors_and_self_model_versions(db, m, g):
    goal = g.add_goal(dz.Goal("g"))
    sm = g.set_self_model(dz.SelfModel("v1"))
    hyp = g.add_hypothesis(dz.Hypothesis("h"), goal)
    cases = [
        (dz.CoInstantiationCheck("x", hyp, sm, True, True, 0, 0),
         f"goal {hyp} is mutable; co-instantiation anchors must be immutable"),
        (dz.CoInstantiationCheck("x", goal, 424242, True, True, 0, 0), "self-model 424242 not found"),
        (dz.CoInstantiationCheck("x", 434343, sm, True, True, 0, 0), "goal 434343 not found"),
    ]
    for check, text in cases:
        with pytest.raises(dz.ProgrammingError) as e:
            g.record_check(check, goal)
        assert str(e.value) == text
    v2 = g.supersede_self_model(dz.SelfModel("v2", goal_ref=goal))
    assert g.current_self_model_id() == v2
    assert (g.current_self_model().identity, g.current_self_model().goal_ref) == ("v2", goal)
    assert m.fetch_one("r", v2).immutable
    other = dz.BeliefGraph(m, "r")
    assert other.current_self_model_id() == v2
    g.supersede_self_model(dz.SelfModel("v3"))
    with pytest.raises(dz.ProgrammingError, match=f"^self-model {v2} is already superseded; cannot branch$"):
        other.supersede_self_model(dz.SelfModel("branch"))
    assert g.verify_self_model_chain() is None
    forge(db, m, "self_model", {"text": "rogue", "payload": {"identity": "rogue"}, "immutable": True})
    with pytest.raises(dz.IntegrityError, match="^self-model version chain is not single-headed"):
        g.verify_self_model_chain()
    fresh = dz.BeliefGraph(m, "r")
    with pytest.raises(dz.IntegrityError):
        fresh.current_self_model_id()


def test_appends_through_several_handles_stay_linked(m, g):
    goal = g.add_goal(dz.Goal("g"))
    sm = g.set_self_model(dz.SelfModel("agent"))
    g2 = dz.BeliefGraph(m, "r")
    for graph in (g, g2, g, g2, g):
        graph.record_check(dz.CoInstantiationCheck("c", goal, sm, True, True, 0, 0), goal)
    assert repr(g.verify_chain()) == "ChainReport(valid=true, total_checks=5, breaches=0)"


# ---------------------------------------------------------------- candidates and traces


def test_candidates_verified_artifacts_and_traces(m, g):
    c = g.add_candidate("art", 0.25)
    with pytest.raises(ValueError, match=r"^unknown verified kind 'theorem' \(construction\|lemma\)$"):
        g.add_verified_artifact(c, "Theorem", "chk", "1", 1.0)
    v = g.add_verified_artifact(c, "LEMMA", "chk", "1", 0.5)
    e = g.export_verified_artifact(v)
    assert (e.atom, e.kind, e.artifact, e.score, e.checker_id, e.checker_version) == (v, "lemma", "art", 0.5, "chk", "1")
    assert e.checked_at_micros > 0
    assert g.export_verified_artifact(c) is None and g.export_verified_artifact(987654) is None
    with pytest.raises(dz.ProgrammingError, match="^candidate atom 987654 not found$"):
        g.add_verified_artifact(987654, "construction", "c", "1", 1.0)
    with pytest.raises(dz.DataError, match="importance must be finite"):
        g.add_candidate("x", float("nan"))
    assert g.top_scored(["candidate", "verified_lemma"], 5) == [(v, "art", 0.5), (c, "art", 0.25)]

    assert g.llm_model_id() is None and g.load_llm_traces() == []
    g.record_llm_call("h1", "m1", {"content": "hi"})
    g.record_llm_call("h2", "m2", [1, 2], cost_usd=0.5, prompt={"id": "planner"})
    p = m.fetch_last("r", "llm_trace").payload
    assert (p["cost_usd"], p["prompt"], p["model_id"]) == (0.5, {"id": "planner"}, "m2")
    assert "prompt" not in m.fetch("r", "llm_trace")[0].payload
    with pytest.raises(TypeError):
        g.record_llm_call("h3", "m3", object())
    assert g.load_llm_traces() == [("h1", {"content": "hi"}), ("h2", [1, 2])]
    assert g.llm_model_id() == "m2"


def test_evict_traces_keeps_the_newest(m, g):
    goal = g.add_goal(dz.Goal("g"))
    g.set_self_model(dz.SelfModel("me"))
    ids = [g.record_llm_call(f"h{i}", "m", {"content": str(i)}, cost_usd=0.1) for i in range(4)]
    assert g.evict_traces(dz.TraceEvictionPolicy.keep_last_n(2)) == 2
    assert [h for h, _ in g.load_llm_traces()] == ["h2", "h3"]
    assert m.fetch_one("r", ids[0]) is None and m.fetch_one("r", ids[3]) is not None
    assert g.evict_traces(dz.TraceEvictionPolicy.by_total_cost(0.15)) == 1
    assert g.evict_traces(dz.TraceEvictionPolicy.by_age(-(2 ** 63))) == 1
    assert g.load_llm_traces() == []
    assert g.get_goal(goal) is not None and g.current_self_model() is not None
    with pytest.raises(TypeError):
        g.evict_traces(None)


def test_evict_traces_under_a_tripped_token(db, g):
    g.record_llm_call("h", "m", {"content": "x"})
    token = dz.CancelToken()
    db.set_cancel(token)
    token.cancel()
    try:
        assert g.evict_traces(dz.TraceEvictionPolicy.keep_last_n(1)) == 0
        with pytest.raises(dz.OperationalError, match="^the operation was cancelled$"):
            g.evict_traces(dz.TraceEvictionPolicy.keep_last_n(0))
    finally:
        db.set_cancel(None)
    assert len(g.load_llm_traces()) == 1


def test_evict_guarded_refuses_an_unforced_purge(db, m, g):
    purge = dz.EvictionPolicy.purge_region()
    g.add_goal(dz.Goal("g"))
    audit = forge(db, m, "audit", {"text": "check", "immutable": True})
    with pytest.raises(dz.ProgrammingError) as e:
        g.evict_guarded(purge)
    assert str(e.value) == "eviction refused: PurgeRegion would destroy the audit/self-model chain (pass force=true)"
    with pytest.raises(dz.ProgrammingError):
        g.evict_guarded(purge, force=False)
    assert m.fetch_one("r", audit) is not None
    for bad in ((purge, None), (purge, 1), (dz.TraceEvictionPolicy.keep_last_n(0), False), (None, True)):
        with pytest.raises(TypeError):
            g.evict_guarded(*bad)
    assert g.evict_guarded(purge, force=True) == 2
    assert m.fetch_one("r", audit) is None
    g.add_goal(dz.Goal("again"))
    assert g.evict_guarded(purge) == 1
    with pytest.raises(dz.ProgrammingError, match=r"^region 'nope' not found \(call create_region first\)$"):
        dz.BeliefGraph(m, "nope").evict_guarded(purge)


@pytest.mark.parametrize("force", [False, True])
def test_evict_guarded_other_policies_spare_immutable_atoms(db, m, g, force):
    past = 1
    kept = forge(db, m, "self_model", {"text": "me", "expires_at": past, "immutable": True})
    m.remember("r", {"kind": "fact", "text": "old", "expires_at": past})
    assert g.evict_guarded(dz.EvictionPolicy.expired(), force) == 1
    # Expired atoms are not fetched, so the stored rows tell what stayed.
    assert db.query(f"SELECT id FROM {ATOMS}").rows == [(kept,)]


def test_trace_eviction_policy_values():
    dz.TraceEvictionPolicy.keep_last_n(0)
    dz.TraceEvictionPolicy.by_age(-(2 ** 63))
    dz.TraceEvictionPolicy.by_total_cost(-0.0)
    with pytest.raises(OverflowError):
        dz.TraceEvictionPolicy.keep_last_n(-1)
    for bad in (float("nan"), float("inf"), float("-inf"), -1.0):
        with pytest.raises(ValueError) as e:
            dz.TraceEvictionPolicy.by_total_cost(bad)
        assert str(e.value) == "max_cost_usd must be finite and nonnegative"


# ---------------------------------------------------------------- memory tools


def test_mem_remember_through_the_registry(hooks, m):
    r = dz.ToolRegistry()
    r.add_mem_remember(m, "R")
    assert r.permissions("mem_remember") == {"network": None, "filesystem": None, "exec": None}
    out = hooks.run_registry_tool(r, "mem_remember", '{"text": "seven", "kind": 7}')
    assert out.startswith("ok: ")
    stored = json.loads(out[4:])
    assert stored == {"id": stored["id"], "status": "stored"}
    assert m.fetch_one("r", stored["id"]).kind == "fact"
    for kind in ("task", "Prompt"):
        r = dz.ToolRegistry()
        r.add_mem_remember(m, "r")
        assert hooks.run_registry_tool(r, "mem_remember", json.dumps({"text": "x", "kind": kind})) == (
            f"bad arguments for mem_remember: kind '{kind}' is reserved for the agent's own records")
    assert len(m.fetch("r", "task")) == 0 and len(m.fetch("r", "prompt")) == 0
    with pytest.raises(TypeError):
        dz.ToolRegistry().add_mem_remember(object(), "r")


def test_mem_recall_through_the_registry(hooks, m, g):
    goal = g.add_goal(dz.Goal("find the train"))
    task = g.add_task(dz.Task("look up trains"), [], goal)
    ev = g.add_evidence(dz.Evidence("tool", "the train leaves at nine"), task)
    r = dz.ToolRegistry()
    r.add_mem_recall(m, "r")
    assert r.names() == ["mem_recall"]
    assert r.permissions("mem_recall") == {"network": None, "filesystem": None, "exec": None}
    out = hooks.run_registry_tool(r, "mem_recall", '{"query": "train", "provenance": true}')
    hits = json.loads(out[4:])
    assert [h["id"] for h in hits] == [ev]
    assert hits[0]["derived_from"] == [task] and hits[0]["graph_depth"] is None
    r = dz.ToolRegistry()
    r.add_mem_recall(m, "r")
    assert hooks.run_registry_tool(r, "mem_recall", '{"query": "q", "graph_depth": 1, "graph_edge_kinds": ["cause"]}') == (
        "bad arguments for mem_recall: unknown edge kind 'cause'")


def test_recall_relevant_uses_the_narrative_kinds(m, g):
    goal = g.add_goal(dz.Goal("train goal"))
    ev = g.add_evidence(dz.Evidence("tool", "train evidence"), goal)
    fact = m.remember("r", {"kind": "fact", "text": "train fact"})
    hits = g.recall_relevant("train", 10)
    assert sorted(h.id for h in hits) == sorted([ev, fact])
    with pytest.raises(OverflowError):
        g.recall_relevant("train", -1)


# ---------------------------------------------------------------- threads


class SlowEmbedder:
    """A Python embedder: the engine calls it with the interpreter lock taken again."""
    dim = 8
    metric = "cosine"
    model_id = "py-slow"

    def embed_with_cancel(self, texts, cancel):
        return [[float(len(t) % 7 + 1)] + [1.0] * 7 for t in texts]


def test_graph_and_memory_writers_with_a_python_embedder_both_finish():
    mem = dz.connect(None, key="k").memory()
    mem.create_region("r", SlowEmbedder())
    graph = dz.BeliefGraph(mem, "r")
    errors = []

    def remember():
        try:
            for i in range(200):
                mem.remember("r", {"kind": "fact", "text": f"fact {i}"})
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    def add_goals():
        try:
            for i in range(200):
                graph.add_goal(dz.Goal(f"goal {i}"))
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=remember, daemon=True), threading.Thread(target=add_goals, daemon=True)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)  # a watchdog, not a timing assertion: a deadlock never ends
    assert not any(t.is_alive() for t in threads), "a writer is stuck"
    assert errors == []
    assert len(mem.fetch("r", "goal", limit=1000)) == 200
