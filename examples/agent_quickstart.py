"""An agent run over a scripted model: any object with `model_id` and
`complete` serves as the LLM. The model here plans one task and answers it.

Run: python examples/agent_quickstart.py
"""
import dadidazod as dz


class ScriptedLLM:
    model_id = "scripted"

    def __init__(self, answers):
        self.answers = list(answers)

    def complete(self, request):  # a request dict in, an answer dict out
        return self.answers.pop(0)


usage = {"input_tokens": 10, "output_tokens": 5}
plan = {"content": "", "finish_reason": "tool_use", "usage": usage, "tool_calls": [{
    "id": "1", "name": "submit_plan",
    "arguments": {"goal": {"prompt": "greet"}, "tasks": [{"description": "say hello"}]}}]}
memory = dz.connect(None, key="passphrase").memory()  # in memory; a path keeps it
memory.create_region("run1", dz.MockEmbedder(64))
agent = dz.Agent(memory, "run1", ScriptedLLM([plan, {"content": "hello", "usage": usage}]))
report = agent.run("greet")
print(report, report.final_answer)

# What the run left in its region: the tasks and one trace per LLM call.
print([task.status for _, task in agent.graph().tasks()])
print(len(agent.graph().load_llm_traces()), "LLM calls recorded")
