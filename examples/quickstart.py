"""A first look at dadidazod: what the installed package offers so far."""

import os
import tempfile

import numpy as np

import dadidazod as dz

print(f"dadidazod {dz.__version__}")

# An encrypted database file: a table, an index, parameterised INSERTs and
# queries, then the file reopened with the same passphrase, checked and its
# key escrowed. The cheap KDF profile keeps the example quick.
with tempfile.TemporaryDirectory() as where:
    path = os.path.join(where, "notes.db")
    with dz.connect(path, key="correct horse", options=dz.DatabaseOptions(argon2_profile="iot")) as db:
        db.execute("CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT NOT NULL, topic TEXT, meta JSONB)")
        db.execute("CREATE INDEX notes_topic ON notes (topic)")
        notes = [("buy milk", "home", {"tags": ["shop"]}), ("call Ada", "work", {"tags": ["urgent"]}),
                 ("fix the roof", "home", {"tags": []})]
        for body, topic, meta in notes:
            db.execute("INSERT INTO notes (body, topic, meta) VALUES ($1, $2, $3)", [body, topic, meta])
        print(db.query("SELECT id, body FROM notes WHERE topic = $1 ORDER BY id", ["home"]).rows)
        print(db.query("SELECT topic, count(*) AS n FROM notes GROUP BY topic").to_dicts())
        print(db.query("""SELECT body, meta->'tags' AS tags FROM notes WHERE meta @> '{"tags": ["urgent"]}'::JSONB""").rows)
        for (line,) in db.execute("EXPLAIN SELECT * FROM notes WHERE topic = 'work'").rows:
            print("plan:", line)
        # Joins, UPDATE with RETURNING, window functions and the catalog tables.
        db.execute("CREATE TABLE topics (name TEXT PRIMARY KEY, owner TEXT)")
        db.execute("INSERT INTO topics VALUES ('home', 'Sam'), ('work', 'Ada')")
        print(db.query("SELECT n.body, t.owner FROM notes n JOIN topics t ON t.name = n.topic ORDER BY n.id").rows)
        print(db.execute("UPDATE notes SET topic = 'work' WHERE body = $1 RETURNING id", ["fix the roof"]).rows)
        print(db.query("SELECT body, row_number() OVER (PARTITION BY topic ORDER BY id) AS nth FROM notes").rows)
        print(db.query("SELECT table_name, table_type FROM information_schema.tables").rows)
        # Nearest rows of a VECTOR column, in SQL.
        db.execute("CREATE TABLE docs (id INTEGER PRIMARY KEY, emb VECTOR(3))")
        for i, v in enumerate([[1, 0, 0], [0, 1, 0], [0.9, 0.1, 0]]):
            db.execute("INSERT INTO docs VALUES ($1, $2)", [i + 1, np.array(v, dtype=np.float32)])
        print(db.query("SELECT id FROM docs ORDER BY emb <-> $1 LIMIT 2", [np.array([1, 0, 0], dtype=np.float32)]).rows)
    with dz.connect(path, key="correct horse") as db:
        print(db.tables(), db.query("SELECT count(*) FROM notes").rows)
        print("integrity:", db.integrity_check())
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
