"""Replay fidelity over random runs: seeded scripts of plans, tool calls
(list_dir, file_read, request_replan, tools nobody registered), texts,
verdicts, refusals and malformed answers drive a recorded run; a replay
client built from its traces must drive a fresh region to the same report
or error, through the same requests, without a single miss."""

import json
import os
import random

import pytest

import dadidazod as dz

SCRIPTS = 200
BASE_SEED = 0x5EED_A6E7


class Scripted:
    """A deterministic model: each new request pops the next scripted answer,
    a request seen before gets the answer it got then (replay keys answers by
    request, so a model that answered one request two ways could not be
    replayed). Raises once the script is spent."""
    model_id = "scripted"

    def __init__(self, answers):
        self.answers = list(answers)
        self.seen = {}

    def complete(self, request):
        key = json.dumps(request, sort_keys=True, default=repr)
        if key not in self.seen:
            if not self.answers:
                raise RuntimeError("script spent")
            self.seen[key] = self.answers.pop(0)
        return self.seen[key]


def usage(rng):
    roll = rng.random()
    if roll < 0.05:
        return None  # the run cannot count its tokens any more
    if roll < 0.1:
        return {"input_tokens": rng.randrange(1, 50)}
    u = {"input_tokens": rng.randrange(0, 40), "output_tokens": rng.randrange(0, 20)}
    if rng.random() < 0.3:
        u["cost_usd"] = rng.choice([0.0, 0.0001, 0.25])
    return u


def call(rng, name, arguments):
    return {"id": f"call_{rng.randrange(1000)}", "name": name, "arguments": arguments}


def with_calls(rng, calls):
    out = {"content": rng.choice(["", "let me look"]), "tool_calls": calls, "finish_reason": "tool_use"}
    u = usage(rng)
    if u is not None:
        out["usage"] = u
    return out


def plan(rng):
    n = rng.randrange(0, 5)
    tasks = []
    for i in range(n):
        task = {"description": rng.choice(["read the notes", "list files", "summarise", "check b"]) + f" {i}"}
        if rng.random() < 0.5:
            # Out-of-range and forward references and self-loops, now and then a cycle.
            deps = rng.sample(range(-1, n + 1), rng.randrange(0, min(3, n + 2)))
            task["deps"] = json.dumps(deps) if rng.random() < 0.2 else deps
        if rng.random() < 0.1:
            task = rng.choice([{"deps": [0]}, "task as text", {"description": 7}])
        tasks.append(task)
    goal = {"prompt": rng.choice(["write notes", "tidy the folder"])}
    if rng.random() < 0.4:
        goal["constraints"] = rng.sample(["Read-only: do not modify files", "be polite", "stay inside d"],
                                         rng.randrange(1, 3))
    if rng.random() < 0.3:
        goal["acceptance_criteria"] = ["the notes exist"]
    arguments = {"goal": goal, "tasks": tasks}
    roll = rng.random()
    if roll < 0.15:
        arguments = {"goal": json.dumps(goal), "tasks": json.dumps(tasks)}
    elif roll < 0.2:
        del arguments["goal"]
    return with_calls(rng, [call(rng, "submit_plan", arguments)])


def tool_use(rng):
    choices = [
        lambda: call(rng, "list_dir", {"path": rng.choice([".", "sub", "missing", "/"])}),
        lambda: call(rng, "list_dir", {}),
        lambda: call(rng, "file_read", {"path": rng.choice(["a.txt", "sub/b.txt", "missing.txt", "../outside"])}),
        lambda: call(rng, "request_replan", {"reason": "the plan is stale"}),
        lambda: call(rng, "teleport", {"to": "mars"}),
        lambda: call(rng, "file_read", "not an object"),
    ]
    return with_calls(rng, [rng.choice(choices)() for _ in range(rng.randrange(1, 4))])


def text(rng):
    content = rng.choice(["done", "A done", "the folder holds a.txt", "", "ünïcode ✓"])
    if rng.random() < 0.1:
        return content  # a bare str: usage comes from the token estimate
    out = {"content": content}
    u = usage(rng)
    if u is not None:
        out["usage"] = u
    if rng.random() < 0.1:
        out["finish_reason"] = "length"
    return out


def verdict(rng):
    arguments = {"satisfied": rng.random() < 0.7}
    if rng.random() < 0.5:
        arguments["reason"] = "looked fine"
    return with_calls(rng, [call(rng, "verdict", arguments)])


def failure(rng):
    return rng.choice([
        {"content": "", "finish_reason": rng.choice(["refusal", "content_filter", "error"]),
         "usage": {"input_tokens": 3, "output_tokens": 1}},
        {"content": "", "finish_reason": "tool_use", "usage": {"input_tokens": 3, "output_tokens": 1}},
        42,
        {"content": 5, "usage": {"input_tokens": 1, "output_tokens": 1}},
    ])


def script(rng):
    answers = [plan(rng)]
    for _ in range(rng.randrange(0, 12)):
        roll = rng.random()
        if roll < 0.08:
            answers.append(plan(rng))
        elif roll < 0.4:
            answers.append(tool_use(rng))
        elif roll < 0.75:
            answers.append(text(rng))
        elif roll < 0.95:
            answers.append(verdict(rng))
        else:
            answers.append(failure(rng))
    return answers


def settings(rng):
    budget = {}
    if rng.random() < 0.15:
        budget["max_steps"] = rng.randrange(0, 12)
    if rng.random() < 0.15:
        budget["max_tokens"] = rng.randrange(0, 200)
    if rng.random() < 0.1:
        budget["max_cost_usd"] = rng.choice([0.0, 0.3, 1.0])
    config = dz.AgentConfig()
    config.max_replans = rng.randrange(0, 3)
    config.max_react_steps = rng.randrange(1, 4)
    return budget, config


def outcome(agent, prompt):
    try:
        r = agent.run(prompt)
    except dz.VantrelError as e:
        return ("raised", type(e).__name__, str(e))
    return ("report", repr(r), r.final_answer, r.goal_id, r.budget_exceeded, r.tasks_done)


def memory():
    return dz.connect(None, key="k", options=dz.DatabaseOptions(argon2_profile="iot")).memory()


@pytest.fixture
def folder(tmp_path):
    (tmp_path / "sub").mkdir()
    (tmp_path / "a.txt").write_text("alpha\n")
    (tmp_path / "sub" / "b.txt").write_text("beta\n")
    return str(tmp_path)


def tools(folder):
    registry = dz.ToolRegistry()
    registry.add_list_dir([folder])
    registry.add_file_read([folder])
    return registry


def test_random_runs_replay_exactly(folder):
    endings = set()
    for i in range(SCRIPTS):
        if i % 50 == 0:  # fresh databases now and then keep every run about as cheap as the first
            recording, replaying = memory(), memory()
        seed = BASE_SEED + i
        rng = random.Random(seed)
        answers = script(rng)
        budget, config = settings(rng)
        prompt = rng.choice(["write notes", "tidy the folder"])
        region = f"s{i}"
        context = f"seed {seed}: script {json.dumps(answers)}"

        recording.create_region(region, dz.MockEmbedder(8))
        recorder = dz.Agent(recording, region, Scripted(answers), tools=tools(folder),
                            budget=dz.AgentBudget(**budget), config=config)
        recorded = outcome(recorder, prompt)
        traces = recorder.graph().load_llm_traces()
        endings.add(recorded[1] if recorded[0] == "raised" else recorded[1].split(",")[0])

        if not traces:
            with pytest.raises(dz.ProgrammingError):
                dz.LLMClient.replay(recorder.graph())
            continue
        rc = dz.LLMClient.replay(recorder.graph())
        replaying.create_region(region, dz.MockEmbedder(8))
        replayer = dz.Agent(replaying, region, rc, tools=tools(folder), budget=dz.AgentBudget(**budget),
                            config=config)
        replayed = outcome(replayer, prompt)
        assert replayed == recorded, context
        assert replayer.graph().load_llm_traces() == traces, context
        assert rc.replay_misses == 0, context
    # The scripts must reach the run's different endings, or the test proves little.
    assert {"AgentReport(terminated_by=success", "AgentReport(terminated_by=incomplete",
            "AgentReport(terminated_by=token_usage_unavailable", "AgentReport(terminated_by=budget_exceeded",
            "LlmError"} <= endings, endings
