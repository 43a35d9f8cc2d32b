"""Persisting a region's ANN index and reporting how its recall is served."""
import pytest

import dadidazod as dz
from memory_helpers import PyE, connect, mock_vector

E = dz.MockEmbedder
METRIC_TAGS = {"cosine": 2, "l2": 0, "inner": 1}
MANIFEST_KEYS = ["segment_b3", "content_fingerprint", "n", "dim", "metric_tag", "chunk_count"]


def make_region(m, encrypted, name="r", embedder=None):
    create = m.create_encrypted_region if encrypted else m.create_region
    create(name, embedder or E(8))


def texts(n):
    return [f"topic{i % 7} item{i} shared" for i in range(n)]


def test_surface():
    for name, signature in [("persist_ann_index", "($self, region)"), ("ann_cache_status", "($self, region)")]:
        assert getattr(dz.Memory, name).__text_signature__ == signature
    assert dz.Memory.persist_ann_index.__doc__ == (
        "Freeze the region's ANN index into a persisted segment so a later cold\n"
        "reopen LOADs it instead of paying the full ORVEX rebuild (encrypted regions\n"
        "seal it under an erasable key). Returns the segment manifest dict.")
    assert dz.Memory.ann_cache_status.__doc__ == (
        "How this region's recall is served: `None` if nothing is cached yet, else\n"
        '`{"source": "loaded", "segment_b3": bytes}` or `{"source": "built",\n'
        '"refusal": str|None}`.')


@pytest.mark.parametrize("encrypted", [False, True], ids=["plain", "sealed"])
def test_built_then_persisted_then_loaded_after_reopen(tmp_path, encrypted):
    path = str(tmp_path / "a.db")
    db = connect(path)
    m = db.memory()
    make_region(m, encrypted, "notes")
    ids = m.remember_batch("notes", [{"kind": "k", "text": t} for t in texts(40)])
    assert m.ann_cache_status("NOTES") is None
    before = [h.id for h in m.recall("notes", text="topic3 item10 shared", k=5)]
    assert m.ann_cache_status("notes") == {"source": "built", "refusal": None}

    manifest = m.persist_ann_index("Notes")
    assert list(manifest) == MANIFEST_KEYS
    assert (manifest["n"], manifest["dim"], manifest["metric_tag"]) == (40, 8, 2)
    assert len(manifest["segment_b3"]) == 32 and len(manifest["content_fingerprint"]) == 32
    assert manifest["chunk_count"] == 1
    db.close()
    del m

    db = connect(path)
    m = db.memory()
    m.attach_existing_region("notes", E(8))
    assert m.ann_cache_status("notes") is None
    assert [h.id for h in m.recall("notes", text="topic3 item10 shared", k=5)] == before
    assert m.ann_cache_status("notes") == {"source": "loaded", "segment_b3": manifest["segment_b3"]}
    assert ids[10] in before
    db.close()


@pytest.mark.parametrize("encrypted", [False, True], ids=["plain", "sealed"])
def test_a_write_after_persisting_drops_the_segment(tmp_path, encrypted):
    path = str(tmp_path / "w.db")
    db = connect(path)
    m = db.memory()
    make_region(m, encrypted)
    m.remember_batch("r", [{"kind": "k", "text": t} for t in texts(20)])
    m.persist_ann_index("r")
    new_id = m.remember("r", {"kind": "k", "text": "fresh words only here"})
    db.close()
    del m

    db = connect(path)
    m = db.memory()
    m.attach_existing_region("r", E(8))
    assert m.recall("r", text="fresh words only here", k=1)[0].id == new_id
    status = m.ann_cache_status("r")
    assert status["source"] == "built"
    db.close()


def test_sealed_manifest_counts_live_atoms_and_kinds(tmp_path):
    db = connect(str(tmp_path / "k.db"))
    m = db.memory()
    m.create_encrypted_region("r", E(8))
    ids = m.remember_batch("r", [{"kind": k, "text": t} for k, t in
                                 [("fact", "a b"), ("note", "c d"), ("fact", "e f"), ("note", "g h")]])
    m.forget("r", [ids[3]])
    manifest = m.persist_ann_index("r")
    assert (manifest["n"], manifest["chunk_count"], manifest["dim"]) == (3, 1, 8)
    # The kind dictionary travels with the segment: a kind filter works on the loaded index.
    hits = m.recall("r", text="c d", k=3, kinds=["fact"])
    assert sorted(h.id for h in hits) == [ids[0], ids[2]]
    assert m.ann_cache_status("r") == {"source": "loaded", "segment_b3": manifest["segment_b3"]}
    db.close()


@pytest.mark.parametrize("encrypted", [False, True], ids=["plain", "sealed"])
@pytest.mark.parametrize("metric", sorted(METRIC_TAGS))
def test_metric_tag_follows_the_region_metric(tmp_path, encrypted, metric):
    db = connect(str(tmp_path / "m.db"))
    m = db.memory()
    make_region(m, encrypted, embedder=E(4, metric))
    m.remember_batch("r", [{"kind": "k", "text": t} for t in texts(5)])
    manifest = m.persist_ann_index("r")
    assert (manifest["metric_tag"], manifest["dim"], manifest["n"]) == (METRIC_TAGS[metric], 4, 5)
    db.close()


@pytest.mark.parametrize("encrypted, message", [
    # The SQL side's error passes through with its own "invalid value: " prefix.
    (False, r"invalid value: nothing to persist: the table has no indexable \(non-NULL\) vectors"),
    (True, "nothing to persist: the sealed region has no live atoms"),
], ids=["plain", "sealed"])
def test_nothing_to_persist(tmp_path, encrypted, message):
    db = connect(str(tmp_path / "e.db"))
    m = db.memory()
    make_region(m, encrypted)
    with pytest.raises(dz.DataError, match=f"^{message}$"):
        m.persist_ann_index("r")
    assert m.ann_cache_status("r") is None
    db.close()


def test_refusals(tmp_path):
    db = connect(str(tmp_path / "f.db"))
    m = db.memory()
    for method in [m.persist_ann_index, m.ann_cache_status]:
        with pytest.raises(dz.ProgrammingError, match=r"^region 'nope' not found \(call create_region first\)$"):
            method("Nope")
        with pytest.raises(TypeError):
            method(1)
    db.close()


def test_region_stopped_during_reembedding_is_refused(tmp_path):
    db = connect(str(tmp_path / "s.db"))
    m = db.memory()
    m.create_region("r", E(8))
    m.remember_batch("r", [{"kind": "k", "text": t} for t in texts(300)])

    def second_call_fails(batch, token):
        if second_call_fails.calls == 1:
            raise RuntimeError("gone")
        second_call_fails.calls += 1
        return [mock_vector(t, 4) for t in batch]
    second_call_fails.calls = 0

    with pytest.raises(dz.OperationalError):
        m.reembed_region("r", PyE(4, model_id="m2", fail=second_call_fails))
    for method in [m.persist_ann_index, m.ann_cache_status]:
        with pytest.raises(dz.DataError, match="^region 'r' stopped during re-embedding to 'm2'; resume "
                                               "reembed_region before using it$"):
            method("r")
    db.close()


@pytest.mark.parametrize("encrypted", [False, True], ids=["plain", "sealed"])
def test_cancelled_token_stops_both(tmp_path, encrypted):
    db = connect(str(tmp_path / "c.db"))
    m = db.memory()
    make_region(m, encrypted)
    m.remember_batch("r", [{"kind": "k", "text": t} for t in texts(10)])
    m.recall("r", text="topic1", k=1)
    tok = dz.CancelToken()
    db.set_cancel(tok)
    tok.cancel()
    for method in [m.persist_ann_index, m.ann_cache_status]:
        with pytest.raises(dz.OperationalError, match="^the operation was cancelled$"):
            method("r")
    db.set_cancel(None)
    assert m.ann_cache_status("r") == {"source": "built", "refusal": None}
    manifest = m.persist_ann_index("r")
    tok.cancel()
    assert manifest["n"] == 10
    db.close()


def test_sealed_segment_refused_after_a_row_changed_outside_the_engine(tmp_path):
    path = str(tmp_path / "x.db")
    db = connect(path)
    m = db.memory()
    m.create_encrypted_region("r", E(8))
    ids = m.remember_batch("r", [{"kind": "k", "text": t} for t in texts(10)])
    m.persist_ann_index("r")
    db.execute(f"DELETE FROM memory_atoms_d8_cosine_enc WHERE id = {ids[3]}")
    db.close()
    del m

    db = connect(path)
    m = db.memory()
    m.attach_existing_region("r", E(8))
    hits = [h.id for h in m.recall("r", text=texts(10)[3], k=10)]
    assert ids[3] not in hits and len(hits) == 9
    status = m.ann_cache_status("r")
    assert status["source"] == "built" and status["refusal"].startswith("stale:")
    db.close()
