"""An agent run keeps the shared atom table's cached ANN index: its task and
goal status updates change no column the index holds and its records are
appended above it, so every recall of the run is served by the index built
before it, and so is a recall after it."""
import json

import dadidazod as dz

USAGE = {"input_tokens": 20, "output_tokens": 8}
ATOMS = "memory_atoms_d8_cosine"


def script(n):
    tasks = [{"description": f"look up k{i}", **({"deps": [i - 1]} if i else {})} for i in range(n)]
    answers = [{"content": "", "finish_reason": "tool_use", "usage": USAGE, "tool_calls": [{
        "id": "plan", "name": "submit_plan", "arguments": {"goal": {"prompt": "collect"}, "tasks": tasks}}]}]
    for i in range(n):
        answers.append({"content": "", "finish_reason": "tool_use", "usage": USAGE, "tool_calls": [{
            "id": f"c{i}", "name": "lookup", "arguments": {"key": f"k{i}"}}]})
        answers.append({"content": f"k{i} is {i}", "usage": USAGE})
    return answers


def status(db):
    # The connection's catalog is loaded by a statement; the memory engine
    # created the table on its own connection.
    db.execute(f"SELECT id FROM {ATOMS} LIMIT 0")
    return db.ann_cache_status(ATOMS, "embedding")


class Llm:
    model_id = "scripted"

    def __init__(self, answers):
        self.answers = list(answers)

    def complete(self, request):
        return self.answers.pop(0)


class Lookup:
    name = "lookup"
    description = "Look a fact up by key."
    input_schema = {"type": "object", "properties": {"key": {"type": "string"}}, "required": ["key"]}

    def call(self, args):
        return json.dumps({"key": args["key"], "value": args["key"].upper()})


def test_agent_run_reuses_the_index_built_before_it():
    db = dz.connect(None, key="k")
    mem = db.memory()
    mem.create_region("history", dz.MockEmbedder(8))
    mem.remember_batch("history", [{"kind": "log", "text": f"act {i}", "immutable": True} for i in range(2000)])
    mem.recall("history", text="act 7", k=3)
    before = status(db)
    assert before["source"] == "built"

    mem.create_region("run", dz.MockEmbedder(8))
    tools = dz.ToolRegistry()
    tools.register(Lookup())
    agent = dz.Agent(mem, "run", Llm(script(6)), tools=tools, budget=dz.AgentBudget(max_steps=1000))
    report = agent.run("collect")
    assert (report.terminated_by, report.tasks_done) == ("success", 6)
    assert status(db) == before
    mem.recall("history", text="act 9", k=3)
    assert status(db) == before
    db.close()


def test_payload_update_keeps_the_index_and_its_answers():
    db = dz.connect(None, key="k")
    mem = db.memory()
    mem.create_region("notes", dz.MockEmbedder(8))
    ids = mem.remember_batch("notes", [{"kind": "k", "text": f"topic{i % 7} item{i}"} for i in range(300)])
    first = [(h.id, h.distance) for h in mem.recall("notes", text="topic3 item10", k=5)]
    before = status(db)
    for i in ids[:20]:
        mem.update_atom_payload("notes", i, {"status": "done"})
    assert status(db) == before
    assert [(h.id, h.distance) for h in mem.recall("notes", text="topic3 item10", k=5)] == first
    assert status(db) == before
    db.close()


def test_more_appends_than_the_history_holds_keep_the_index():
    # The bulk load before the build and the single remembers after it are
    # all plain appends; once more than 256 of them are recorded the oldest
    # are folded together, and the load's low rows must not count against
    # an index built after it.
    db = dz.connect(None, key="k")
    mem = db.memory()
    mem.create_region("history", dz.MockEmbedder(8))
    for part in range(4):
        mem.remember_batch("history", [{"kind": "log", "text": f"act {part} {i}"} for i in range(500)])
    mem.recall("history", text="act 1 7", k=3)
    before = status(db)
    assert before["source"] == "built"
    mem.create_region("run", dz.MockEmbedder(8))
    for i in range(300):
        mem.remember("run", {"kind": "note", "text": f"step {i}"})
    hits = mem.recall("history", text="act 2 9", k=3)
    assert status(db) == before
    assert any(h.text == "act 2 9" for h in hits)
    db.close()
