"""The NUL character (valid UTF-8, refused by JSONB) in a model's answer or a
tool's output: the call's trace keeps the answer whole for replay, what the
run would store is refused with a clear message, and the run goes on. Every
other road that meets a NUL JSONB cannot hold gives the JSONB literal's one
reason, and a tool's error text keeps its NUL escaped."""

import json
import os
import subprocess
import sys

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


# ---------------------------------------------------------------- one reason on every road

# What a JSONB literal says of a document holding U+0000; every other road
# that meets such a document (or a text the traces would keep) says the same.
NUL_REASON = "unsupported Unicode escape sequence \\u0000"
DOC = {"a": "x\0y"}
DOC_TEXT = '{"a":"x\\u0000y"}'


def table():
    d = dz.connect(None, key="k")
    d.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, b JSONB)")
    return d


class NamedLLM(ScriptedLLM):
    def __init__(self, model_id):
        super().__init__([])
        self.model_id = model_id


def mcp_remember(tmp_path, payload_text):
    """A mem_remember over stdio into a plaintext region; the tool's answer."""
    server = subprocess.Popen(
        [sys.executable, "-c", "from dadidazod._mcp_command import main; main()", "--db", str(tmp_path / "m.db"),
         "--embedder", "mock", "--region-mode", "plaintext"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=dict(os.environ, VANTREL_KEY="k"))
    meta = {"io.modelcontextprotocol/protocolVersion": "2026-07-28", "io.modelcontextprotocol/clientCapabilities": {}}
    frame = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "tools/call",
                        "params": {"name": "mem_remember", "arguments": "@", "_meta": meta}})
    out, _ = server.communicate(frame.replace('"@"', '{"text":"t","payload":' + payload_text + '}').encode() + b"\n",
                                timeout=60)
    return json.loads(out.splitlines()[0])


def literal(tmp_path):
    table().query("SELECT JSONB '" + DOC_TEXT + "'")


def python_parameter(tmp_path):
    table().execute("INSERT INTO t VALUES (1, $1)", [DOC])


def text_parameter(tmp_path):
    table().execute("INSERT INTO t VALUES (1, $1)", [DOC_TEXT])


def cast_of_json(tmp_path):
    table().query("SELECT CAST(CAST($1 AS JSON) AS JSONB)", [DOC_TEXT])


def cast_of_text(tmp_path):
    table().query("SELECT CAST($1 AS JSONB)", [DOC_TEXT])


def cast_of_stored_json(tmp_path):
    d = table()
    d.execute("CREATE TABLE j (id INTEGER PRIMARY KEY, v JSON)")
    d.execute("INSERT INTO j VALUES (1, $1)", [DOC])
    d.query("SELECT CAST(v AS JSONB) FROM j")


def memory_payload(tmp_path):
    memory().remember("r", {"kind": "k", "text": "t", "payload": DOC})


def memory_payload_key(tmp_path):
    memory().remember("r", {"kind": "k", "text": "t", "payload": {"n": 1, "x\0": 2}})


def memory_payload_update(tmp_path):
    m = memory()
    atom = m.remember("r", {"kind": "k", "text": "t", "payload": {"a": 1}})
    m.update_atom_payload("r", atom, DOC)


def mcp_tool_call(tmp_path):
    answer = mcp_remember(tmp_path, DOC_TEXT)
    # A tool error the client reads, not an internal error.
    result = answer["result"]
    assert result["isError"], answer
    return result["content"][0]["text"]


def provider_model_id(tmp_path):
    dz.LLMClient.provider("ollama", "llama\0")


def python_client_model_id(tmp_path):
    dz.Agent(memory(), "r", NamedLLM("scripted\0"))


@pytest.mark.parametrize("road", [literal, python_parameter, text_parameter, cast_of_json, cast_of_text,
                                  cast_of_stored_json, memory_payload, memory_payload_key, memory_payload_update,
                                  mcp_tool_call, provider_model_id, python_client_model_id])
def test_nul_gets_one_reason_on_every_road(tmp_path, road):
    try:
        said = road(tmp_path)
    except Exception as e:  # noqa: BLE001 - each road raises its own class
        said = str(e)
    assert said is not None and NUL_REASON in said, said
    assert "type mismatch" not in said and "cannot cast" not in said and "expected JSONB" not in said


def test_the_nul_refusal_stores_nothing(tmp_path):
    d = table()
    with pytest.raises(dz.VantrelError):
        d.execute("INSERT INTO t VALUES (1, $1)", [DOC])
    assert d.query("SELECT count(*) FROM t").rows == [(0,)]
    m = memory()
    with pytest.raises(dz.VantrelError):
        m.remember("r", {"kind": "k", "text": "t", "payload": DOC})
    assert list(m.fetch("r", "k")) == []
    # Sealed payloads are not JSONB: an encrypted region keeps the NUL.
    sealed = dz.connect(str(tmp_path / "sealed.db"), key="k", region_keys=True).memory()
    sealed.create_encrypted_region("r", dz.MockEmbedder(8))
    sealed.remember("r", {"kind": "k", "text": "t", "payload": DOC})
    assert [h.payload for h in sealed.fetch("r", "k")] == [DOC]


class Failing:
    name = "probe"
    description = "a probe"
    input_schema = {"type": "object"}

    def call(self, arguments):
        raise ValueError("bad\0news")


class Recording(ScriptedLLM):
    def __init__(self, answers):
        super().__init__(answers)
        self.requests = []

    def complete(self, request):
        self.requests.append(request)
        return super().complete(request)


def test_a_tool_error_holding_nul_is_the_tools_error():
    tools = dz.ToolRegistry()
    tools.register(Failing())
    config = dz.AgentConfig()
    config.max_tool_attempts = 1
    llm = Recording([plan("a"), call("probe"), answer("A done")])
    agent = dz.Agent(memory(), "r", llm, tools=tools, config=config)
    report = agent.run("write notes")
    assert (report.terminated_by, report.tasks_done) == ("success", 1)
    g = agent.graph()
    [(_, task)] = g.tasks()
    assert (task.status, task.last_error) == ("done", None)
    kept = "tool error: tool probe failed: ValueError: bad\\u0000news"
    assert g.evidence_for_goal(report.goal_id)[0] == ("probe", kept)
    # The model is shown the same text.
    assert llm.requests[2]["messages"][-1]["content"] == kept
