"""Agent runs from Python: the run loop over a scripted Python LLM, budgets,
errors and their attributes, and the region rules."""

import math
import os

import pytest

import dadidazod as dz

U = {"input_tokens": 10, "output_tokens": 5}
PLAN = {
    "content": "",
    "tool_calls": [{
        "id": "call_1",
        "name": "submit_plan",
        "arguments": {"goal": {"prompt": "write notes"},
                      "tasks": [{"description": "a"}, {"description": "b", "deps": [0]}]},
    }],
    "finish_reason": "tool_use",
    "usage": U,
}


class S:
    """A scripted LLM: logs its requests and pops its answers."""
    model_id = "scripted"

    def __init__(self, answers):
        self.answers = list(answers)
        self.requests = []

    def complete(self, request):
        self.requests.append(request)
        return self.answers.pop(0)


@pytest.fixture
def m():
    mem = dz.connect(None, key="k").memory()
    mem.create_region("r", dz.MockEmbedder(8))
    return mem


def answer(text):
    return {"content": text, "usage": U}


def test_two_task_plan_runs_to_success(m):
    llm = S([PLAN, answer("A done"), answer("B done")])
    agent = dz.Agent(m, "r", llm)
    report = agent.run("write notes")
    assert repr(report) == "AgentReport(terminated_by=success, tasks_done=2, chain_valid=true)"
    assert report.final_answer == "B done"
    assert report.budget_exceeded is None
    assert isinstance(report.goal_id, int)
    assert len(llm.requests) == 3
    assert all(r["seed"] == 1 and r["temperature"] == 0.0 for r in llm.requests)
    first = llm.requests[0]
    assert first["messages"][0]["role"] == "system"
    assert len(first["messages"][0]["content"]) == 533
    assert first["messages"][1]["content"] == "write notes"
    assert first["tool_choice"] == {"type": "tool", "name": "submit_plan"}
    second = llm.requests[1]
    assert second["messages"][1]["content"] == "Goal: write notes\nCurrent subtask: a"
    assert [t["name"] for t in second["tools"]] == ["request_replan"]
    g = agent.graph()
    assert g.current_self_model().identity == "vantrel-agent"
    assert len(g.export_audit_trail()) == 3
    assert len(g.load_llm_traces()) == 3
    assert [t.status for _, t in g.tasks()] == ["done", "done"]


@pytest.mark.parametrize("budget, terminated_by, cap, calls", [
    (dict(max_steps=0), "budget_exceeded", "steps", 0),
    (dict(max_cost_usd=math.nan), "invalid_cost_limit", None, 0),
    (dict(max_cost_usd=math.inf), "invalid_cost_limit", None, 0),
    (dict(max_cost_usd=-1.0), "invalid_cost_limit", None, 0),
    (dict(max_cost_usd=-0.0), "budget_exceeded", "cost", 0),
    (dict(max_tokens=15), "budget_exceeded", "tokens", 1),
    (dict(max_cost_usd=1.0), "cost_usage_unavailable", None, 1),
])
def test_budget_endings(m, budget, terminated_by, cap, calls):
    llm = S([PLAN, answer("A done"), answer("B done")])
    report = dz.Agent(m, "r", llm, budget=dz.AgentBudget(**budget)).run("write notes")
    assert report.terminated_by == terminated_by
    assert report.budget_exceeded == cap
    assert len(llm.requests) == calls
    assert report.goal_id is None and report.final_answer is None


def test_usage_without_output_tokens(m):
    plan = dict(PLAN, usage={"input_tokens": 1})
    report = dz.Agent(m, "r", S([plan])).run("write notes")
    assert report.terminated_by == "token_usage_unavailable"


def test_errors(m):
    refusal = {"content": "", "finish_reason": "refusal", "usage": U}
    with pytest.raises(dz.LlmError, match="^llm backend error: provider refused the request$"):
        dz.Agent(m, "r", S([refusal])).run("write notes")

    m.create_region("r2", dz.MockEmbedder(8))
    agent = dz.Agent(m, "r2", S([42]))
    assert agent.run("write notes").terminated_by == "token_usage_unavailable"
    traces = agent.graph().load_llm_traces()
    assert traces[0][1] == {"attempt": 1, "error": {
        "kind": "backend", "message": "ValueError: complete() result (str or dict) must be a dict"}}

    class NoModel:
        def complete(self, request):
            return "x"

    tools = dz.ToolRegistry()
    tools.add_list_dir([os.getcwd()])
    with pytest.raises(AttributeError):
        dz.Agent(m, "r", NoModel(), tools=tools)
    assert tools.names() == ["list_dir"]


class FailingEmbedder:
    dim = 8
    metric = "cosine"
    model_id = "failing"

    def embed_with_cancel(self, texts, cancel):
        raise RuntimeError("embedder down")


def test_trace_write_failure_carries_recovery():
    mem = dz.connect(None, key="k").memory()
    mem.create_region("f", FailingEmbedder())
    llm = S([PLAN])
    with pytest.raises(dz.AgentError) as caught:
        dz.Agent(mem, "f", llm).run("write notes")
    error = caught.value
    assert str(error) == "failed to persist LLM traces (0 confirmed; 1 retained)"
    recovery = error.recovery
    assert recovery["confirmed_persisted"] == 0
    assert recovery["usage"]["tokens"] == 15
    call = recovery["calls"][0]
    assert list(call) == ["request", "request_hash", "model_id", "client", "prompt", "attempt", "outcome"]
    assert len(call["request_hash"]) == 64
    assert call["model_id"] == "scripted"
    assert call["prompt"]["id"] == "planner"
    assert call["outcome"]["kind"] == "response"
    assert isinstance(error.storage_error, dz.OperationalError)


def test_str_answers_count_tokens(m):
    agent = dz.Agent(m, "r", S(["hello"]))
    assert agent.run("write notes").terminated_by == "incomplete"
    response = agent.graph().load_llm_traces()[0][1]
    assert response["usage"] == {"cost_usd": None, "input_tokens": 136, "output_tokens": 1}


def test_second_run_on_a_used_region_is_refused(m):
    dz.Agent(m, "r", S([PLAN, answer("A done"), answer("B done")])).run("write notes")
    before = len(dz.BeliefGraph(m, "r").load_llm_traces())
    llm = S([PLAN])
    with pytest.raises(dz.AgentError, match="^agent: region already holds a plan or self-model from an earlier "
                                            "run; use a fresh region for each run$"):
        dz.Agent(m, "r", llm).run("other")
    assert llm.requests == []
    assert len(dz.BeliefGraph(m, "r").load_llm_traces()) == before


def test_read_only_goal_never_writes(m, tmp_path):
    tools = dz.ToolRegistry()
    tools.add_file_write([str(tmp_path)])
    plan = {"content": "", "finish_reason": "tool_use", "usage": U, "tool_calls": [{
        "id": "p", "name": "submit_plan", "arguments": {
            "goal": {"prompt": "write notes", "constraints": ["Read-only: do not modify files"]},
            "tasks": [{"description": "a"}]}}]}
    write = {"content": "", "finish_reason": "tool_use", "usage": U, "tool_calls": [{
        "id": "w", "name": "file_write", "arguments": {"path": str(tmp_path / "x.txt"), "content": "hi"}}]}
    verdict = {"content": "", "finish_reason": "tool_use", "usage": U, "tool_calls": [{
        "id": "v", "name": "verdict", "arguments": {"satisfied": True}}]}
    agent = dz.Agent(m, "r", S([plan, write, answer("reflect"), answer("done"), verdict]), tools=tools)
    report = agent.run("write notes")
    assert report.terminated_by == "success"
    assert not (tmp_path / "x.txt").exists()
    evidence = agent.graph().evidence_for_goal(report.goal_id)
    assert evidence[0] == ("file_write", "tool error: tool file_write failed: call refused by the goal's constraints")
    assert [c.verdict for c in agent.graph().export_audit_trail()] == ["violation", "pass", "pass"]


def fresh_memory():
    mem = dz.connect(None, key="k").memory()
    mem.create_region("r", dz.MockEmbedder(8))
    return mem


def test_replay_reproduces_a_recorded_run(m):
    agent = dz.Agent(m, "r", S([PLAN, answer("A done"), answer("B done")]))
    recorded = agent.run("write notes")
    rc = dz.LLMClient.replay(agent.graph())
    assert rc.model_id == "scripted"
    assert rc.replay_misses == 0
    assert dz.LLMClient.mock().replay_misses is None

    other = fresh_memory()
    replayed_agent = dz.Agent(other, "r", rc)
    replayed = replayed_agent.run("write notes")
    assert repr(replayed) == repr(recorded)
    assert replayed.final_answer == recorded.final_answer
    hashes = [h for h, _ in agent.graph().load_llm_traces()]
    assert [h for h, _ in replayed_agent.graph().load_llm_traces()] == hashes
    assert rc.replay_misses == 0

    report = dz.Agent(fresh_memory(), "r", rc).run("other")
    assert report.terminated_by == "token_usage_unavailable"
    assert rc.replay_misses == 1

    with pytest.raises(dz.ProgrammingError, match="^no llm_trace atoms recorded to replay$"):
        dz.LLMClient.replay(dz.BeliefGraph(fresh_memory(), "r"))
    with pytest.raises(TypeError):
        dz.LLMClient.replay(m)


def test_agent_config_attributes():
    c = dz.AgentConfig()
    assert (c.seed, c.temperature, c.recall_context_k, c.drift_bound, c.max_replans, c.max_tool_attempts,
            c.max_react_steps, c.max_repairs) == (1, 0.0, 5, 5, 3, 3, 6, 2)
    c.seed = None
    c.temperature = 0.7
    c.max_replans = 0
    assert c.seed is None
    assert c.temperature == 0.699999988079071
    assert c.max_replans == 0
    with pytest.raises(OverflowError):
        c.max_replans = -1
    with pytest.raises(TypeError):
        c.set_recall_context_kinds("evidence")
    c.set_recall_context_graph_expand(2, ["Causes", "SIMILAR_TO"])
    with pytest.raises(ValueError, match=r"^unknown edge kind 'cause' \(causes\|contradicts\|refines\|precedes\|"
                                         r"supersedes\|derived_from\|depends_on\|similar_to\)$"):
        c.set_recall_context_graph_expand(1, ["causes", "Cause"])
    with pytest.raises(TypeError):
        c.set_recall_context_graph_expand(1, "causes")
    c.clear_recall_context_graph_expand()
    c.set_recall_context_weights(0.5, 0.5, 0.0, 0.0)
    c.set_recall_context_as_of(None)
    c.set_recall_context_payload_filter({"source": "answer"})
    with pytest.raises(TypeError):
        c.set_prompt_library(object())


def test_agent_copies_its_config(m):
    config = dz.AgentConfig()
    config.seed = 7
    config.recall_context_k = 0
    library = dz.PromptLibrary()
    library.set("planner", 2, "plan it")
    config.set_prompt_library(library)
    llm = S([PLAN, answer("A done"), answer("B done")])
    agent = dz.Agent(m, "r", llm, config=config)
    config.seed = 9
    config.set_prompt_library(dz.PromptLibrary())
    assert agent.run("write notes").terminated_by == "success"
    assert all(r["seed"] == 7 for r in llm.requests)
    assert llm.requests[0]["messages"][0]["content"] == "plan it"
    assert llm.requests[2]["messages"][1]["content"] == "Goal: write notes\nCurrent subtask: b"
    with pytest.raises(TypeError):
        dz.Agent(m, "r", llm, config=dz.AgentBudget())


def test_str_answers_use_the_llms_own_count(m):
    class Counting(S):
        def count_tokens(self, messages):
            return 7

    agent = dz.Agent(m, "r", Counting(["hello"]))
    agent.run("write notes")
    usage = agent.graph().load_llm_traces()[0][1]["usage"]
    assert (usage["input_tokens"], usage["output_tokens"]) == (7, 7)


POLITE_PLAN = {"content": "", "finish_reason": "tool_use", "usage": U, "tool_calls": [{
    "id": "p", "name": "submit_plan", "arguments": {
        "goal": {"prompt": "write notes", "constraints": ["be polite"]}, "tasks": [{"description": "a"}]}}]}


def first_verdict(agent):
    return agent.graph().export_audit_trail()[0].verdict


def test_unusable_judgements_fail_closed(m):
    critic_in_prose = dz.Agent(m, "r", S([POLITE_PLAN, answer("ok"), answer("sure, fine"), answer("reflect"),
                                          answer("ok"), answer("fine"), answer("r"), answer("ok"), answer("x"),
                                          answer("r"), answer("ok"), answer("x"), answer("r")]))
    critic_in_prose.run("write notes")
    assert first_verdict(critic_in_prose) == "violation"

    class Raising:
        def verify(self, request):
            raise RuntimeError("checker down")

    m.create_region("r2", dz.MockEmbedder(8))
    config = dz.AgentConfig()
    config.max_replans = 0
    config.set_verifier(Raising())
    agent = dz.Agent(m, "r2", S([POLITE_PLAN, answer("ok"), answer("reflect")]), config=config)
    assert agent.run("write notes").terminated_by == "incomplete"
    assert first_verdict(agent) == "violation"


def test_python_verifier_decides(m):
    class Checker:
        checker_id = "table"
        checker_version = "1"

        def __init__(self):
            self.requests = []

        def verify(self, request):
            self.requests.append(request)
            return {"satisfied": True, "reason": "fine"}

    checker = Checker()
    config = dz.AgentConfig()
    config.set_verifier(checker)
    plan = {"content": "", "finish_reason": "tool_use", "usage": U, "tool_calls": [{
        "id": "p", "name": "submit_plan", "arguments": {
            "goal": {"prompt": "p", "acceptance_criteria": ["c"], "constraints": ["be polite"]},
            "tasks": [{"description": "a"}, {"description": "b"}]}}]}
    report = dz.Agent(m, "r", S([plan, answer("A done")]), config=config).run("write notes")
    assert report.terminated_by == "success"
    assert [r["kind"] for r in checker.requests] == ["constraint", "acceptance", "acceptance"]
    assert list(checker.requests[0]) == ["kind", "goal", "tool_calls", "evidence"]
    assert checker.requests[0]["goal"] == {"prompt": "p", "acceptance_criteria": ["c"], "constraints": ["be polite"],
                                           "target": None}
    assert checker.requests[1]["evidence"] == [("answer", "A done")]

    class BadId:
        checker_id = 7

        def verify(self, request):
            return True

    with pytest.raises(TypeError):
        config.set_verifier(BadId())
