"""The memory layer's newest-atom reads (fetch_last, fetch newest=True) run
as compiled scans that plan their access path once: later calls rebuild the
kept path for their values (the region, the kind, the clock), and answer as
a database that never compiles."""

import dadidazod as dz

from compile_switches import connect_with

KINDS = ("note", "todo", "evidence", "log")


def seeded_memory(hooks, monkeypatch, switches):
    d = connect_with(hooks, monkeypatch, switches)
    mem = d.memory()
    mem.create_region("g", dz.MockEmbedder(8))
    atoms = [{"kind": KINDS[(i * 7) % 4], "text": f"atom {i}", "payload": {"i": i}, "immutable": True}
             for i in range(300)]
    mem.remember_batch("g", atoms)
    return d, mem


def reads(mem):
    out = []
    for kind in KINDS + ("absent",):
        hit = mem.fetch_last("g", kind)
        out.append(None if hit is None else (hit.id, hit.kind, hit.text))
        out.append([(h.id, h.text) for h in mem.fetch("g", kind, limit=5, newest=True)])
    return out


def test_newest_reads_plan_once_and_answer_as_uncompiled(hooks, monkeypatch):
    d, mem = seeded_memory(hooks, monkeypatch, "")
    plain, plain_mem = seeded_memory(hooks, monkeypatch, "all")
    want = reads(plain_mem)
    assert reads(mem) == want  # the first calls plan
    before = hooks.compiled_counters()
    for _ in range(5):
        assert reads(mem) == want
    moved = {k: v - before[k] for k, v in hooks.compiled_counters().items()}
    assert moved["scan_paths_planned"] == 0
    assert moved["scan_paths_reused"] == moved["planned_scans"] == 5 * 2 * len(KINDS + ("absent",))
    d.close()
    plain.close()
