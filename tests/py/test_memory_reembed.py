"""Re-embedding a region with another model."""
import os
import subprocess
import sys
import textwrap

import pytest

import dadidazod as dz
from memory_helpers import PyE, connect, connect_after_exit, mock_vector

E = dz.MockEmbedder


@pytest.fixture
def dbm(tmp_path):
    d = connect(str(tmp_path / "re.db"))
    yield d, d.memory(), d
    d.close()


def test_reembed_with_the_current_embedder_migrates_nothing(dbm):
    db, m, _ = dbm
    m.create_region("r", E(8))
    m.remember_batch("r", [{"kind": "k", "text": "a b"}, {"kind": "k", "text": "c"}])
    report = m.reembed_region("R", E(8))
    assert repr(report) == ('ReembedReport(atoms_migrated=0, model_id="mock-fnv1a-bow-v1", ann_rebuilt=false, '
                            'similarity_edges_rewoven=0, similarity_edges_cleared=0)')
    assert (report.atoms_migrated, report.model_id, report.ann_rebuilt) == (0, "mock-fnv1a-bow-v1", False)


def test_failed_reembed_blocks_the_region_until_rerun(dbm):
    db, m, _ = dbm
    m.create_region("r", E(8))
    texts = [f"word{i} common" for i in range(600)]
    ids = m.remember_batch("r", [{"kind": "k", "text": t} for t in texts])
    calls = []

    def second_call_fails(batch, token):
        calls.append(len(batch))
        if len(calls) == 2:
            raise RuntimeError("model went away")
        return [mock_vector(t, 4) for t in batch]

    with pytest.raises(dz.OperationalError, match="^embedding backend error: RuntimeError: model went away$"):
        m.reembed_region("r", PyE(4, model_id="m2", fail=second_call_fails))
    mm = db.memory_maintenance()
    with pytest.raises(dz.DataError, match="^region 'r' stopped during re-embedding to 'm2'; resume reembed_region "
                                           "before using it$"):
        mm.count("r")
    report = m.reembed_region("r", PyE(4, model_id="m2"))
    assert report.atoms_migrated == 344 and report.model_id == "m2" and report.ann_rebuilt is True
    assert m.region("r").dim == 4 and mm.count("r") == 600
    vectors = dict(db.query("SELECT id, embedding FROM memory_atoms_d4_cosine").rows)
    assert all(list(vectors[i]) == mock_vector(t, 4) for i, t in zip(ids, texts))
    assert [h.id for h in m.recall("r", text="word7 common", k=1)] == [ids[7]]


def test_reembed_resumes_after_the_process_died_mid_run(tmp_path):
    path = str(tmp_path / "crash.db")
    texts = [f"word{i} common" for i in range(600)]
    child = textwrap.dedent(f"""
        import os
        import dadidazod as dz
        from memory_helpers import PyE, connect, mock_vector

        def third_call_dies(batch, token):
            third_call_dies.calls += 1
            if third_call_dies.calls == 3:
                os._exit(1)
            return [mock_vector(t, 4) for t in batch]
        third_call_dies.calls = 0

        db = connect({path!r})
        m = db.memory()
        m.create_region("r", dz.MockEmbedder(8))
        m.remember_batch("r", [{{"kind": "k", "text": t}} for t in {texts!r}])
        m.reembed_region("r", PyE(4, model_id="m2", fail=third_call_dies))
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.dirname(__file__), os.environ.get("PYTHONPATH", "")]))
    done = subprocess.run([sys.executable, "-c", child], env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 1, done.stderr

    db = connect_after_exit(path)
    report = db.memory().reembed_region("r", PyE(4, model_id="m2"))
    assert (report.atoms_migrated, report.model_id) == (88, "m2")
    vectors = db.query("SELECT id, text_content, embedding FROM memory_atoms_d4_cosine").rows
    assert len(vectors) == 600 and all(list(v) == mock_vector(t, 4) for _, t, v in vectors)
    db.close()
