"""The binding layer through the test hooks: argument binding messages,
borrows across released interpreter locks, deferred drops, internal faults
and the mapping of engine errors to exception classes."""

import gc
import threading
import time
import weakref

import pytest

from dadidazod import _core as m

# Exception class per storage error variant, in variant order.
STORAGE_CATEGORIES = [
    1, 0, 2, 0, 2, 2, 2, 1, 1, 1, 1, 1, 4, 4, 4, 1, 5, 0, 0, 0, 3, 3, 2, 2, 5, 5, 2, 3, 3, 3,
    0, 2, 2, 2, 2, 2, 1, 1, 1, 3, 3, 2, 2, 2, 2, 2,
]
CATEGORY_CLASSES = [
    m.EncryptionError, m.IntegrityError, m.OperationalError, m.ProgrammingError,
    m.DataError, m.NotSupportedError, m.LlmError, m.AgentError,
]


@pytest.mark.parametrize(
    "args,kwargs,message",
    [
        ((1, 2), {}, "three() missing 1 required positional argument: 'c'"),
        ((), {}, "three() missing 3 required positional arguments: 'a', 'b', and 'c'"),
        ((1,), {}, "three() missing 2 required positional arguments: 'b' and 'c'"),
        ((1, 2, 3), {}, "three() missing 1 required keyword argument: 'k'"),
        ((1, 2, 3, 4), {"k": 1}, "three() takes 3 positional arguments but 4 were given"),
        ((1, 2, 3), {"k": 1, "z": 2}, "three() got an unexpected keyword argument 'z'"),
        ((1, 2, 3), {"k": 1, "a": 2}, "three() got multiple values for argument 'a'"),
    ],
)
def test_binding_messages(hooks, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        hooks.three(*args, **kwargs)
    assert str(info.value) == message


def test_binding_accepts_positional_parameters_by_keyword(hooks):
    assert hooks.three(1, c=3, b=2, k=4) == (1, 2, 3, 4, None)
    assert hooks.three(a=1, b=2, c=3, k=4, opt=5) == (1, 2, 3, 4, 5)


def test_conversion_failure_carries_note(hooks):
    with pytest.raises(TypeError) as info:
        hooks.raise_category("x", "y")
    assert info.value.__notes__ == ["while processing 'category'"]


@pytest.mark.parametrize("category", range(8))
def test_raise_category_picks_exactly_the_class(hooks, category):
    with pytest.raises(m.VantrelError) as info:
        hooks.raise_category(category, "x")
    assert type(info.value) is CATEGORY_CLASSES[category]
    assert info.value.args == ("x",)


def test_every_storage_variant_raises_its_class(hooks):
    assert hooks.STORAGE_VARIANTS == len(STORAGE_CATEGORIES)
    for index, category in enumerate(STORAGE_CATEGORIES):
        with pytest.raises(m.VantrelError) as info:
            hooks.raise_storage(index)
        assert type(info.value) is CATEGORY_CLASSES[category], index
        assert str(info.value)


SQL_CLASS_BY_NAME = {
    **{n: m.IntegrityError for n in [
        "DuplicateKey", "NotNullViolation", "UniqueViolation", "CheckViolation", "ForeignKeyViolation"]},
    "RecursiveCteMaxIterations": m.OperationalError,
    "MemoryBudgetExceeded": m.OperationalError,
    **{n: m.DataError for n in [
        "TypeMismatch", "RowTooLarge", "KeyTooLarge", "InvalidValue", "DivisionByZero", "IntegerOverflow",
        "InvalidDateLiteral", "InvalidTimeLiteral", "InvalidTimestampLiteral", "InvalidIntervalLiteral",
        "InvalidExtractField", "InvalidDateTruncUnit", "InvalidTimezone"]},
    "Unsupported": m.NotSupportedError,
    "TimeZoneUnsupported": m.NotSupportedError,
}


def test_every_sql_variant_raises_its_class(hooks):
    names = hooks.sql_variant_names()
    assert len(names) == 52
    for index, name in enumerate(names):
        if name == "Storage":
            continue
        with pytest.raises(m.VantrelError) as info:
            hooks.raise_sql(index)
        assert type(info.value) is SQL_CLASS_BY_NAME.get(name, m.ProgrammingError), name
        assert str(info.value)


def test_wrapped_storage_error_keeps_storage_class_and_prefix(hooks):
    storage = hooks.sql_variant_names().index("Storage")
    interrupted = 41
    with pytest.raises(m.OperationalError) as info:
        hooks.raise_sql(storage, interrupted)
    assert str(info.value).startswith("storage error: ")
    with pytest.raises(m.EncryptionError):
        hooks.raise_sql(storage, 1)  # BadPassphrase


def wait_until(predicate):
    deadline = time.monotonic() + 10
    while not predicate():
        assert time.monotonic() < deadline
        time.sleep(0.001)


def test_borrows_conflict_only_while_held(hooks):
    probe = hooks.BorrowProbe()
    t = threading.Thread(target=probe.hold_shared)
    t.start()
    wait_until(probe.inside)
    probe.shared()  # shared borrows coexist
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        probe.exclusive()
    probe.release()
    t.join()
    probe.exclusive()

    t = threading.Thread(target=probe.hold_exclusive)
    t.start()
    wait_until(probe.inside)
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        probe.shared()
    probe.release()
    t.join()
    probe.shared()
    probe.exclusive()


def test_native_thread_drop_waits_for_next_entry(hooks):
    class Thing:
        pass

    thing = Thing()
    ref = weakref.ref(thing)
    hooks.drop_on_native_thread(thing)  # the hook keeps one extra reference
    del thing
    gc.collect()
    # The drop was applied when the lock was taken back, or at the latest now.
    hooks.three(1, 2, 3, k=0)
    assert ref() is None


def test_internal_fault_escapes_except_exception(hooks):
    with pytest.raises(BaseException) as info:
        try:
            hooks.internal_fault()
        except Exception:  # noqa: BLE001 - must not catch it
            pytest.fail("internal fault caught as Exception")
    assert not isinstance(info.value, Exception)
    assert "invariant broken on purpose" in str(info.value)


def test_token_tripped_from_another_thread_ends_unlocked_wait(hooks):
    token = m.CancelToken()
    threading.Timer(0.05, token.cancel).start()
    assert hooks.wait_cancelled(token) is True
    with pytest.raises(TypeError) as info:
        hooks.wait_cancelled(5)
    assert str(info.value) == "'int' object is not an instance of 'CancelToken'"
    assert info.value.__notes__ == ["while processing 'token'"]
