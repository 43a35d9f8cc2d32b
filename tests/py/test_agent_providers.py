"""Agent runs through the real OpenAI-compatible HTTP client against the
loopback stub server (tests/llm/stub_server.py): scripted provider answers,
a provider failure mid-run, Ctrl-C during a provider call, the API key's
handling, and replays of such runs that never reach the network."""

import json
import os
import secrets
import signal
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request

import pytest

import dadidazod as dz

STUB = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "llm", "stub_server.py")


class Stub:
    """The stub server as a child process; it demands the key it is given."""

    def __init__(self, directory, key):
        self.dir = directory
        env = dict(os.environ, STUB_EXPECTED_KEY=key)
        self.process = subprocess.Popen(
            [sys.executable, STUB, "--dir", directory, "--expect-key-env", "STUB_EXPECTED_KEY"],
            stdout=subprocess.PIPE, env=env, text=True)
        line = self.process.stdout.readline()
        assert line.startswith("PORT "), "stub server did not start"
        self.port = int(line.split()[1])

    def close(self):
        self.process.terminate()
        self.process.wait(timeout=10)
        self.process.stdout.close()

    def case(self, name, plans):
        with open(os.path.join(self.dir, name + ".json"), "w", encoding="utf-8") as f:
            json.dump(plans, f)
        return f"http://127.0.0.1:{self.port}/{name}"

    def requests(self, name):
        try:
            with open(os.path.join(self.dir, name + ".log"), encoding="utf-8") as f:
                return [json.loads(line) for line in f]
        except FileNotFoundError:
            return []

    def log_text(self):
        out = ""
        for entry in sorted(os.listdir(self.dir)):
            if entry.endswith(".log"):
                with open(os.path.join(self.dir, entry), encoding="utf-8") as f:
                    out += f.read()
        return out


# The key exists only in this process's configuration and the stub's
# environment; the tests check it is never written anywhere.
KEY = "sk-test-" + secrets.token_hex(16)


@pytest.fixture(scope="module")
def stub(tmp_path_factory):
    server = Stub(str(tmp_path_factory.mktemp("stub")), KEY)
    yield server
    server.close()


@pytest.fixture
def openai_at(stub, monkeypatch):
    """Points the openai provider at a case of the stub; returns the client."""
    monkeypatch.setenv("OPENAI_API_KEY", KEY)

    def make(case, plans):
        monkeypatch.setenv("OPENAI_BASE_URL", stub.case(case, plans))
        return dz.LLMClient.provider("openai", "gpt-4o")

    return make


def fresh_memory():
    mem = dz.connect(None, key="k").memory()
    mem.create_region("r", dz.MockEmbedder(8))
    return mem


def usage(prompt, completion):
    return {"prompt_tokens": prompt, "completion_tokens": completion, "total_tokens": prompt + completion}


def chat_answer(message, finish_reason):
    return {"status": 200, "body": json.dumps({
        "id": "chatcmpl-stub", "object": "chat.completion", "model": "gpt-4o-2024-08-06",
        "choices": [{"index": 0, "message": dict(role="assistant", **message), "finish_reason": finish_reason}],
        "usage": usage(10, 5)})}


PLAN = chat_answer({"content": None, "tool_calls": [{
    "id": "call_1", "type": "function", "function": {"name": "submit_plan", "arguments": json.dumps({
        "goal": {"prompt": "write notes"},
        "tasks": [{"description": "a"}, {"description": "b", "deps": [0]}]})}}]}, "tool_calls")


def text(content):
    return chat_answer({"content": content}, "stop")


SERVER_ERROR = {"status": 500, "body": '{"error": {"message": "upstream overloaded"}}'}


def replay_on_fresh_memory(graph):
    rc = dz.LLMClient.replay(graph)
    agent = dz.Agent(fresh_memory(), "r", rc)
    return rc, agent, agent.run("write notes")


def hashes(graph):
    return [h for h, _ in graph.load_llm_traces()]


def test_provider_run_over_http_and_its_replay(stub, openai_at):
    client = openai_at("ok", [PLAN, text("A done"), text("B done")])
    assert client.replay_misses is None
    agent = dz.Agent(fresh_memory(), "r", client)
    report = agent.run("write notes")
    assert repr(report) == "AgentReport(terminated_by=success, tasks_done=2, chain_valid=true)"
    assert report.final_answer == "B done"

    sent = stub.requests("ok")
    assert len(sent) == 3
    assert all(r["method"] == "POST" and r["path"] == "/ok/chat/completions" for r in sent)
    assert all(["authorization", "<expected key>"] in r["headers"] for r in sent)
    bodies = [json.loads(r["body"]) for r in sent]
    assert all(b["model"] == "gpt-4o" and b["seed"] == 1 and b["temperature"] == 0.0 for b in bodies)
    assert bodies[0]["messages"][1] == {"role": "user", "content": "write notes"}
    assert bodies[1]["messages"][-1]["content"] == "Goal: write notes\nCurrent subtask: a"
    assert bodies[2]["messages"][-1]["content"] == \
        "Goal: write notes\nRelevant context:\n- A done\nCurrent subtask: b"

    graph = agent.graph()
    assert graph.current_self_model().identity == "vantrel-agent"
    assert len(graph.export_audit_trail()) == 3
    traces = graph.load_llm_traces()
    assert len(traces) == 3
    assert traces[0][1]["tool_calls"][0]["name"] == "submit_plan"
    assert [t[1]["usage"]["input_tokens"] for t in traces] == [10, 10, 10]
    assert graph.llm_model_id() == "gpt-4o"

    rc, replayed_agent, replayed = replay_on_fresh_memory(graph)
    assert len(stub.requests("ok")) == 3
    assert repr(replayed) == repr(report) and replayed.final_answer == "B done"
    assert hashes(replayed_agent.graph()) == hashes(graph)
    assert rc.replay_misses == 0


def test_server_error_mid_run_is_traced_and_replayed_offline(stub, openai_at):
    client = openai_at("fails", [PLAN, SERVER_ERROR])
    agent = dz.Agent(fresh_memory(), "r", client)
    report = agent.run("write notes")
    assert report.terminated_by == "token_usage_unavailable"
    assert report.final_answer is None
    assert len(stub.requests("fails")) == 2

    graph = agent.graph()
    failed = graph.load_llm_traces()[1][1]
    assert failed["attempt"] == 1
    error = failed["error"]
    assert (error["kind"], error["status"]) == ("http", 500)
    assert "upstream overloaded" in error["message"]

    rc, replayed_agent, replayed = replay_on_fresh_memory(graph)
    assert len(stub.requests("fails")) == 2
    assert repr(replayed) == repr(report)
    assert replayed_agent.graph().load_llm_traces() == graph.load_llm_traces()
    assert rc.replay_misses == 0


def test_an_answer_holding_nul_over_http_fails_its_task_and_replays_offline(stub, openai_at):
    client = openai_at("nul", [PLAN, text("A\u0000"), text("reflect"), text("A done"), text("B done")])
    agent = dz.Agent(fresh_memory(), "r", client)
    report = agent.run("write notes")
    assert repr(report) == "AgentReport(terminated_by=success, tasks_done=2, chain_valid=true)"
    graph = agent.graph()
    assert graph.load_llm_traces()[1][1]["content"] == "A\u0000"
    assert graph.tasks()[0][1].last_error == ("the model's answer or a tool call holds a NUL character, which the "
                                              "belief graph cannot store")

    rc, replayed_agent, replayed = replay_on_fresh_memory(graph)
    assert len(stub.requests("nul")) == 5
    assert repr(replayed) == repr(report)
    assert replayed_agent.graph().load_llm_traces() == graph.load_llm_traces()
    assert rc.replay_misses == 0


def file_write_call(path):
    return chat_answer({"content": None, "tool_calls": [{"id": "call_2", "type": "function", "function": {
        "name": "file_write", "arguments": json.dumps({"path": path, "contents": "x"})}}]}, "tool_calls")


def test_ctrl_c_during_a_provider_call_stops_the_run_when_the_call_returns(stub, openai_at, tmp_path):
    # The stub holds the first task's call; Ctrl-C comes meanwhile, while the
    # call runs without the interpreter lock. The tool the answer asks for is
    # a built-in one, so no Python code runs before the run would go on.
    path = str(tmp_path / "written.txt")
    client = openai_at("ctrl_c", [PLAN, dict(file_write_call(path), delay_head=2), text("A done"), text("B done")])
    tools = dz.ToolRegistry()
    tools.add_file_write([str(tmp_path)])
    agent = dz.Agent(fresh_memory(), "r", client, tools=tools)
    returned = threading.Event()

    def interrupt_while_held():
        while not returned.is_set() and len(stub.requests("ctrl_c")) < 2:
            time.sleep(0.01)
        if not returned.is_set():
            os.kill(os.getpid(), signal.SIGINT)

    watcher = threading.Thread(target=interrupt_while_held)
    watcher.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            agent.run("write notes")
    finally:
        returned.set()
        watcher.join()
    # No call after the one in flight, and not the tool it asked for.
    assert len(stub.requests("ctrl_c")) == 2
    assert not os.path.exists(path)
    graph = agent.graph()
    assert [(t.description, t.status, t.last_error) for _, t in graph.tasks()] == [
        ("a", "failed", "run stopped: a callback asked the run to stop"), ("b", "pending", None)]
    # The answer that came back is traced; the region is free again.
    assert [t["tool_calls"][0]["name"] for _, t in graph.load_llm_traces()] == ["submit_plan", "file_write"]
    assert graph.verify_chain().valid
    assert graph.current_self_model().identity == "vantrel-agent"


@pytest.mark.parametrize("case, answer, message", [
    # The provider's own refusal field marks a refusal, whatever the finish reason says.
    ("refused", chat_answer({"content": None, "refusal": "I can't help with that."}, "stop"),
     "llm backend error: provider refused the request"),
    ("filtered", chat_answer({"content": ""}, "content_filter"),
     "llm backend error: provider filtered the response content"),
])
def test_provider_dispositions_end_the_run_with_llm_errors(stub, openai_at, case, answer, message):
    client = openai_at(case, [answer])
    agent = dz.Agent(fresh_memory(), "r", client)
    with pytest.raises(dz.LlmError, match="^" + message + "$"):
        agent.run("write notes")
    assert len(stub.requests(case)) == 1
    with pytest.raises(dz.LlmError, match="^" + message + "$"):
        dz.Agent(fresh_memory(), "r", dz.LLMClient.replay(agent.graph())).run("write notes")
    assert len(stub.requests(case)) == 1


def test_wrong_key_is_rejected_by_the_stub_and_never_recorded(stub, openai_at, monkeypatch):
    openai_at("ok_key", [PLAN])
    monkeypatch.setenv("OPENAI_API_KEY", "sk-wrong")
    client = dz.LLMClient.provider("openai", "gpt-4o")
    agent = dz.Agent(fresh_memory(), "r", client)
    assert agent.run("write notes").terminated_by == "token_usage_unavailable"
    sent = stub.requests("ok_key")
    assert len(sent) == 1 and ["authorization", "<other key>"] in sent[0]["headers"]
    error = agent.graph().load_llm_traces()[0][1]["error"]
    assert (error["kind"], error["status"]) == ("http", 401)
    assert "sk-wrong" not in json.dumps(agent.graph().load_llm_traces())


def test_the_key_is_never_written(stub, openai_at):
    client = openai_at("secret", [PLAN, text("A done"), text("B done")])
    agent = dz.Agent(fresh_memory(), "r", client)
    agent.run("write notes")
    graph = agent.graph()
    written = json.dumps(graph.load_llm_traces()) + repr(graph.export_audit_trail())
    assert KEY not in written
    assert KEY not in stub.log_text()


def test_missing_key_is_refused_before_any_request(stub, monkeypatch):
    monkeypatch.delenv("OPENAI_API_KEY", raising=False)
    monkeypatch.setenv("OPENAI_BASE_URL", stub.case("nokey", [PLAN]))
    with pytest.raises(dz.LlmError, match="^llm provider 'openai' requires OPENAI_API_KEY to be set$"):
        dz.LLMClient.provider("openai", "gpt-4o")
    assert stub.requests("nokey") == []


def test_mock_client_runs_out_of_usage():
    assert dz.Agent(fresh_memory(), "r", dz.LLMClient.mock()).run("write notes").terminated_by == \
        "token_usage_unavailable"


def test_stub_serves_a_case_list_in_order_and_spends_nothing_on_a_wrong_key(stub):
    url = stub.case("listed", [{"body": "first"}, {"status": 201, "body": "second"}])

    def post(key):
        request = urllib.request.Request(url + "/chat/completions", data=b"{}", method="POST",
                                         headers={"Authorization": "Bearer " + key})
        try:
            with urllib.request.urlopen(request, timeout=10) as answer:
                return answer.status, answer.read().decode()
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode()

    assert post("sk-wrong")[0] == 401
    assert [post(KEY), post(KEY), post(KEY)] == [(200, "first"), (201, "second"), (410, "case exhausted")]
    assert len(stub.requests("listed")) == 4
