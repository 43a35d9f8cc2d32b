"""PyPI chromadb, PersistentClient on disk (HNSW, cosine), embeddings given
by the caller. Payloads go in as JSON text metadata. Local chromadb has no
keyword ranking, so its text recall is the query's vector search (the form
an application without hybrid search would use)."""

import json

import chromadb
from chromadb.config import Settings


class Store:
    def __init__(self, path, dim, variant, texts, vectors):
        self.client = chromadb.PersistentClient(path=path, settings=Settings(anonymized_telemetry=False))
        self.col = self.client.create_collection("bench", embedding_function=None,
                                                 configuration={"hnsw": {"space": "cosine"}})
        self.next_id = 1
        self.notes = ["text recall = vector search (no keyword ranking in local chromadb)"]

    def _ids(self, n):
        ids = [str(i) for i in range(self.next_id, self.next_id + n)]
        self.next_id += n
        return ids

    def remember(self, text, vector, payload=None):
        (sid,) = self._ids(1)
        self.col.add(ids=[sid], embeddings=[vector], documents=[text],
                     metadatas=[{"kind": "fact", "payload": json.dumps(payload)}] if payload is not None
                     else [{"kind": "fact"}])
        return sid

    def remember_batch(self, texts, vectors):
        ids = self._ids(len(texts))
        self.col.add(ids=ids, embeddings=vectors, documents=list(texts), metadatas=[{"kind": "fact"}] * len(texts))
        return ids

    def finish_load(self):
        pass

    def recall_vector(self, q, k):
        return self.col.query(query_embeddings=[q], n_results=k, include=[])["ids"][0]

    def recall_text(self, text, q, k):
        return self.col.query(query_embeddings=[q], n_results=k, include=["documents"])["ids"][0]

    def fetch_payload(self, atom_id):
        return json.loads(self.col.get(ids=[atom_id], include=["metadatas"])["metadatas"][0]["payload"])

    def close(self):
        pass
