"""The NUL character (valid UTF-8, refused by JSONB) in a model's answer or a
tool's output: the call's trace keeps the answer whole for replay, what the
run would store is refused with a clear message, and the run goes on."""

import pytest

import dadidazod as dz
from scripted_llm import U, ScriptedLLM, answer, call

NUL_ANSWER = "the model's answer or a tool call holds a NUL character, which the belief graph cannot store"
NUL_RESULT = "the result holds a NUL character, which the belief graph cannot store"


def plan(*tasks, prompt="write notes"):
    return {"content": "", "finish_reason": "tool_use", "usage": U, "tool_calls": [{
        "id": "p", "name": "submit_plan", "arguments": {
            "goal": {"prompt": prompt}, "tasks": [{"description": t} for t in tasks]}}]}


def memory():
    m = dz.connect(None, key="k").memory()
    m.create_region("r", dz.MockEmbedder(8))
    return m


def replayed(agent, prompt="write notes"):
    """The run again on a fresh region, answered from the recorded traces."""
    rc = dz.LLMClient.replay(agent.graph())
    again = dz.Agent(memory(), "r", rc)
    report = again.run(prompt)
    assert rc.replay_misses == 0
    return again, report


def test_an_answer_holding_nul_fails_its_task_and_replays_whole():
    agent = dz.Agent(memory(), "r", ScriptedLLM([plan("a"), answer("x\0y"), answer("try again"), answer("A done")]))
    report = agent.run("write notes")
    assert (report.terminated_by, report.tasks_done, report.final_answer) == ("success", 1, "A done")
    g = agent.graph()
    [(_, task)] = g.tasks()
    assert (task.status, task.attempts, task.last_error) == ("done", 1, NUL_ANSWER)
    traces = g.load_llm_traces()
    assert [t["content"] for _, t in traces[1:]] == ["x\0y", "try again", "A done"]
    assert g.verify_chain().valid

    again, report_again = replayed(agent)
    assert repr(report_again) == repr(report)
    assert again.graph().load_llm_traces() == traces


@pytest.mark.parametrize("answers, where, recorded", [
    # The plan's goal, then a task's description.
    ([plan("a", prompt="write\0notes")], "plan", lambda t: t[0]["tool_calls"][0]["arguments"]["goal"]["prompt"]),
    ([plan("a\0b")], "plan", lambda t: t[0]["tool_calls"][0]["arguments"]["tasks"][0]["description"]),
    # A reflection is recorded as the refusal.
    ([plan("a"), answer("x\0y"), answer("why\0"), answer("A done")], "reflection", lambda t: t[2]["content"]),
])
def test_unstorable_plans_and_reflections(answers, where, recorded):
    agent = dz.Agent(memory(), "r", ScriptedLLM(answers))
    report = agent.run("write notes")
    g = agent.graph()
    if where == "plan":
        assert (report.terminated_by, report.goal_id) == ("incomplete", None)
        assert g.tasks() == []
    else:
        assert (report.terminated_by, report.tasks_done) == ("success", 1)
    traces = [t for _, t in g.load_llm_traces()]
    assert len(traces) == len(answers)
    assert "\0" in recorded(traces)
    assert replayed(agent)[1].terminated_by == report.terminated_by


def test_tool_calls_and_results_holding_nul(tmp_path):
    tools = dz.ToolRegistry()
    tools.add_file_write([str(tmp_path)])
    tools.add_file_read([str(tmp_path)])
    path = str(tmp_path / "bin.txt")
    answers = [plan("a"), call("file_write", path=path, contents="a\0b"), call("file_read", path=path),
               answer("done")]
    agent = dz.Agent(memory(), "r", ScriptedLLM(answers), tools=tools)
    report = agent.run("write notes")
    assert (report.terminated_by, report.tasks_done) == ("success", 1)
    # The arguments reached the tool whole.
    with open(path, "rb") as f:
        assert f.read() == b"a\0b"
    evidence = agent.graph().evidence_for_goal(report.goal_id)
    assert evidence[1] == ("file_read", "tool error: tool file_read failed: " + NUL_RESULT)
    assert agent.graph().load_llm_traces()[1][1]["tool_calls"][0]["arguments"]["contents"] == "a\0b"
    assert [t.status for _, t in agent.graph().tasks()] == ["done"]


def test_a_tool_call_named_with_nul_fails_its_task():
    agent = dz.Agent(memory(), "r", ScriptedLLM([plan("a"), call("no\0such"), answer("again"), answer("A done")]))
    report = agent.run("write notes")
    assert report.terminated_by == "success"
    [(_, task)] = agent.graph().tasks()
    assert task.last_error == NUL_ANSWER
