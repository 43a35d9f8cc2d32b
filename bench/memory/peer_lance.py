"""PyPI lancedb on disk: one table (id, kind, text, payload as JSON text,
384-float vector). After the load: a native full-text index on the text, a
B-tree on the id and, from 10,000 rows on, an IVF_HNSW_SQ cosine index (below
that the search is a flat scan). Text recall is lancedb's hybrid search
(vector + full text) fused by its RRF reranker."""

import json

import lancedb
import numpy as np
import pyarrow as pa
from lancedb.rerankers import RRFReranker


class Store:
    def __init__(self, path, dim, variant, texts, vectors):
        self.dim = dim
        self.db = lancedb.connect(path)
        self.schema = pa.schema([pa.field("id", pa.int64()), pa.field("kind", pa.string()),
                                 pa.field("text", pa.string()), pa.field("payload", pa.string()),
                                 pa.field("vector", pa.list_(pa.float32(), dim))])
        self.tbl = self.db.create_table("atoms", schema=self.schema)
        self.next_id = 1
        self.reranker = RRFReranker()
        self.notes = []

    def _rows(self, texts, vectors, payloads):
        n = len(texts)
        ids = list(range(self.next_id, self.next_id + n))
        self.next_id += n
        flat = pa.array(np.ascontiguousarray(vectors, dtype=np.float32).ravel())
        table = pa.table({"id": pa.array(ids, pa.int64()), "kind": ["fact"] * n, "text": list(texts),
                          "payload": payloads, "vector": pa.FixedSizeListArray.from_arrays(flat, self.dim)},
                         schema=self.schema)
        self.tbl.add(table)
        return ids

    def remember(self, text, vector, payload=None):
        return self._rows([text], vector[None, :], [None if payload is None else json.dumps(payload)])[0]

    def remember_batch(self, texts, vectors):
        return self._rows(texts, vectors, [None] * len(texts))

    def finish_load(self):
        rows = self.tbl.count_rows()
        self.tbl.create_fts_index("text")
        self.tbl.create_scalar_index("id")
        if rows >= 10000:
            self.tbl.create_index(metric="cosine", vector_column_name="vector", index_type="IVF_HNSW_SQ")
            self.notes.append("IVF_HNSW_SQ cosine index")
        else:
            self.notes.append("flat vector scan (no index below 10,000 rows)")

    def recall_vector(self, q, k):
        r = self.tbl.search(q, vector_column_name="vector").metric("cosine").limit(k).select(["id"]).to_arrow()
        return r["id"].to_pylist()

    def recall_text(self, text, q, k):
        r = (self.tbl.search(query_type="hybrid", vector_column_name="vector").vector(q).text(text)
             .metric("cosine").rerank(self.reranker).limit(k).select(["id"]).to_arrow())
        return r["id"].to_pylist()

    def fetch_payload(self, atom_id):
        r = self.tbl.search().where(f"id = {int(atom_id)}").select(["payload"]).limit(1).to_arrow()
        return json.loads(r["payload"][0].as_py())

    def close(self):
        pass
