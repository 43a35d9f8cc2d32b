"""A scripted LLM for the agent tests, and the answers it is given: a plain
text answer, or one tool call."""

U = {"input_tokens": 10, "output_tokens": 5}


def answer(text):
    return {"content": text, "usage": U}


def call(name, **arguments):
    return {"content": "", "finish_reason": "tool_use", "usage": U,
            "tool_calls": [{"id": "c", "name": name, "arguments": arguments}]}


class ScriptedLLM:
    """Pops its answers in turn, raising those that are exceptions."""
    model_id = "scripted"

    def __init__(self, answers):
        self.answers = list(answers)

    def complete(self, request):
        item = self.answers.pop(0)
        if isinstance(item, BaseException):
            raise item
        return item
