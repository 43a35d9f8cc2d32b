"""Two agent runs on one region at once: the first to start holds the region,
the other is refused at once, and the region's records never break."""

import random
import threading
import time

import pytest

import dadidazod as dz

U = {"input_tokens": 10, "output_tokens": 5}
PLAN = {"content": "", "finish_reason": "tool_use", "usage": U, "tool_calls": [{
    "id": "p", "name": "submit_plan", "arguments": {
        "goal": {"prompt": "write notes"}, "tasks": [{"description": "a"}, {"description": "b", "deps": [0]}]}}]}
IN_USE = "agent: region '{}' is in use by another agent run; wait for it to end or use another region"
EARLIER = ("agent: region already holds a plan or self-model from an earlier run; use a fresh region for each "
           "run")


class Planner:
    """Plans two tasks after a pause and finishes each task at once; holds no
    script, so runs on several threads may share it."""
    model_id = "planner"

    def __init__(self, pause):
        self.pause = pause

    def complete(self, request):
        if request.get("tool_choice") == {"type": "tool", "name": "submit_plan"}:
            time.sleep(self.pause)
            return PLAN
        return {"content": "done", "usage": U}


def memory():
    m = dz.connect(None, key="k", options=dz.DatabaseOptions(argon2_profile="iot")).memory()
    m.create_region("r", dz.MockEmbedder(8))
    return m


def race(runs):
    """Starts the runs together; each gives its report or its exception."""
    start = threading.Barrier(len(runs))
    out = [None] * len(runs)

    def go(i):
        start.wait()
        try:
            out[i] = runs[i]()
        except Exception as exc:  # judged by the caller
            out[i] = exc

    threads = [threading.Thread(target=go, args=(i,)) for i in range(len(runs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    return out


@pytest.mark.parametrize("shared", [True, False], ids=["one agent", "two agents"])
def test_concurrent_runs_on_one_region(shared):
    seed = random.randrange(2**32)
    rng = random.Random(seed)
    m = memory()
    for trial in range(40):
        region = f"R{trial}"
        m.create_region(region, dz.MockEmbedder(8))
        pauses = [rng.uniform(0.002, 0.02) for _ in range(2)]
        if shared:
            agent = dz.Agent(m, region, Planner(pauses[0]))
            runs = [lambda: agent.run("write notes")] * 2
        else:
            agents = [dz.Agent(m, region, Planner(p)) for p in pauses]
            runs = [lambda a=a: a.run("write notes") for a in agents]
        out = race(runs)
        where = f"seed {seed}, trial {trial}: {out}"
        reports = [o for o in out if not isinstance(o, Exception)]
        errors = [o for o in out if isinstance(o, Exception)]
        assert len(reports) == 1 and len(errors) == 1, where
        assert (reports[0].terminated_by, reports[0].tasks_done, reports[0].chain_valid) == ("success", 2, True), where
        assert type(errors[0]) is dz.AgentError and str(errors[0]) in (IN_USE.format(region), EARLIER), where
        g = dz.BeliefGraph(m, region)
        try:
            g.verify_self_model_chain()
        except dz.IntegrityError as e:
            pytest.fail(f"{where}: {e}")
        assert g.verify_chain().valid, where
        assert [t.status for _, t in g.tasks()] == ["done", "done"], where


def test_a_refused_run_leaves_the_holder_alone():
    m = memory()
    entered, release = threading.Event(), threading.Event()

    class Holding(Planner):
        def complete(self, request):
            entered.set()
            assert release.wait(60)
            return super().complete(request)

    first = dz.Agent(m, "R", Holding(0))
    out = []
    t = threading.Thread(target=lambda: out.append(first.run("write notes")))
    t.start()
    assert entered.wait(60)
    # The name as the engine normalises it is what is held.
    with pytest.raises(dz.AgentError) as refused:
        dz.Agent(m, "r", Planner(0)).run("other")
    assert str(refused.value) == IN_USE.format("r")
    # Another region of the same database is free meanwhile.
    m.create_region("s", dz.MockEmbedder(8))
    assert dz.Agent(m, "s", Planner(0)).run("write notes").terminated_by == "success"
    release.set()
    t.join(60)
    assert out[0].terminated_by == "success"
    # Once the run has ended, the region takes runs again (and refuses this
    # one for the plan it holds).
    with pytest.raises(dz.AgentError, match="^" + EARLIER + "$"):
        dz.Agent(m, "R", Planner(0)).run("other")
