"""PyPI mem0ai, fully offline: local Qdrant on disk (on_disk vectors), its
SQLite history next to it, `infer=False` (each message stored as is, no
LLM call), and its embedding model swapped for the shared lookup of the
given vectors. The LLM client is configured but never called. Keyword
scoring in mem0's search needs fastembed's BM25 model (a download), so
here its search is semantic only; spaCy models are absent too, so no
entity boosts. A batch is one `add` of 1,000 messages (mem0 stores them
one by one). Payloads go in as JSON text metadata."""

import json
import os

from lookup import LookupEmbedder

USER = "bench"


class LookupForMem0:
    """mem0's embedder interface over the shared lookup; searches look up the
    vector registered for the query, even where a stored text reads alike."""

    def __init__(self, lookup):
        self.lookup = lookup
        self.queries = {}

    def embed(self, text, memory_action=None):
        if memory_action == "search":
            return self.queries[text].tolist()
        return self.lookup.vector(text).tolist()


class Store:
    def __init__(self, path, dim, variant, texts, vectors):
        os.environ.setdefault("MEM0_TELEMETRY", "False")
        os.environ["MEM0_DIR"] = os.path.join(path, "mem0dir")
        from mem0 import Memory
        from mem0.configs.base import MemoryConfig

        config = MemoryConfig(
            vector_store={"provider": "qdrant",
                          "config": {"collection_name": "bench", "embedding_model_dims": dim,
                                     "path": os.path.join(path, "qdrant"), "on_disk": True}},
            embedder={"provider": "openai", "config": {"embedding_dims": dim, "api_key": "offline"}},
            llm={"provider": "openai", "config": {"api_key": "offline"}},
            history_db_path=os.path.join(path, "history.db"),
        )
        self.m = Memory(config)
        self.lookup = LookupEmbedder(texts, vectors)
        self.embedder = LookupForMem0(self.lookup)
        self.m.embedding_model = self.embedder
        self.notes = ["search is semantic only (no fastembed BM25 model offline)"]

    def _register(self, text, vector):
        if text not in self.lookup.table:
            self.lookup.add(text, vector)

    def remember(self, text, vector, payload=None):
        self._register(text, vector)
        meta = {"kind": "fact"}
        if payload is not None:
            meta["payload"] = json.dumps(payload)
        out = self.m.add([{"role": "user", "content": text}], user_id=USER, metadata=meta, infer=False)
        return out["results"][0]["id"]

    def remember_batch(self, texts, vectors):
        for t, v in zip(texts, vectors):
            self._register(t, v)
        out = self.m.add([{"role": "user", "content": t} for t in texts], user_id=USER,
                         metadata={"kind": "fact"}, infer=False)
        return [r["id"] for r in out["results"]]

    def finish_load(self):
        pass

    def recall_vector(self, q, k):
        # mem0 searches by text only: a key text is registered with the
        # query's vector, so the lookup hands back exactly that vector.
        key = "q:" + q.tobytes().hex()[:32]
        self.embedder.queries[key] = q
        out = self.m.search(key, top_k=k, filters={"user_id": USER}, threshold=0.0)
        return [r["id"] for r in out["results"]]

    def recall_text(self, text, q, k):
        self.embedder.queries[text] = q
        out = self.m.search(text, top_k=k, filters={"user_id": USER}, threshold=0.0)
        return [r["id"] for r in out["results"]]

    def fetch_payload(self, atom_id):
        got = self.m.get(atom_id)
        return json.loads(got["metadata"]["payload"])

    def close(self):
        try:
            self.m.vector_store.client.close()
        except Exception:
            pass
