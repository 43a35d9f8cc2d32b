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
