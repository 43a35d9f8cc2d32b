"""Which links are refused for their ends, over a seeded history of writes.

Each link names two ids drawn from live, expired, forgotten, unknown and
other-region atoms; the answer (linked, or which end is not live, or a
cycle) is checked against a model of the atoms, in a plaintext and an
encrypted region, and the edges written against the edges read back.
"""
import random

import pytest

import dadidazod as dz
from memory_helpers import connect

E = dz.MockEmbedder
PAST, FUTURE = 1, 2**62


def expected_error(region, live, src, dst):
    for end in (src, dst):
        if end not in live:
            return dz.DataError, f"atom {end} is not live in region '{region}'"
    if src == dst:
        return dz.IntegrityError, f"link {src}->{src} would create a cycle"
    return None


@pytest.mark.parametrize("seed", [7, 8])
@pytest.mark.parametrize("region,other", [("r", "e"), ("e", "r")])
def test_link_refuses_ends_that_are_not_live(tmp_path, seed, region, other):
    rng = random.Random(seed)
    db = connect(str(tmp_path / "a.db"))
    m = db.memory()
    m.create_region("r", E(8))
    m.create_encrypted_region("e", E(8))
    live, seen, foreign, edges = set(), [], [], set()
    for step in range(160):
        op = rng.random()
        if op < 0.3:
            expires = rng.choice([None, None, PAST, FUTURE])
            i = m.remember(region, {"kind": "k", "text": f"a{step}", "expires_at": expires})
            seen.append(i)
            if expires != PAST:
                live.add(i)
        elif op < 0.35:
            foreign.append(m.remember(other, {"kind": "k", "text": f"o{step}"}))
        elif op < 0.42 and live:
            gone = rng.choice(sorted(live))
            m.forget(region, [gone])
            live.discard(gone)
            edges = {e for e in edges if gone not in e}
        else:
            pool = seen + foreign + [0, 10**6]
            src, dst = rng.choice(pool), rng.choice(pool)
            if rng.random() < 0.1:
                dst = src
            want = expected_error(region, live, src, dst)
            ctx = f"seed {seed} step {step} link {src}->{dst}"
            if want is None:
                m.link(region, src, dst, "derived_from")
                edges.add((src, dst))
            else:
                with pytest.raises(want[0], match=f"^{want[1]}$"):
                    m.link(region, src, dst, "derived_from")
            read = m.fetch_edges(region, src=src, dst=dst, kind="derived_from", limit=5)
            assert [(e["src"], e["dst"]) for e in read] == ([(src, dst)] if (src, dst) in edges and
                                                            src in live and dst in live else []), ctx
    db.close()
