"""Seeded data shared by the memory benchmarks and their child processes.

Two corpora: plain atoms (unit random vectors, texts of a given length over a
fixed vocabulary) for write and payload figures, and a labelled topic corpus
(50 topics, per-topic Zipf vocabulary plus shared words, vectors = topic
centroid + noise) whose graded labels give nDCG@10. The topic corpus is built
the same way as the C++ recall benchmark's, so the two read alike.
"""

import math

import numpy as np

DIM = 384
TOPICS = 50
TOPIC_WORDS = 40
SHARED_WORDS = 30
K = 10

WORDS = ("memory agent region atom recall vector keyword signal planner context budget river stone cloud garden "
         "window orbit silver harbor meadow lantern quartz ember falcon canyon tool result user prefers answer "
         "project meeting deadline invoice travel paris berlin coffee morning evening report draft review").split()


def unit_rows(rng, n, dim=DIM):
    v = rng.standard_normal((n, dim), dtype=np.float32)
    v /= np.linalg.norm(v, axis=1, keepdims=True)
    return v


def plain_texts(rng, n, words=None, size=None):
    """`words` words each, or texts cut to `size` characters."""
    out = []
    picks = rng.integers(0, len(WORDS), size=(n, words or 40))
    for i in range(n):
        text = f"a{i} " + " ".join(WORDS[j] for j in picks[i])
        if size is not None:
            text = text[:size].rstrip()
        else:
            text = " ".join(text.split()[:words])
        out.append(text)
    return out


def plain_corpus(n, seed, words=None, size=None):
    rng = np.random.default_rng(seed)
    return plain_texts(rng, n, words=words, size=size), unit_rows(rng, n)


def payload_of(i, size):
    """A JSON object whose text form is about `size` bytes."""
    filler = "x" * max(0, size - 60)
    return {"n": i, "tag": f"t{i % 97}", "body": filler}


def topic_word(t, j):
    return f"t{t}w{j}"


class TopicCorpus:
    def __init__(self, atoms, queries, seed=2026):
        rng = np.random.default_rng(seed)
        centroids = unit_rows(rng, TOPICS)
        zipf = 1.0 / np.arange(1, TOPIC_WORDS + 1)
        zipf /= zipf.sum()

        def near(topics):
            v = centroids[topics] + np.float32(1.2 / math.sqrt(DIM)) * rng.standard_normal(
                (len(topics), DIM), dtype=np.float32)
            return (v / np.linalg.norm(v, axis=1, keepdims=True)).astype(np.float32)

        self.topic = rng.integers(0, TOPICS, size=atoms)
        self.vectors = near(self.topic)
        self.texts = []
        for t in self.topic:
            n = int(rng.integers(8, 16))
            shared = rng.random(n) < 0.25
            words = rng.choice(TOPIC_WORDS, size=n, p=zipf)
            sw = rng.integers(0, SHARED_WORDS, size=n)
            self.texts.append(" ".join(f"s{sw[w]}" if shared[w] else topic_word(t, words[w]) for w in range(n)))
        self.query_topic = rng.integers(0, TOPICS, size=queries)
        self.query_vectors = near(self.query_topic)
        qw = rng.choice(TOPIC_WORDS, size=(queries, 3), p=zipf)
        self.query_texts = [" ".join(topic_word(t, j) for j in row) for t, row in zip(self.query_topic, qw)]
        self._word_sets = None
        self._ideal = {}

    def grade(self, q, idx):
        """1 for the query's topic, 2 when the atom also holds a query word."""
        if self.topic[idx] != self.query_topic[q]:
            return 0
        if self._word_sets is None:
            self._word_sets = [set(t.split()) for t in self.texts]
        return 2 if self._word_sets[idx] & set(self.query_texts[q].split()) else 1

    def ndcg_at_10(self, q, ranked):
        dcg = sum((2.0 ** self.grade(q, idx) - 1) / math.log2(i + 2) for i, idx in enumerate(ranked[:K]))
        if q not in self._ideal:
            same = np.nonzero(self.topic == self.query_topic[q])[0]
            grades = sorted((self.grade(q, int(i)) for i in same), reverse=True)[:K]
            self._ideal[q] = sum((2.0 ** g - 1) / math.log2(i + 2) for i, g in enumerate(grades))
        ideal = self._ideal[q]
        return dcg / ideal if ideal > 0 else 0.0


def exact_top_k(vectors, queries, k=K):
    """Brute-force cosine top-k of unit rows (the recall@k reference)."""
    out = []
    for start in range(0, len(queries), 256):
        sims = queries[start:start + 256] @ vectors.T
        part = np.argpartition(-sims, k, axis=1)[:, :k]
        for row, cand in zip(sims, part):
            out.append(cand[np.argsort(-row[cand], kind="stable")].tolist())
    return out


def recall_at_k(found, truth):
    return sum(len(set(f[:K]) & set(t)) for f, t in zip(found, truth)) / (K * len(truth))


def percentile(values, pct):
    s = sorted(values)
    return s[min(len(s) - 1, len(s) * pct // 100)] if s else float("nan")
