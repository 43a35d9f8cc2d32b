"""SQLite (WAL, synchronous=FULL) with an FTS5 table for the texts, and
hnswlib (M 16, ef_construction 200, ef 64, inner product on unit vectors)
in memory for the vectors; text recall fuses FTS5 bm25() and hnswlib ranks
by reciprocal rank (constant 60) in Python."""

import json
import os
import sqlite3

import hnswlib
import numpy as np


class Store:
    def __init__(self, path, dim, variant, texts, vectors):
        self.path = path
        self.db = sqlite3.connect(os.path.join(path, "memory.sqlite"), isolation_level=None)
        self.db.execute("PRAGMA journal_mode=WAL")
        self.db.execute("PRAGMA synchronous=FULL")
        self.db.execute("CREATE TABLE atoms(id INTEGER PRIMARY KEY, kind TEXT, text TEXT, payload TEXT, vec BLOB)")
        self.db.execute("CREATE VIRTUAL TABLE atoms_fts USING fts5(text, content='atoms', content_rowid='id')")
        self.index = hnswlib.Index(space="ip", dim=dim)
        self.capacity = 1024
        self.index.init_index(max_elements=self.capacity, M=16, ef_construction=200)
        self.index.set_ef(64)
        self.notes = ["hnswlib index in memory (saved to disk at close)"]

    def _grow(self, need):
        if need > self.capacity:
            while self.capacity < need:
                self.capacity *= 2
            self.index.resize_index(self.capacity)

    def _insert(self, rows):
        cur = self.db.cursor()
        ids = []
        for text, vec, payload in rows:
            cur.execute("INSERT INTO atoms(kind, text, payload, vec) VALUES ('fact', ?, ?, ?)",
                        (text, None if payload is None else json.dumps(payload), vec.tobytes()))
            rid = cur.lastrowid
            cur.execute("INSERT INTO atoms_fts(rowid, text) VALUES (?, ?)", (rid, text))
            ids.append(rid)
        return ids

    def remember(self, text, vector, payload=None):
        self.db.execute("BEGIN")
        rid = self._insert([(text, vector, payload)])[0]
        self.db.execute("COMMIT")
        self._grow(rid)
        self.index.add_items(vector[None, :], [rid])
        return rid

    def remember_batch(self, texts, vectors):
        self.db.execute("BEGIN")
        ids = self._insert([(t, v, None) for t, v in zip(texts, vectors)])
        self.db.execute("COMMIT")
        self._grow(ids[-1])
        self.index.add_items(vectors, ids)
        return ids

    def finish_load(self):
        pass

    def recall_vector(self, q, k):
        labels, _ = self.index.knn_query(q, k=k)
        return [int(x) for x in labels[0]]

    def recall_text(self, text, q, k):
        fused = {}
        match = " OR ".join(f'"{w}"' for w in text.split())
        for r, (rid,) in enumerate(self.db.execute(
                "SELECT rowid FROM atoms_fts WHERE atoms_fts MATCH ? ORDER BY bm25(atoms_fts) LIMIT 50", (match,))):
            fused[rid] = fused.get(rid, 0.0) + 1.0 / (60 + r)
        labels, _ = self.index.knn_query(q, k=min(50, self.index.get_current_count()))
        for r, rid in enumerate(labels[0]):
            fused[int(rid)] = fused.get(int(rid), 0.0) + 1.0 / (60 + r)
        return [rid for rid, _ in sorted(fused.items(), key=lambda kv: (-kv[1], kv[0]))[:k]]

    def fetch_payload(self, atom_id):
        (payload,) = self.db.execute("SELECT payload FROM atoms WHERE id = ?", (atom_id,)).fetchone()
        return json.loads(payload)

    def close(self):
        self.index.save_index(os.path.join(self.path, "vectors.hnsw"))
        self.db.close()
