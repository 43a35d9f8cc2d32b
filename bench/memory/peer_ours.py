"""dadidazod's memory engine: one region, plaintext ("plain") or sealed
("encrypted"), in an encrypted database file with every commit synced
(sync mode full, the default). Atoms carry their precomputed vectors; the
region's embedder is the same text -> vector lookup the peers use, so it is
never what differs. Variant "plain-semantic" recalls with fusion weights
(1, 0, 0, 0): the ranking by vector alone, without the default recency and
importance terms."""

import os

import dadidazod as dz

from lookup import LookupEmbedder

REGION = "bench"


class Store:
    def __init__(self, path, dim, variant, texts, vectors):
        self.path = path
        self.db = dz.connect(os.path.join(path, "memory.db"), key="bench passphrase", region_keys=True,
                             options=dz.DatabaseOptions(argon2_profile="iot"))
        self.m = self.db.memory()
        embedder = LookupEmbedder(texts, vectors)
        self.options = dz.RecallOptions(weights=(1.0, 0.0, 0.0, 0.0)) if variant == "plain-semantic" else None
        if variant == "encrypted":
            self.m.create_encrypted_region(REGION, embedder)
        else:
            self.m.create_region(REGION, embedder)
        self.notes = []

    def remember(self, text, vector, payload=None):
        atom = {"kind": "fact", "text": text, "embedding": vector}
        if payload is not None:
            atom["payload"] = payload
        return self.m.remember(REGION, atom)

    def remember_batch(self, texts, vectors):
        return self.m.remember_batch(REGION, [{"kind": "fact", "text": t, "embedding": v}
                                              for t, v in zip(texts, vectors)])

    def finish_load(self):
        pass

    def recall_vector(self, q, k):
        return [h.id for h in self.m.recall(REGION, embedding=q, k=k, options=self.options)]

    def recall_text(self, text, q, k):
        return [h.id for h in self.m.recall(REGION, text=text, embedding=q, k=k, options=self.options)]

    def fetch_payload(self, atom_id):
        return self.m.fetch_one(REGION, atom_id).payload

    def close(self):
        self.db.close()

    def embedder_forms(self, texts, vectors, batches=9, size=1000):
        """remember_batch of text-only atoms through a Python embedder that
        hands back (n, dim) float32 NumPy arrays or lists of lists (both
        prepared ahead, so only the binding's reading of them differs), and
        the floor: the same atoms through the C++ mock embedder, which calls
        no Python. A database of its
        own without commit flushes, so the disk does not drown the
        difference. Medians in us."""
        import statistics
        import time

        class Prepared:
            metric = "cosine"

            def __init__(self, model_id, table):
                self.dim, self.model_id, self.table = vectors.shape[1], model_id, table

            def embed_with_cancel(self, batch, cancel_token):
                return self.table[batch[0]]

        starts = list(range(0, batches * size, size))
        arrays = {texts[s]: vectors[s:s + size] for s in starts}
        lists = {texts[s]: vectors[s:s + size].tolist() for s in starts}
        db = dz.connect(os.path.join(self.path, "forms.db"), key="bench passphrase",
                        options=dz.DatabaseOptions(argon2_profile="iot", sync_mode="off"))
        m = db.memory()
        calls = {"n": 0}

        class Counted(Prepared):
            def embed_with_cancel(self, batch, cancel_token):
                calls["n"] += 1
                return self.table[batch[0]]

        m.create_region("forms_np", Counted("bench-np", arrays))
        m.create_region("forms_list", Counted("bench-list", lists))
        m.create_region("forms_floor", dz.MockEmbedder(int(vectors.shape[1])))
        # Round robin over the three regions, so the database's growth and
        # the machine's load reach each form alike.
        lat = {"numpy": [], "lists": [], "floor": []}
        for s in starts:
            atoms = [{"kind": "fact", "text": texts[i]} for i in range(s, s + size)]
            for name, region in (("numpy", "forms_np"), ("lists", "forms_list"), ("floor", "forms_floor")):
                t0 = time.perf_counter()
                m.remember_batch(region, atoms)
                lat[name].append((time.perf_counter() - t0) * 1e6)
        out = {name: statistics.median(v) for name, v in lat.items()}
        db.close()
        if calls["n"] != 2 * len(starts):
            raise RuntimeError(f"the embedder ran {calls['n']} times for {2 * len(starts)} batches")
        return out
