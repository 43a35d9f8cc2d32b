"""A first look at dadidazod: what the installed package offers so far."""

import os
import tempfile

import numpy as np

import dadidazod as dz

print(f"dadidazod {dz.__version__}")

# An encrypted database file: SQL with positional parameters, reopened with
# the same passphrase. The cheap KDF profile keeps the example quick.
with tempfile.TemporaryDirectory() as where:
    path = os.path.join(where, "notes.db")
    with dz.connect(path, key="correct horse", options=dz.DatabaseOptions(argon2_profile="iot")) as db:
        db.execute("CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT, tags JSON)")
        for i, (body, tags) in enumerate([("buy milk", ["home"]), ("call Ada", ["work", "urgent"])], start=1):
            db.execute("INSERT INTO notes VALUES ($1, $2, $3)", [i, body, {"tags": tags}])
        print(db.integrity_check()["ok"], db.stats()["entry_count"] > 0)
    with dz.connect(path, key="correct horse") as db:
        result = db.query("SELECT id, body, tags FROM notes ORDER BY id")
        print(result)
        for row in result.to_dicts():
            print(row)

# An in-memory ANN index over a few thousand vectors, with one attribute column.
rng = np.random.default_rng(7)
vectors = rng.standard_normal((5000, 64)).astype(np.float32)
ids = np.arange(5000, dtype=np.int64)
colour = rng.integers(0, 3, size=(5000, 1)).astype(np.uint32)
index = dz.VectorIndex(vectors, ids, "cosine", attrs=colour)
print(index)

query = vectors[42]
hit_ids, distances = index.search(query, k=5)
print("nearest:", list(zip(hit_ids.tolist(), np.round(distances, 4).tolist())))

blue_ids, _ = index.search(query, k=5, filter=dz.Filter.eq(0, 2))
print("nearest with colour 2:", blue_ids.tolist())

print("cosine(v42, v43) =", dz.vector_cosine(vectors[42], vectors[43]))

token = dz.CancelToken()
token.cancel()
print(token)
