"""Exceptions that are not Exception subclasses (KeyboardInterrupt,
SystemExit, GeneratorExit) raised by a user's callback leave the engine
unchanged: they reach the caller of run(), run_discovery() or the memory
call, and the run's records stay whole."""

import json

import pytest

import dadidazod as dz
from memory_helpers import PyE
from scripted_llm import U, ScriptedLLM, answer, call

def plan(*tasks, constraints=()):
    return {"content": "", "finish_reason": "tool_use", "usage": U, "tool_calls": [{
        "id": "p", "name": "submit_plan", "arguments": {
            "goal": {"prompt": "write notes", "constraints": list(constraints)},
            "tasks": [{"description": t} for t in tasks]}}]}


class Counting(ScriptedLLM):
    """Answers with plain text, whose tokens it counts itself."""

    def __init__(self, answers, count):
        super().__init__(answers)
        self.count = count

    def count_tokens(self, messages):
        return self.count()


class Tool:
    name = "probe"
    description = "a probe"
    input_schema = {"type": "object"}

    def __init__(self, raised):
        self.raised = raised
        self.calls = 0

    def call(self, arguments):
        self.calls += 1
        raise self.raised


class Verifier:
    def __init__(self, raised):
        self.raised = raised

    def verify(self, request):
        raise self.raised


def raise_(exc):
    raise exc


def memory(embedder=None):
    m = dz.connect(None, key="k").memory()
    m.create_region("r", embedder if embedder is not None else dz.MockEmbedder(8))
    return m


def assert_whole(m):
    """The region's chains verify and no task is left in progress."""
    g = dz.BeliefGraph(m, "r")
    g.verify_self_model_chain()
    assert g.verify_chain().valid
    assert all(t.status != "in_progress" for _, t in g.tasks())
    return g


class Raising:
    """An embedder that raises when asked to embed one of the texts given."""
    dim, metric, model_id = 8, "cosine", "raising"

    def __init__(self, raised, *texts):
        self.raised, self.texts = raised, set(texts)
        self.inner = dz.MockEmbedder(8)

    def embed_with_cancel(self, texts, cancel_token):
        if self.texts.intersection(texts):
            raise self.raised
        return self.inner.embed(texts)


def run_with_llm(raised):
    m = memory()
    agent = dz.Agent(m, "r", ScriptedLLM([plan("a", "b"), answer("A done"), raised]))
    return m, lambda: agent.run("write notes")


def run_with_tool(raised):
    m = memory()
    tools = dz.ToolRegistry()
    tool = Tool(raised)
    tools.register(tool)
    config = dz.AgentConfig()
    config.max_tool_attempts = 3
    agent = dz.Agent(m, "r", ScriptedLLM([plan("a"), call("probe"), call("probe"), answer("done")]), tools=tools,
                     config=config)

    def go():
        return agent.run("write notes")
    go.tool = tool
    return m, go


def run_with_count_tokens(raised):
    m = memory()
    agent = dz.Agent(m, "r", Counting(["hello"], lambda: raise_(raised)))
    return m, lambda: agent.run("write notes")


def run_with_verifier(raised):
    m = memory()
    config = dz.AgentConfig()
    config.set_verifier(Verifier(raised))
    agent = dz.Agent(m, "r", ScriptedLLM([plan("a", constraints=["be brief"]), answer("done")]), config=config)
    return m, lambda: agent.run("write notes")


def run_with_embedder(raised):
    # The task's answer is embedded when its evidence is written.
    m = memory(Raising(raised, "done"))
    agent = dz.Agent(m, "r", ScriptedLLM([plan("a"), answer("done")]))
    return m, lambda: agent.run("write notes")


def discovery_with(proposer=None, verifier=None):
    m = memory()
    config = dz.AgentConfig()
    config.set_proposal_operator(proposer)
    config.set_verifier(verifier)
    agent = dz.Agent(m, "r", ScriptedLLM([]), config=config)
    return m, lambda: agent.run_discovery(dz.DiscoveryGoal(dz.Goal("find big x"), max_idle_rounds=2))


class Checker:
    checker_id, checker_version = "x-checker", "1"

    def __init__(self, raised=None):
        self.raised = raised

    def verify(self, request):
        return True

    def score(self, request):
        if self.raised is not None:
            raise self.raised
        return {"satisfied": True, "score": float(json.loads(request["evidence"][0][1])["x"]), "cell": "c"}


class Proposer:
    def __init__(self, raised=None):
        self.raised = raised

    def propose(self, ctx, llm):
        if self.raised is not None:
            raise self.raised
        return [{"x": 1}]


def discovery_with_proposer(raised):
    return discovery_with(Proposer(raised), Checker())


def discovery_with_verifier(raised):
    return discovery_with(Proposer(), Checker(raised))


class Asking:
    """A proposer that asks the agent's LLM through its completer."""

    def propose(self, ctx, llm):
        llm.complete({"messages": [{"role": "user", "content": "q"}]})
        return []


def discovery_with_completer(raised):
    m = memory()
    config = dz.AgentConfig()
    config.set_proposal_operator(Asking())
    config.set_verifier(Checker())
    agent = dz.Agent(m, "r", ScriptedLLM([raised]), config=config)
    return m, lambda: agent.run_discovery(dz.DiscoveryGoal(dz.Goal("find big x")))


@pytest.mark.parametrize("setup", [run_with_llm, run_with_tool, run_with_count_tokens, run_with_verifier,
                                   run_with_embedder, discovery_with_proposer, discovery_with_verifier,
                                   discovery_with_completer])
@pytest.mark.parametrize("raised", [KeyboardInterrupt("stop"), SystemExit(3), GeneratorExit()],
                         ids=["KeyboardInterrupt", "SystemExit", "GeneratorExit"])
def test_interruptions_reach_the_caller(setup, raised):
    m, go = setup(raised)
    with pytest.raises(type(raised)) as caught:
        go()
    assert caught.value is raised
    assert_whole(m)


def test_a_stopped_run_fails_its_task():
    m, go = run_with_tool(SystemExit(3))
    with pytest.raises(SystemExit) as caught:
        go()
    assert caught.value.code == 3
    assert go.tool.calls == 1  # neither retried nor called again
    [(_, task)] = assert_whole(m).tasks()
    assert task.status == "failed"
    assert task.last_error == "run stopped: a callback asked the run to stop"
    # The region is free again for reads and writes.
    assert dz.BeliefGraph(m, "r").current_self_model().identity == "vantrel-agent"


class Scorer:
    model_id = "scorer"

    def __init__(self, raised):
        self.raised = raised

    def rerank_with_cancel(self, query, passages, cancel_token):
        raise self.raised


@pytest.mark.parametrize("raised", [KeyboardInterrupt(), SystemExit(2)], ids=["KeyboardInterrupt", "SystemExit"])
def test_memory_calls_raise_their_callbacks_interruptions(raised):
    m = memory(Raising(raised, "x", "b x"))
    m.remember("r", {"kind": "k", "text": "a x"})
    with pytest.raises(type(raised)) as caught:
        m.recall("r", text="x")
    assert caught.value is raised
    with pytest.raises(type(raised)):
        m.remember("r", {"kind": "k", "text": "b x"})
    assert [h.text for h in m.fetch("r", "k")] == ["a x"]

    m = memory(PyE(8))
    m.remember_batch("r", [{"kind": "k", "text": t} for t in ["a x", "b x"]])
    m.set_reranker(Scorer(raised))
    with pytest.raises(type(raised)) as caught:
        m.recall("r", text="x")
    assert caught.value is raised
    m.clear_reranker()
    assert len(m.recall("r", text="x")) == 2
