"""Every memory call checks its region against the stored row; a check that
passed is taken again only while nothing it read changed. Changes made by
plain SQL between calls, or by a key erasure, are seen by the next call of
every kind, read or write."""
import pytest

import dadidazod as dz
from memory_helpers import connect

E = dz.MockEmbedder
REEMBEDDED = ("region 'r' was re-embedded to 'other' (8 dim) while this handle was in use; re-attach it before "
              "reading or writing again")
NOT_FOUND = r"^region 'r' not found \(call create_region first\)$"


@pytest.fixture
def db(tmp_path):
    d = connect(str(tmp_path / "m.db"))
    yield d
    d.close()


CALLS = {
    "remember": lambda m, a: m.remember("r", {"kind": "k", "text": "more"}),
    "remember_batch": lambda m, a: m.remember_batch("r", [{"kind": "k", "text": "b"}]),
    "keyed": lambda m, a: m.remember_if_absent_keyed("r", {"kind": "k", "text": "z"}, "key"),
    "fetch_one": lambda m, a: m.fetch_one("r", a),
    "link": lambda m, a: m.link("r", a, a + 1, "causes"),
    "recall": lambda m, a: m.recall("r", text="more"),
}


@pytest.mark.parametrize("call", sorted(CALLS))
@pytest.mark.parametrize("encrypted", [False, True])
def test_sql_changes_to_the_region_row_are_seen_by_the_next_call(db, call, encrypted):
    m = db.memory()
    (m.create_encrypted_region if encrypted else m.create_region)("r", E(8))
    a, _ = m.remember_batch("r", [{"kind": "k", "text": "one"}, {"kind": "k", "text": "two"}])
    run = CALLS[call]
    run(m, a)
    run(m, a)  # passes on a check it already made
    db.execute("UPDATE memory_regions SET model_id = 'other' WHERE name = 'r'")
    with pytest.raises(dz.DataError, match="re-embedded"):
        run(m, a)
    # Another table's commit in between changes nothing about the region.
    db.execute("CREATE TABLE elsewhere (x INTEGER)")
    with pytest.raises(dz.DataError) as refused:
        run(m, a)
    assert str(refused.value) == REEMBEDDED
    db.execute("UPDATE memory_regions SET model_id = 'mock-fnv1a-bow-v1' WHERE name = 'r'")
    run(m, a)
    db.execute("DELETE FROM memory_regions WHERE name = 'r'")
    with pytest.raises(dz.ProgrammingError, match=NOT_FOUND):
        run(m, a)


def test_checks_follow_the_row_across_many_calls(db):
    m = db.memory()
    m.create_region("r", E(8))
    ids = [m.remember("r", {"kind": "k", "text": f"t{i}"}) for i in range(20)]
    assert ids == list(range(ids[0], ids[0] + 20))
    for i in range(0, 20, 2):
        m.link("r", ids[i], ids[i + 1], "causes")
    assert len(m.fetch_by_ids("r", ids)) == 20
    db.execute("UPDATE memory_regions SET model_id = 'other' WHERE name = 'r'")
    for call in (lambda: m.remember("r", {"kind": "k", "text": "x"}), lambda: m.fetch_one("r", ids[0]),
                 lambda: m.link("r", ids[1], ids[2], "causes")):
        with pytest.raises(dz.DataError, match="re-embedded"):
            call()
