"""Module start-up: what `_core` publishes, its exception classes, CancelToken."""

import importlib
import sys
import threading
import weakref

import pytest

import dadidazod
from dadidazod import _core as m

ALL_NAMES = [
    "__version__", "VantrelError", "EncryptionError", "IntegrityError", "OperationalError",
    "ProgrammingError", "DataError", "NotSupportedError", "LlmError", "AgentError",
    "cli_main", "mcp_main", "connect", "CancelToken", "Database", "QueryResult",
    "DatabaseOptions", "VectorIndex", "Filter", "vector_l2_squared", "vector_inner_product",
    "vector_cosine", "vector_distance", "vector_normalize", "Memory", "RecallOptions",
    "MockEmbedder", "AtomHit", "RememberOutcome", "MemoryMaintenance", "MemoryRegionInfo",
    "MemoryRegionInventory", "EvictionPolicy", "ErasureReceipt", "ReembedReport",
    "RegionIdentity", "SlotErasure", "AtomAttestation", "MockReranker", "LLMClient",
    "BeliefGraph", "Goal", "Task", "Hypothesis", "Evidence", "Reflection", "SelfModel",
    "CoInstantiationCheck", "ChainReport", "VerifiedExport", "TraceEvictionPolicy",
    "ToolRegistry", "Agent", "AgentConfig", "AgentBudget", "LlmProposer", "Completer",
    "PromptLibrary", "DiscoveryGoal", "AgentReport", "DiscoveryReport",
]

# Names whose subsystems have not landed yet; each lands in place, in order.
BUILT = {"cli_main", "mcp_main", "connect", "CancelToken", "Database", "QueryResult", "DatabaseOptions", "VectorIndex", "Filter", "vector_l2_squared", "vector_inner_product", "vector_cosine",
         "vector_distance", "vector_normalize", "LLMClient", "AgentBudget", "PromptLibrary", "ToolRegistry",
         "Memory", "MockEmbedder", "AtomHit", "RememberOutcome", "MemoryRegionInfo", "RegionIdentity", "MemoryMaintenance", "RecallOptions", "MockReranker",
         "EvictionPolicy", "ErasureReceipt", "SlotErasure", "AtomAttestation", "MemoryRegionInventory",
         "ReembedReport",
         "BeliefGraph", "Goal", "Task", "Hypothesis", "Evidence", "Reflection", "SelfModel",
         "CoInstantiationCheck", "ChainReport", "VerifiedExport", "TraceEvictionPolicy", "Agent", "AgentReport", "AgentConfig",
         "DiscoveryGoal", "DiscoveryReport", "LlmProposer", "Completer"}
PENDING = {n for n in ALL_NAMES[10:] if n not in BUILT}

EXCEPTIONS = [
    ("VantrelError", "Exception", "Base class for every error raised by Vantrel."),
    ("EncryptionError", "VantrelError",
     "Wrong passphrase/key, failed key unwrap, or access to a forgotten region."),
    ("IntegrityError", "VantrelError",
     "Tamper/corruption detected, or a violated SQL constraint (unique/FK/check/not-null)."),
    ("OperationalError", "VantrelError",
     "Operation interrupted or failed at runtime (cancellation, lock, I/O, resource limit)."),
    ("ProgrammingError", "VantrelError",
     "API misuse: missing object, malformed query, or out-of-order transaction call."),
    ("DataError", "VantrelError", "Invalid value, type mismatch, overflow, or out-of-range data."),
    ("NotSupportedError", "VantrelError", "Unsupported feature, format version, cipher, or KDF."),
    ("LlmError", "VantrelError", "LLM client backend, HTTP, or transport failure."),
    ("AgentError", "VantrelError", "Agent loop, proposal, or verification failure."),
]


def test_version_and_published_names_in_fixed_order():
    assert m.__version__ == "2.7.0"
    assert dadidazod.__version__ == "2.7.0"
    assert m.__all__ == [n for n in ALL_NAMES if n not in PENDING]
    public = {n for n in dir(m) if not n.startswith("_")}
    assert public == set(m.__all__) - {"__version__"}


@pytest.mark.parametrize("name,base,doc", EXCEPTIONS)
def test_exception_classes(name, base, doc):
    cls = getattr(m, name)
    assert cls.__module__ == "dadidazod"
    assert cls.__name__ == name and cls.__qualname__ == name
    assert cls.__doc__ == doc
    assert cls.__bases__[0].__name__ == base
    assert not issubclass(cls, ValueError)
    e = cls("x")
    assert e.args == ("x",) and str(e) == "x" and str(cls("")) == ""


def test_agent_error_class_attributes():
    assert m.AgentError.recovery is None
    assert m.AgentError.storage_error is None
    assert m.AgentError("boom").recovery is None


def test_classes_are_closed_builtins_types():
    cls = m.CancelToken
    assert cls.__module__ == "builtins" and cls.__qualname__ == "CancelToken"
    assert cls.__doc__ == "A one-shot cancellation flag that can be tripped from another Python thread."
    assert cls.__text_signature__ == "()"
    with pytest.raises(TypeError):
        class Sub(m.CancelToken):  # noqa: F841
            pass
    token = m.CancelToken()
    with pytest.raises(TypeError):
        weakref.ref(token)
    with pytest.raises(AttributeError):
        token.extra = 1


def test_reimport_publishes_the_same_classes():
    old_token, old_error = m.CancelToken, m.DataError
    saved = sys.modules.pop("dadidazod._core")
    try:
        fresh = importlib.import_module("dadidazod._core")
        assert fresh is not saved
        assert fresh.CancelToken is old_token and fresh.DataError is old_error
        assert fresh.__all__ == saved.__all__
    finally:
        sys.modules["dadidazod._core"] = saved


def test_cancel_token_is_sticky_and_reports_state():
    token = m.CancelToken()
    assert repr(token) == "CancelToken(cancelled=false)"
    assert token.check() is None and token.is_cancelled is False
    token.cancel()
    token.cancel()
    assert repr(token) == "CancelToken(cancelled=true)"
    assert token.is_cancelled is True
    with pytest.raises(InterruptedError, match="^operation interrupted$"):
        token.check()


def test_cancel_token_tripped_from_another_thread():
    token = m.CancelToken()
    t = threading.Thread(target=token.cancel)
    t.start()
    t.join()
    assert token.is_cancelled


@pytest.mark.parametrize(
    "call,message",
    [
        (lambda: m.CancelToken(1), "CancelToken.__new__() takes 0 positional arguments but 1 was given"),
        (lambda: m.CancelToken(1, 2), "CancelToken.__new__() takes 0 positional arguments but 2 were given"),
        (lambda: m.CancelToken(x=1), "CancelToken.__new__() got an unexpected keyword argument 'x'"),
    ],
)
def test_constructor_binding_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


CLASS_DOCS = [
    ("Memory", "The memory engine over a `Database`. Obtain via `db.memory()`.\n\n"
               "Shares the engine's database reference and remains usable after the originating\n"
               "Python `Database` handle closes."),
    ("RememberOutcome", "The stable result of an idempotent remember operation."),
    ("MemoryMaintenance", "Model-free inventory, verification, and erasure over existing memory data."),
    ("MemoryRegionInfo", "Persisted region inventory returned by `MemoryMaintenance.regions`."),
    ("MemoryRegionInventory", "One region and its live-atom count from an inventory pass under one\n"
                              "key-lifecycle guard."),
    ("RegionIdentity", "What a region records about itself, read from its row."),
]

METHOD_DOCS = [
    ("persist_ann_index", "Freeze the ANN index for a VECTOR `column` of `table` into a persisted\n"
                          "segment so a later cold open LOADs it instead of rebuilding by full scan.\n"
                          "Returns the segment manifest dict."),
    ("ann_cache_status", "How a VECTOR `column`'s ANN queries are served: `None` if nothing is cached,\n"
                         "else the source dict plus `{\"generation\": int}`."),
]


@pytest.mark.parametrize("name,doc", CLASS_DOCS)
def test_class_docstrings(name, doc):
    assert getattr(m, name).__doc__ == doc


def test_database_docstring_tells_connection_threads_and_destruction():
    doc = m.Database.__doc__
    assert len(doc.split("\n")) == 3
    for said in ("one long-lived connection", "transaction state", "creating thread", "any thread"):
        assert said in doc


@pytest.mark.parametrize("name,doc", METHOD_DOCS)
def test_database_ann_method_docstrings(name, doc):
    assert getattr(m.Database, name).__doc__ == doc


@pytest.mark.parametrize("entry", [m.cli_main, m.mcp_main])
@pytest.mark.parametrize("argv,type_name", [(5, "int"), (None, "NoneType"), ({"a"}, "set")])
def test_argument_list_must_be_a_sequence(entry, argv, type_name):
    with pytest.raises(TypeError) as info:
        entry(argv)
    assert str(info.value) == f"'{type_name}' object is not an instance of 'Sequence'"
    assert info.value.__notes__ == ["while processing 'argv'"]
