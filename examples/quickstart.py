"""A first look at dadidazod: what the installed package offers so far."""

import os
import tempfile

import numpy as np

import dadidazod as dz

print(f"dadidazod {dz.__version__}")

# An encrypted database file, reopened with the same passphrase, checked
# and escrowed. The cheap KDF profile keeps the example quick.
with tempfile.TemporaryDirectory() as where:
    path = os.path.join(where, "notes.db")
    with dz.connect(path, key="correct horse", options=dz.DatabaseOptions(argon2_profile="iot")) as db:
        db.execute("BEGIN")
        print("in a transaction:", db.in_transaction())
        db.execute("COMMIT")
        print("integrity:", db.integrity_check())
    with dz.connect(path, key="correct horse") as db:
        db.export_key_backup("correct horse", "escrow passphrase", os.path.join(where, "notes.escrow"))
        print("audit log:", db.verify_audit_log())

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
