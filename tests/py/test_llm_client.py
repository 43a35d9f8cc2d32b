"""LLMClient, PromptLibrary, and LLM requests and answers as dicts."""

import pytest

from dadidazod import _core as m

PROMPT_IDS = "(planner|execute|reflect|constraint_critic|acceptance_critic|proposer)"


# ---------------------------------------------------------------- PromptLibrary

@pytest.mark.parametrize("pid,length", [
    ("planner", 533), ("execute", 89), ("reflect", 93), ("constraint_critic", 84),
    ("acceptance_critic", 442), ("proposer", 354),
])
def test_prompt_library_resolves_shipped_defaults(pid, length):
    text = m.PromptLibrary().resolve(pid)
    assert len(text) == length and "\n" not in text


def test_prompt_library_overrides():
    lib = m.PromptLibrary()
    lib.set("planner", 1, "plan tersely")
    assert lib.resolve("planner") == "plan tersely"
    lib.set("planner", 0, "second, lower version")  # the last set wins
    assert lib.resolve("planner") == "second, lower version"
    lib.set(id="execute", version=4294967295, text="")
    assert lib.resolve("execute") == ""
    assert lib.resolve("reflect").startswith("You are a critic.")
    assert m.PromptLibrary().resolve("planner").startswith("You are a planner.")


@pytest.mark.parametrize("call,exc,text", [
    (lambda l: l.set("Planner", 1, "x"), ValueError, f"unknown prompt id 'Planner' {PROMPT_IDS}"),
    (lambda l: l.resolve("summarizer"), ValueError, f"unknown prompt id 'summarizer' {PROMPT_IDS}"),
    (lambda l: l.set("planner", -1, "x"), OverflowError, None),
    (lambda l: l.set("planner", 2**32, "x"), OverflowError, None),
    (lambda l: l.set("nope", "1", "x"), TypeError, None),  # arguments convert before the id is looked up
    (lambda l: l.set("planner", 1, b"x"), TypeError, None),
    (lambda l: l.resolve(0), TypeError, None),
])
def test_prompt_library_argument_errors(call, exc, text):
    lib = m.PromptLibrary()
    with pytest.raises(exc) as info:
        call(lib)
    if text is not None:
        assert str(info.value) == text
    assert lib.resolve("planner") == m.PromptLibrary().resolve("planner")


def test_prompt_library_docs():
    assert m.PromptLibrary.__doc__ == (
        "Versioned overrides for the loop's LLM prompts; unset ids use the shipped defaults.")
    assert m.PromptLibrary.resolve.__text_signature__ == "($self, id)"
    assert m.PromptLibrary.set.__text_signature__ == "($self, id, version, text)"


# ---------------------------------------------------------------- LLMClient

def test_mock_client_answers_once_then_fails():
    c = m.LLMClient.mock()
    assert c.model_id == "mock" and c.replay_misses is None
    answer = c.complete({"messages": [{"role": "user", "content": "hi"}]})
    assert answer == {"content": "mock", "tool_calls": [], "usage": None, "finish_reason": "stop"}
    assert list(answer) == ["content", "tool_calls", "usage", "finish_reason"]
    with pytest.raises(m.LlmError, match=r"^llm backend error: mock: no scripted responses left$"):
        c.complete({"messages": []})


def test_count_tokens_estimates():
    c = m.LLMClient.mock()
    assert c.count_tokens([]) == 0
    # Bytes of content over four, never less than one per message.
    assert c.count_tokens([{"role": "user", "content": "x" * 40}]) == 10
    assert c.count_tokens([{"role": "user"}, {"role": "system", "content": "ab"}]) == 2
    with pytest.raises(TypeError):
        c.count_tokens("hi")
    with pytest.raises(ValueError, match="message must be a dict"):
        c.count_tokens(["hi"])


def test_provider_factory_errors_are_llm_errors(monkeypatch):
    with pytest.raises(m.LlmError):
        m.LLMClient.provider("nonesuch", "m")
    monkeypatch.delenv("APP_PROVIDER", raising=False)
    monkeypatch.delenv("APP_MODEL", raising=False)
    assert m.LLMClient.from_env("APP", "mock", "mock").model_id == "mock"
    monkeypatch.setenv("APP_PROVIDER", "")
    with pytest.raises(m.LlmError):
        m.LLMClient.from_env("APP", "mock", "mock")
    # The prefix keeps its letter case.
    monkeypatch.setenv("app_PROVIDER", "nonesuch")
    with pytest.raises(m.LlmError):
        m.LLMClient.from_env("app", "mock", "mock")
    with pytest.raises(TypeError):
        m.LLMClient.provider(1, "m")
    with pytest.raises(TypeError):
        m.LLMClient()


# ---------------------------------------------------------------- request dicts

def test_request_round_trip_writes_every_key(hooks):
    got = hooks.completion_request_roundtrip({"messages": []}, "gpt")
    assert got == {"messages": [], "tools": [], "tool_choice": "auto", "max_tokens": None,
                   "temperature": None, "effort": None, "output_schema": None, "stop": [],
                   "seed": None, "model_id": "gpt"}
    assert list(got) == ["messages", "tools", "tool_choice", "max_tokens", "temperature", "effort",
                         "output_schema", "stop", "seed", "model_id"]


def test_request_round_trip_full(hooks):
    request = {
        "messages": [
            {"role": "system", "content": "be brief"},
            {"role": "user", "content": None},
            {"role": "assistant", "content": "calling",
             "tool_calls": [{"id": "c1", "name": "list_dir", "arguments": {"path": "."}},
                            {"name": "file_read"}]},
            {"role": "tool", "call_id": "c1", "content": "a.txt", "is_error": True},
        ],
        "tools": [{"name": "list_dir", "input_schema": {"type": "object"}}],
        "tool_choice": {"name": "list_dir"},
        "max_tokens": 4294967295,
        "temperature": 0.7,
        "effort": "MED",
        "output_schema": {"type": "object", "n": 1.5},
        "stop": ["END"],
        "seed": 18446744073709551615,
        "ignored": object(),
    }
    got = hooks.completion_request_roundtrip(request, "m")
    assert got["messages"] == [
        {"role": "system", "content": "be brief"},
        {"role": "user", "content": ""},
        {"role": "assistant", "content": "calling",
         "tool_calls": [{"id": "c1", "name": "list_dir", "arguments": {"path": "."}},
                        {"id": "", "name": "file_read", "arguments": {}}]},
        {"role": "tool", "call_id": "c1", "content": "a.txt", "is_error": True},
    ]
    assert list(got["messages"][3]) == ["role", "call_id", "content", "is_error"]
    assert got["tools"] == [{"name": "list_dir", "description": "", "input_schema": {"type": "object"}}]
    assert got["tool_choice"] == {"type": "tool", "name": "list_dir"}
    assert got["max_tokens"] == 4294967295
    assert got["temperature"] == 0.699999988079071
    assert got["effort"] == "medium"
    assert got["output_schema"] == {"type": "object", "n": 1.5}
    assert got["stop"] == ["END"] and got["seed"] == 18446744073709551615


@pytest.mark.parametrize("choice,expect", [
    ("AUTO", "auto"), ("any", "any"), ({"name": "search"}, {"type": "tool", "name": "search"}),
])
def test_tool_choice_forms(hooks, choice, expect):
    got = hooks.completion_request_roundtrip({"messages": [], "tool_choice": choice}, "m")
    assert got["tool_choice"] == expect


@pytest.mark.parametrize("request_dict,exc,text", [
    ([], ValueError, "request must be a dict"),
    ({"messages": None}, ValueError, "request missing 'messages'"),
    ({}, ValueError, "request missing 'messages'"),
    ({"messages": "hi"}, TypeError, None),
    ({"messages": [1]}, ValueError, "message must be a dict"),
    ({"messages": [{"content": "x"}]}, ValueError, "message missing 'role'"),
    ({"messages": [{"role": "User"}]}, ValueError,
     "unknown message role 'User' (system|user|assistant|tool)"),
    ({"messages": [{"role": "tool", "content": "x"}]}, ValueError, "tool message requires 'call_id'"),
    ({"messages": [{"role": "tool", "call_id": "c1", "is_error": 1}]}, TypeError, None),
    ({"messages": [{"role": "user", "content": 5}]}, TypeError, None),
    ({"messages": [{"role": "assistant", "tool_calls": [{"id": "x"}]}]}, ValueError,
     "tool call missing 'name'"),
    ({"messages": [{"role": "assistant", "tool_calls": ["x"]}]}, ValueError, "tool call must be a dict"),
    ({"messages": [], "tools": [{"description": "d"}]}, ValueError, "tool spec missing 'name'"),
    ({"messages": [], "tools": ["t"]}, ValueError, "tool spec must be a dict"),
    ({"messages": [], "tool_choice": "Tool"}, ValueError,
     "unknown tool_choice 'tool' (auto|any|{type:tool,name})"),
    ({"messages": [], "tool_choice": {"type": "tool"}}, ValueError, "tool_choice tool requires 'name'"),
    ({"messages": [], "tool_choice": 3}, ValueError, "tool_choice must be a dict"),
    ({"messages": [], "effort": "Huge"}, ValueError, "unknown effort 'huge' (low|medium|high|max)"),
    ({"messages": [], "effort": 3}, TypeError, None),
    ({"messages": [], "max_tokens": -1}, OverflowError, None),
    ({"messages": [], "max_tokens": 4294967296}, OverflowError, None),
    ({"messages": [], "max_tokens": 1.0}, TypeError, None),
    ({"messages": [], "seed": -1}, OverflowError, None),
    ({"messages": [], "seed": 2**64}, OverflowError, None),
    ({"messages": [], "temperature": "hot"}, TypeError, None),
    ({"messages": [], "stop": "END"}, TypeError, None),
    ({"messages": [], "output_schema": {1j}}, TypeError, None),
])
def test_request_errors(hooks, request_dict, exc, text):
    with pytest.raises(exc) as info:
        hooks.completion_request_roundtrip(request_dict, "m")
    if text is not None:
        assert str(info.value) == text
    # The client gets nothing when the request is malformed.
    c = m.LLMClient.mock()
    with pytest.raises(exc):
        c.complete(request_dict)
    assert c.complete({"messages": []})["content"] == "mock"


def test_dict_subclass_is_read_directly(hooks):
    class Sneaky(dict):
        def __getitem__(self, key):
            raise AssertionError("subclass lookup must not be used")

    got = hooks.completion_request_roundtrip(Sneaky(messages=[], seed=3), "m")
    assert got["seed"] == 3


# ---------------------------------------------------------------- Python LLM adaptor

class Scripted:
    """A Python LLM: logs the requests it gets and hands out scripted answers."""

    model_id = "scripted"

    def __init__(self, answers, count=None):
        self.answers = list(answers)
        self.requests = []
        if count is not None:
            self.count_tokens = count

    def complete(self, request):
        self.requests.append(request)
        answer = self.answers.pop(0)
        if isinstance(answer, BaseException):
            raise answer
        return answer


PLANNER = m.PromptLibrary().resolve("planner")
PLAN_REQUEST = {"messages": [{"role": "system", "content": PLANNER},
                             {"role": "user", "content": "write notes"}],
                "temperature": 0.0, "seed": 1}
U = {"input_tokens": 10, "output_tokens": 5}


def answer(content="", tool_calls=(), usage=None, finish="stop"):
    return {"content": content, "tool_calls": list(tool_calls), "usage": usage, "finish_reason": finish}


@pytest.mark.parametrize("result,expect", [
    ({"content": "A done", "usage": U},
     answer("A done", usage={**U, "cost_usd": None})),
    ({"content": "x", "usage": {**U, "cost_usd": 0.5}, "finish_reason": "LENGTH"},
     answer("x", usage={**U, "cost_usd": 0.5}, finish="length")),
    ({"tool_calls": [{"name": "t"}], "usage": U},
     answer(tool_calls=[{"id": "", "name": "t", "arguments": {}}], usage={**U, "cost_usd": None},
            finish="tool_use")),
    ({"content": "x", "usage": U, "finish_reason": "contentFilter"},
     answer("x", usage={**U, "cost_usd": None}, finish="content_filter")),
    # Malformed usage stays absent, so the run cannot count its tokens.
    ({"content": "x", "usage": {"input_tokens": 1}}, answer("x")),
    ({"content": "x", "usage": {"input_tokens": True, "output_tokens": 1}}, answer("x")),
    ({"content": "x", "usage": {"input_tokens": 1, "output_tokens": 2**32}}, answer("x")),
    ({"content": "x", "usage": [1, 2]}, answer("x")),
    # A cost that is no cost is dropped, the tokens kept.
    ({"content": "x", "usage": {**U, "cost_usd": -1.0}}, answer("x", usage={**U, "cost_usd": None})),
    ({"content": "x", "usage": {**U, "cost_usd": float("nan")}}, answer("x", usage={**U, "cost_usd": None})),
    # Without usage the tokens are counted: the request in, the answer out (mend of "no usage").
    ("hello", answer("hello", usage={"input_tokens": (533 + 11) // 4, "output_tokens": 1, "cost_usd": None})),
    ({"content": "hello", "usage": None},
     answer("hello", usage={"input_tokens": 136, "output_tokens": 1, "cost_usd": None})),
    ({"content": "y" * 40}, answer("y" * 40, usage={"input_tokens": 136, "output_tokens": 10, "cost_usd": None})),
])
def test_adaptor_reads_answers(hooks, result, expect):
    llm = Scripted([result])
    model_id, got, in_process = hooks.py_llm_complete(llm, PLAN_REQUEST)
    assert (model_id, got, in_process) == ("scripted", expect, True)
    # The object sees the request as the engine sent it, with its model id.
    sent = llm.requests[0]
    assert sent["model_id"] == "scripted" and sent["seed"] == 1 and sent["temperature"] == 0.0
    assert sent["messages"][0] == {"role": "system", "content": PLANNER}
    assert sent["tool_choice"] == "auto" and sent["tools"] == []


def test_adaptor_counts_with_the_objects_count_tokens(hooks):
    seen = []

    def count(messages):
        seen.append(messages)
        return 7

    llm = Scripted(["hello"], count=count)
    _, got, _ = hooks.py_llm_complete(llm, PLAN_REQUEST)
    assert got["usage"] == {"input_tokens": 7, "output_tokens": 7, "cost_usd": None}
    assert seen == [PLAN_REQUEST["messages"],
                    [{"role": "assistant", "content": "hello", "tool_calls": []}]]
    # A count past 32 bits saturates rather than wrapping to a small figure.
    _, got, _ = hooks.py_llm_complete(Scripted(["x"], count=lambda _: 2**40), PLAN_REQUEST)
    assert got["usage"]["input_tokens"] == 2**32 - 1


@pytest.mark.parametrize("result,text", [
    (42, "llm backend error: ValueError: complete() result (str or dict) must be a dict"),
    ({"content": 5}, None),
    ({"content": "x", "finish_reason": 5}, None),
    ({"content": "x", "finish_reason": "tool-use"}, "llm backend error: ValueError: unknown finish_reason "
     "'tool-use' (stop|length|tool_use|refusal|content_filter|error)"),
    ({"tool_calls": [{"id": "c"}]}, "llm backend error: ValueError: tool call missing 'name'"),
    (KeyError("boom"), "llm backend error: KeyError: 'boom'"),
])
def test_adaptor_failures_are_backend_errors(hooks, result, text):
    _, got, _ = hooks.py_llm_complete(Scripted([result]), PLAN_REQUEST)
    assert isinstance(got, str)
    if text is None:
        assert got.startswith("llm backend error: TypeError: ")
    else:
        assert got == text


def test_adaptor_qualified_names_and_broken_str(hooks):
    class Outer:
        class Oops(Exception):
            def __str__(self):
                raise RuntimeError("no")

    _, got, _ = hooks.py_llm_complete(Scripted([Outer.Oops()]), PLAN_REQUEST)
    assert got == "llm backend error: test_adaptor_qualified_names_and_broken_str.<locals>.Outer.Oops: " \
                  "<exception str() failed>"

    class NoComplete:
        model_id = "m"

    _, got, _ = hooks.py_llm_complete(NoComplete(), PLAN_REQUEST)
    assert got.startswith("llm backend error: AttributeError: ")


def test_adaptor_needs_a_str_model_id(hooks):
    class NoId:
        def complete(self, request):
            return "x"

    with pytest.raises(AttributeError):
        hooks.py_llm_complete(NoId(), PLAN_REQUEST)
    bad = Scripted(["x"])
    bad.model_id = 3
    with pytest.raises(TypeError):
        hooks.py_llm_complete(bad, PLAN_REQUEST)


@pytest.mark.parametrize("count,expect", [
    (None, 3),                        # no count_tokens: the estimate
    (lambda msgs: len(msgs) * 100, 300),
    (lambda msgs: -1, 3),             # out of range: the estimate
    (lambda msgs: 1 / 0, 3),          # raising: the estimate
    (lambda msgs: "9", 3),            # not an int: the estimate
    (lambda msgs: 2**64 - 1, 2**64 - 1),
])
def test_adaptor_count_tokens_falls_back_to_the_estimate(hooks, count, expect):
    messages = [{"role": "user", "content": "abcd"}, {"role": "user", "content": "efg"},
                {"role": "tool", "call_id": "long-call-id", "content": "hij"}]
    assert hooks.py_llm_count_tokens(Scripted([], count=count), messages) == expect
    assert hooks.py_llm_count_tokens(Scripted([]), [{"role": "user", "content": "z" * 40}]) == 10


# ---------------------------------------------------------------- AgentBudget

BUDGET_FIELDS = ["max_steps", "max_tokens", "max_wall_secs", "max_cost_usd", "max_proposals",
                 "max_checker_calls"]


def test_agent_budget_defaults_and_values():
    b = m.AgentBudget()
    assert [getattr(b, f) for f in BUDGET_FIELDS] == [50, 1_000_000, 600, None, 100_000, 1_000_000]
    b = m.AgentBudget(max_steps=0, max_tokens=2**64 - 1, max_wall_secs=1, max_cost_usd=2,
                      max_proposals=4294967295, max_checker_calls=None)
    assert [getattr(b, f) for f in BUDGET_FIELDS] == [0, 2**64 - 1, 1, 2.0, 4294967295, 1_000_000]
    assert isinstance(b.max_cost_usd, float)
    # Cost caps are kept as given; a run judges them.
    for cap in (float("nan"), float("inf"), -1.0, -0.0):
        got = m.AgentBudget(max_cost_usd=cap).max_cost_usd
        assert str(got) == str(cap)
    with pytest.raises(AttributeError):
        b.max_steps = 3


@pytest.mark.parametrize("kwargs,exc", [
    ({"max_steps": -1}, OverflowError),
    ({"max_steps": 2**32}, OverflowError),
    ({"max_tokens": 2**64}, OverflowError),
    ({"max_wall_secs": -1}, OverflowError),
    ({"max_steps": 1.5}, TypeError),
    ({"max_tokens": "1"}, TypeError),
    ({"max_cost_usd": "1"}, TypeError),
    ({"max_checker_calls": -1}, OverflowError),
    ({"budget": 1}, TypeError),
])
def test_agent_budget_argument_errors(kwargs, exc):
    with pytest.raises(exc) as info:
        m.AgentBudget(**kwargs)
    name = next(iter(kwargs))
    if name != "budget":
        assert f"while processing '{name}'" in "".join(getattr(info.value, "__notes__", []))
    with pytest.raises(TypeError):
        m.AgentBudget(5)


def test_agent_budget_conversion_order():
    # The first bad argument in field order is reported.
    with pytest.raises(TypeError) as info:
        m.AgentBudget(max_checker_calls="x", max_steps="y")
    assert "max_steps" in "".join(info.value.__notes__)


def test_agent_budget_docs():
    assert m.AgentBudget.__text_signature__ == (
        "(*, max_steps=None, max_tokens=None, max_wall_secs=None, max_cost_usd=None, "
        "max_proposals=None, max_checker_calls=None)")
    assert m.AgentBudget.__doc__.endswith("their defaults (50 steps / 1M tokens / 600s; cost uncapped).")
