"""One open of a stored memory region, for instruction counts under callgrind.

    python open_once.py build DIR N [--plain]   writes DIR/store.db once (seeded d384 vectors, ~30-word texts)
    python open_once.py connect DIR              only the connect (the KDF): the part to subtract
    python open_once.py open DIR N               connect + engine + attach + count + a k=1 recall by vector

Run both `connect` and `open` under `valgrind --tool=callgrind` and take the
difference: what opening, counting and the first query cost, without the KDF
and the interpreter's start.
"""
import os
import sys

import numpy as np

DIM = 384
KEY = "bench key"
WORDS = ("memory agent recall vector store note fact task plan goal user tool result error retry cache index "
         "query answer context summary event time place person project file code test build deploy").split()


def connect(path):
    import dadidazod as dz
    return dz.connect(path, key=KEY, region_keys=True, options=dz.DatabaseOptions(argon2_profile="iot"))


def build(path, n, sealed):
    import dadidazod as dz
    rng = np.random.default_rng(36)
    v = rng.standard_normal((n, DIM), dtype=np.float32)
    v /= np.linalg.norm(v, axis=1, keepdims=True)
    picks = rng.integers(0, len(WORDS), size=(n, 30))
    db = connect(path)
    m = db.memory()
    (m.create_encrypted_region if sealed else m.create_region)("r", dz.MockEmbedder(DIM))
    for start in range(0, n, 1000):
        m.remember_batch("r", [{"kind": "note", "text": " ".join(WORDS[j] for j in picks[i]), "embedding": v[i]}
                               for i in range(start, min(n, start + 1000))])
    del m
    db.close()


def open_count_query(path, n):
    import dadidazod as dz
    q = np.random.default_rng(7).standard_normal(DIM, dtype=np.float32)
    db = connect(path)
    m = db.memory()
    m.attach_existing_region("r", dz.MockEmbedder(DIM))
    count = m.count("r", "note")
    hits = m.recall("r", embedding=(q / np.linalg.norm(q)).tolist(), k=1)
    assert count == n and len(hits) == 1, (count, len(hits))
    del m, hits
    db.close()


def main():
    mode, folder = sys.argv[1], sys.argv[2]
    path = os.path.join(folder, "store.db")
    if mode == "build":
        os.makedirs(folder, exist_ok=True)
        build(path, int(sys.argv[3]), "--plain" not in sys.argv)
    elif mode == "connect":
        connect(path).close()
    else:
        open_count_query(path, int(sys.argv[3]))


if __name__ == "__main__":
    main()
