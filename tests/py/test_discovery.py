"""Discovery from Python: the proposer adaptor and its Completer, the
discovery goal and report classes, the built-in LLM proposer's settings, and
prompt overrides loaded from a region."""

import json
import re
import threading

import pytest

import dadidazod as dz

U = {"input_tokens": 10, "output_tokens": 5}


class S:
    """A scripted LLM: logs its requests and pops its answers."""
    model_id = "scripted"

    def __init__(self, answers=()):
        self.answers = list(answers)
        self.requests = []

    def complete(self, request):
        self.requests.append(request)
        answer = self.answers.pop(0)
        if isinstance(answer, Exception):
            raise answer
        return answer


class Checker:
    """An attested verifier scoring an artifact by its "x" member."""
    checker_id = "x-checker"
    checker_version = "1"

    def __init__(self):
        self.requests = []

    def verify(self, request):
        return True

    def score(self, request):
        self.requests.append(request)
        artifact = json.loads(request["evidence"][0][1])
        x = artifact.get("x", 0) if isinstance(artifact, dict) else 0
        return {"satisfied": True, "score": float(x), "cell": "c"}


class Fixed:
    """Proposes the same candidates every round and logs what it was shown."""

    def __init__(self, candidates):
        self.candidates = candidates
        self.contexts = []

    def propose(self, ctx, llm):
        self.contexts.append(ctx)
        return self.candidates


@pytest.fixture
def m():
    mem = dz.connect(None, key="k").memory()
    mem.create_region("r", dz.MockEmbedder(8))
    return mem


def agent_with(m, proposer, verifier=None, llm=None, budget=None):
    config = dz.AgentConfig()
    if proposer is not None:
        config.set_proposal_operator(proposer)
    config.set_verifier(verifier if verifier is not None else Checker())
    return dz.Agent(m, "r", llm if llm is not None else S(), config=config, budget=budget)


def goal(**kw):
    return dz.DiscoveryGoal(dz.Goal("find big x"), **kw)


# ------------------------------------------------------------ the search


def test_improving_round_then_idle_rounds_end_in_success(m, capfd):
    proposer = Fixed([{"x": 1}, {"x": 2}])
    agent = agent_with(m, proposer)
    report = agent.run_discovery(goal())
    err = capfd.readouterr().err.splitlines()
    ids = report.minted
    assert len(ids) == 2 and report.verified == ids[1]
    assert err[0] == f'[discovery] minted {ids[0]} (score 1.000): {{"x":1}}'
    assert err[1] == f'[discovery] minted {ids[1]} (score 2.000): {{"x":2}}'
    assert err[2] == "[discovery] round 1: valid 2, minted 2, best 2.000, idle 0/5"
    assert err[-1] == "[discovery] round 6: valid 12, minted 2, best 2.000, idle 5/5"
    assert len(err) == 8
    assert report.terminated_by == "success"
    assert report.budget_exceeded is None
    assert report.best_score == 2.0 and report.best_valid_score == 2.0
    assert report.best_artifact == {"x": 2}
    assert report.proposals == 6 and report.checker_calls == 12
    assert report.valid_candidates == 12
    assert report.barren_rounds == 0 and report.cross_check_failures == 0
    assert report.sample_reject_reason is None
    assert report.chain_valid is True
    assert repr(report) == (f"DiscoveryReport(terminated_by=success, verified={ids[1]}, best_score=2.0, proposals=6, "
                            "chain_valid=true)")
    # What the proposer was shown: the goal dict, the archive's elites, the
    # proposer prompt.
    first, later = proposer.contexts[0], proposer.contexts[1]
    assert list(first) == ["goal", "elites", "system"]
    assert first["goal"] == {"prompt": "find big x", "acceptance_criteria": [], "constraints": [], "target": None}
    assert first["elites"] == []
    assert isinstance(first["system"], str) and first["system"]
    assert [e["artifact"] for e in later["elites"]][:1] == [{"x": 2}]
    assert set(later["elites"][0]) == {"atom", "artifact", "score"}
    export = agent.graph().export_verified_artifact(ids[1])
    assert export.kind == "construction" and export.checker_id == "x-checker"
    assert json.loads(export.artifact) == {"x": 2}


def test_barren_rounds_end_incomplete(m, capfd):
    report = agent_with(m, Fixed([])).run_discovery(goal())
    err = capfd.readouterr().err.splitlines()
    assert err[0] == "[discovery] barren round 1: operator yielded 0 candidates without an LLM reply"
    assert err[1] == "[discovery] round 1: valid 0, minted 0, best -inf, idle 1/5"
    assert len(err) == 10
    assert report.terminated_by == "incomplete"
    assert report.barren_rounds == 5 and report.proposals == 5
    assert report.minted == [] and report.verified is None and report.best_artifact is None
    assert repr(report) == ("DiscoveryReport(terminated_by=incomplete, verified=None, best_score=-inf, proposals=5, "
                            "chain_valid=true)")


def test_checker_call_cap(m, capfd):
    agent = agent_with(m, Fixed([{"x": 1}, {"x": 2}, {"x": 3}]), budget=dz.AgentBudget(max_checker_calls=2))
    report = agent.run_discovery(goal())
    assert report.terminated_by == "budget_exceeded"
    assert report.budget_exceeded == "checker_calls"
    assert report.checker_calls == 2


def test_sequences_and_null_are_candidates(m, capfd):
    checker = Checker()
    agent = agent_with(m, Fixed(({"x": 3}, None)), verifier=checker)
    report = agent.run_discovery(goal(max_idle_rounds=1))
    assert [r["evidence"][0][1] for r in checker.requests[:2]] == ['{"x":3}', "null"]
    assert report.best_artifact == {"x": 3}


@pytest.mark.parametrize("proposer, config_verifier, message", [
    (None, True, "agent: run_discovery requires a proposal_operator"),
    (Fixed([]), "unattested", "agent: run_discovery verifier must be a deterministic checker (attestation is None)"),
])
def test_preconditions(m, proposer, config_verifier, message):
    class Unattested:
        def verify(self, request):
            return True
    verifier = Unattested() if config_verifier == "unattested" else None
    agent = agent_with(m, proposer, verifier=verifier)
    with pytest.raises(dz.AgentError) as e:
        agent.run_discovery(goal())
    assert str(e.value) == message


class Returning:
    def __init__(self, value):
        self.value = value

    def propose(self, ctx, llm):
        return self.value


@pytest.mark.parametrize("proposer, text", [
    (Returning("abc"), "ValueError: propose() must return a list of candidate artifacts"),
    (Returning(None), "ValueError: propose() must return a list of candidate artifacts"),
    (Returning(7), "ValueError: propose() must return a list of candidate artifacts"),
    (Returning([{1, 2}]), "TypeError: Object of type set is not JSON serializable"),
    (object(), "AttributeError: 'object' object has no attribute 'propose'"),
])
def test_proposer_failures_end_the_search(m, proposer, text, capfd):
    with pytest.raises(dz.AgentError) as e:
        agent_with(m, proposer).run_discovery(goal())
    assert str(e.value) == "agent: proposer: proposal operator failed: " + text


def test_completer_calls_are_budgeted_recorded_and_scoped(m, capfd):
    kept = []

    class Asking:
        def propose(self, ctx, llm):
            kept.append(llm)
            if len(kept) > 1:
                return []
            answer = llm.complete({"messages": [{"role": "user", "content": "give x"}], "temperature": 0.7})
            return [json.loads(answer["content"])]

    llm = S([{"content": '{"x": 4}', "usage": U}])
    agent = agent_with(m, Asking(), llm=llm)
    report = agent.run_discovery(goal(max_idle_rounds=1))
    assert report.best_artifact == {"x": 4}
    assert llm.requests[0]["messages"] == [{"role": "user", "content": "give x"}]
    assert llm.requests[0]["temperature"] == 0.699999988079071
    assert len(agent.graph().load_llm_traces()) == 1
    assert isinstance(kept[0], dz.Completer)
    with pytest.raises(dz.ProgrammingError, match=re.escape(
            "completer is valid only during propose(); it cannot be used afterward")):
        kept[0].complete({"messages": [{"role": "user", "content": "late"}]})
    assert len(llm.requests) == 1


def test_completer_kept_across_rounds_fails_the_search(m, capfd):
    class Stashing:
        completer = None

        def propose(self, ctx, llm):
            if self.completer is not None:
                self.completer.complete({"messages": [{"role": "user", "content": "x"}]})
            self.completer = llm
            return []

    with pytest.raises(dz.AgentError) as e:
        agent_with(m, Stashing()).run_discovery(goal())
    assert str(e.value) == ("agent: proposer: proposal operator failed: ProgrammingError: "
                            "completer is valid only during propose(); it cannot be used afterward")


def test_completer_errors(m, capfd):
    seen = []

    class Probing:
        def propose(self, ctx, llm):
            for request in ({"messages": None}, {"messages": [{"role": "user", "content": "q"}]}):
                try:
                    llm.complete(request)
                except Exception as exc:
                    seen.append((type(exc), str(exc)))
            box = []
            t = threading.Thread(target=lambda: box.append(_attempt(llm)))
            t.start()
            t.join()
            seen.append(box[0])
            return []

    def _attempt(completer):
        try:
            completer.complete({"messages": [{"role": "user", "content": "q"}]})
        except Exception as exc:
            return type(exc)
        return None

    llm = S([KeyError("down")])
    agent_with(m, Probing(), llm=llm).run_discovery(goal(max_idle_rounds=1))
    assert seen[0] == (ValueError, "request missing 'messages'")
    # A failed call reports no usage, and the budget judges that first.
    assert seen[1] == (dz.AgentError, "proposal operator failed: token usage is unavailable; the token budget cannot be checked")
    assert seen[2] is RuntimeError
    assert len(llm.requests) == 1


def test_completer_token_cap_refuses_before_the_call(m, capfd):
    seen = []

    class Greedy:
        def propose(self, ctx, llm):
            for _ in range(2):
                try:
                    llm.complete({"messages": [{"role": "user", "content": "q"}]})
                except dz.AgentError as exc:
                    seen.append(str(exc))
            return []

    llm = S([{"content": "a", "usage": U}, {"content": "b", "usage": U}])
    report = agent_with(m, Greedy(), llm=llm, budget=dz.AgentBudget(max_tokens=15)).run_discovery(goal())
    assert len(llm.requests) == 1
    # The first call went out and its answer is withheld; the second never does.
    assert seen == ["proposal operator failed: budget exceeded: Tokens"] * 2
    assert report.terminated_by == "budget_exceeded" and report.budget_exceeded == "tokens"


def test_proposer_shared_with_agent_not_copied(m, capfd):
    config = dz.AgentConfig()
    first, second = Fixed([]), Fixed([])
    config.set_proposal_operator(first)
    config.set_verifier(Checker())
    agent = dz.Agent(m, "r", S(), config=config)
    config.set_proposal_operator(second)
    agent.run_discovery(goal(max_idle_rounds=1))
    assert len(first.contexts) == 1 and second.contexts == []


# ------------------------------------------------------------ the built-in proposer


def plan_answer(*artifacts):
    return {"content": "", "tool_calls": [{"id": f"c{i}", "name": "propose", "arguments": a}
                                          for i, a in enumerate(artifacts)],
            "finish_reason": "tool_use", "usage": U}


def test_llm_proposer_drives_the_llm(m, capfd):
    llm = S([plan_answer({"x": 5}), plan_answer()])
    agent = agent_with(m, dz.LlmProposer(temperature=0.5, max_tokens=99), llm=llm)
    report = agent.run_discovery(goal(max_idle_rounds=1))
    assert report.best_artifact == {"x": 5}
    first = llm.requests[0]
    assert first["temperature"] == 0.5 and first["max_tokens"] == 99
    assert first["tools"][0]["name"] == "propose"
    assert first["tools"][0]["input_schema"] == {"type": "object"}


def test_llm_proposer_keeps_its_schema(m, capfd):
    schema = {"type": "object", "properties": {"x": {"type": "integer"}}}
    llm = S([plan_answer(), plan_answer()])
    agent_with(m, dz.LlmProposer(artifact_schema=schema), llm=llm).run_discovery(goal(max_idle_rounds=1))
    assert llm.requests[0]["tools"][0]["input_schema"] == schema


@pytest.mark.parametrize("kwargs, error", [
    (dict(plain_json=1), TypeError),
    (dict(max_tokens=-1), OverflowError),
    (dict(temperature="hot"), TypeError),
    (dict(artifact_schema={1, 2}), TypeError),
])
def test_llm_proposer_arguments(kwargs, error):
    with pytest.raises(error):
        dz.LlmProposer(**kwargs)


# ------------------------------------------------------------ DiscoveryGoal


def test_discovery_goal_fields():
    g = dz.DiscoveryGoal(dz.Goal("p", target="t"), kind="LEMMA", baseline_score=0.5, archive_width=3,
                         max_idle_rounds=2, max_mints=7)
    assert g.kind == "lemma"
    assert (g.baseline_score, g.archive_width, g.max_idle_rounds, g.max_mints) == (0.5, 3, 2, 7)
    a, b = g.goal, g.goal
    assert a is not b and (a.prompt, a.target) == (b.prompt, b.target) == ("p", "t")
    d = dz.DiscoveryGoal(dz.Goal("p"))
    assert (d.kind, d.baseline_score, d.archive_width, d.max_idle_rounds, d.max_mints) == \
        ("construction", 0.0, 16, 5, 100)


@pytest.mark.parametrize("args, kwargs, error, text", [
    (("not a goal",), {}, TypeError, None),
    ((dz.Goal("p"),), dict(kind="theorem"), ValueError, "unknown verified kind 'theorem' (construction|lemma)"),
    ((dz.Goal("p"),), dict(kind="THEOREM"), ValueError, "unknown verified kind 'theorem' (construction|lemma)"),
    ((dz.Goal("p"),), dict(kind=1), TypeError, None),
    # A bad later argument is reported ahead of an unknown kind.
    ((dz.Goal("p"),), dict(kind="theorem", max_mints=-1), OverflowError, None),
])
def test_discovery_goal_errors(args, kwargs, error, text):
    with pytest.raises(error) as e:
        dz.DiscoveryGoal(*args, **kwargs)
    if text is not None:
        assert str(e.value) == text


def test_lemma_kind_mints_lemmas(m, capfd):
    agent = agent_with(m, Fixed([{"x": 1}]))
    report = agent.run_discovery(goal(kind="lemma", max_idle_rounds=1))
    assert agent.graph().export_verified_artifact(report.verified).kind == "lemma"


def test_run_discovery_argument(m):
    with pytest.raises(TypeError):
        agent_with(m, Fixed([])).run_discovery(dz.Goal("p"))


# ------------------------------------------------------------ PromptLibrary.from_region


def remember_prompt(m, text, payload):
    m.remember("r", {"kind": "prompt", "text": text, "payload": payload})


def test_from_region_picks_highest_version(m):
    remember_prompt(m, "exec v3", {"name": "execute", "version": 3})
    remember_prompt(m, "exec v2", {"name": "execute", "version": 2})
    remember_prompt(m, "plan a", {"name": "planner", "version": 1})
    remember_prompt(m, "plan b", {"name": "planner", "version": 1})
    remember_prompt(m, "ignored", {"name": "summarizer", "version": 9})
    remember_prompt(m, "ignored", {"name": "Planner", "version": 9})
    remember_prompt(m, "ignored", {"version": 9})
    remember_prompt(m, "reflect s", {"name": "reflect", "version": "5"})
    remember_prompt(m, "reflect 0", {"name": "reflect", "version": 0})
    lib = dz.PromptLibrary.from_region(m, "r")
    assert lib.resolve("execute") == "exec v3"
    assert lib.resolve("planner") == "plan b"
    # A string version counts as 0, so the later version-0 atom wins.
    assert lib.resolve("reflect") == "reflect 0"
    assert lib.resolve("proposer") == dz.PromptLibrary().resolve("proposer")


@pytest.mark.parametrize("version, wins_over_1", [
    (4294967296, False),  # low 32 bits: 0
    (4294967298, True),   # low 32 bits: 2
    (-5, False), (2.5, False), (1e3, False), (18446744073709551616, False),
])
def test_from_region_version_reading(m, version, wins_over_1):
    remember_prompt(m, "one", {"name": "execute", "version": 1})
    remember_prompt(m, "other", {"name": "execute", "version": version})
    assert dz.PromptLibrary.from_region(m, "r").resolve("execute") == ("other" if wins_over_1 else "one")


def test_from_region_empty_and_errors(m):
    lib = dz.PromptLibrary.from_region(m, "r")
    assert all(lib.resolve(i) == dz.PromptLibrary().resolve(i)
               for i in ("planner", "execute", "reflect", "constraint_critic", "acceptance_critic", "proposer"))
    with pytest.raises(dz.ProgrammingError):
        dz.PromptLibrary.from_region(m, "missing")
    with pytest.raises(TypeError):
        dz.PromptLibrary.from_region("m", "r")
    with pytest.raises(TypeError):
        dz.PromptLibrary.from_region(m, 5)


def test_from_region_reads_only_the_lowest_1024(m):
    for i in range(1024):
        remember_prompt(m, f"v{i}", {"name": "execute", "version": 1})
    remember_prompt(m, "late", {"name": "execute", "version": 9})
    assert dz.PromptLibrary.from_region(m, "r").resolve("execute") == "v1023"


def test_from_region_prompts_reach_the_agent(m, capfd):
    remember_prompt(m, "my proposer prompt", {"name": "proposer", "version": 2})
    config = dz.AgentConfig()
    config.set_prompt_library(dz.PromptLibrary.from_region(m, "r"))
    proposer = Fixed([])
    config.set_proposal_operator(proposer)
    config.set_verifier(Checker())
    dz.Agent(m, "r", S(), config=config).run_discovery(goal(max_idle_rounds=1))
    assert proposer.contexts[0]["system"] == "my proposer prompt"


def test_rejected_python_candidates_are_never_repaired(m, capfd):
    class Rejecting(Checker):
        def score(self, request):
            self.requests.append(request)
            return {"satisfied": False, "score": 0.0, "reason": "too small"}

    class NoRepair(Fixed):
        def repair(self, *args):
            raise AssertionError("repair is not part of the Python protocol")

    checker = Rejecting()
    proposer = NoRepair([{"x": 1}])
    report = agent_with(m, proposer, verifier=checker).run_discovery(goal(max_idle_rounds=2))
    assert report.terminated_by == "incomplete"
    assert report.sample_reject_reason == "too small"
    assert report.valid_candidates == 0 and report.minted == []
    # One score per proposal: rejected candidates come back from no repair.
    assert len(checker.requests) == len(proposer.contexts) == 2
