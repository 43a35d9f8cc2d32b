"""The one embedder every system gets: a lookup of the corpus's given vectors
by text (queries included when a driver registers them), so only the stores
differ. Unknown texts are an error, never a silent zero vector."""

import numpy as np


class LookupEmbedder:
    metric = "cosine"
    model_id = "bench-lookup-v1"

    def __init__(self, texts, vectors):
        self.dim = int(vectors.shape[1])
        self.table = {t: i for i, t in enumerate(texts)}
        self.vectors = vectors
        self.extra = {}

    def add(self, text, vector):
        self.extra[text] = np.asarray(vector, dtype=np.float32)

    def vector(self, text):
        i = self.table.get(text)
        if i is not None:
            return self.vectors[i]
        return self.extra[text]

    # dadidazod's embedder protocol: an (n, dim) float32 array.
    def embed_with_cancel(self, texts, cancel_token):
        return np.stack([self.vector(t) for t in texts]) if texts else np.zeros((0, self.dim), np.float32)
