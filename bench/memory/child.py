"""One system in its own process: loads, writes, queries as the job says and
prints "RESULT {json}" as its last line.

Job keys (each optional, run in this order):
  corpus        path prefix of the .npy vectors and .json texts
  load          {"n": N, "batch": B}: the first N atoms, B per remember_batch
                (B = 1: one remember, so one commit, each)
  singles       M further atoms, one remember each (per-call latencies)
  sync_marks    wrap the singles and one extra batch of 1,000 in markers that
                the parent's strace log shows
  queries       {"n": Q, "text": bool, "k": 10}: by the corpus's query vectors
                (and texts), ranked corpus indices returned
  payload       [{"n": R, "size": S}, ...]: R round trips each: remember one
                atom with a payload of about S bytes, read it back by id,
                compare
  embedder_forms  the driver's own comparison of embedder output forms
"""

import importlib
import json
import os
import resource
import sys
import time

import numpy as np

from corpus import payload_of
from harness import sync_mark

now = time.perf_counter


def main():
    job = json.loads(sys.argv[1])
    vectors = np.load(job["corpus"] + ".npy") if "corpus" in job else None
    meta = {}
    if "corpus" in job:
        with open(job["corpus"] + ".json") as f:
            meta = json.load(f)
    texts = meta.get("texts", [])
    # The corpus itself is in every child's peak: reported apart.
    corpus_rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    driver = importlib.import_module(job["driver"])
    t0 = now()
    store = driver.Store(job["dir"], vectors.shape[1], job["variant"], texts, vectors)
    res = {"open_s": now() - t0, "corpus_rss_mib": corpus_rss, "notes": list(getattr(store, "notes", []))}
    ids = []  # store id of each corpus index
    pos = 0
    if "load" in job:
        n, b = job["load"]["n"], job["load"]["batch"]
        lat = []
        t0 = now()
        while pos < n:
            end = min(n, pos + b)
            s = now()
            if b == 1:
                ids.append(store.remember(texts[pos], vectors[pos]))
            else:
                ids.extend(store.remember_batch(texts[pos:end], vectors[pos:end]))
            lat.append((now() - s) * 1e6)
            pos = end
        res["load_s"] = now() - t0
        res["load_us"] = lat
        s = now()
        store.finish_load()
        res["finish_load_s"] = now() - s
    if job.get("singles"):
        lat = []
        if job.get("sync_marks"):
            sync_mark("begin-single")
        for _ in range(job["singles"]):
            s = now()
            ids.append(store.remember(texts[pos], vectors[pos]))
            lat.append((now() - s) * 1e6)
            pos += 1
        if job.get("sync_marks"):
            sync_mark("end-single")
            sync_mark("begin-batch")
            s = now()
            ids.extend(store.remember_batch(texts[pos:pos + 1000], vectors[pos:pos + 1000]))
            res["marked_batch_us"] = (now() - s) * 1e6
            pos += 1000
            sync_mark("end-batch")
        res["singles_us"] = lat
    if "queries" in job:
        q = job["queries"]
        index_of = {sid: i for i, sid in enumerate(ids)}
        qv = np.asarray(meta["query_vectors"], dtype=np.float32)[:q["n"]]
        qt = meta.get("query_texts", [])
        k = q.get("k", 10)
        s = now()
        store.recall_vector(qv[0], k)
        res["first_query_s"] = now() - s
        forms = [("vector", lambda i: store.recall_vector(qv[i], k))]
        if q.get("text") and hasattr(store, "recall_text"):
            forms.append(("text", lambda i: store.recall_text(qt[i], qv[i], k)))
        for name, fn in forms:
            lat, ranked = [], []
            for i in range(len(qv)):
                s = now()
                hits = fn(i)
                lat.append((now() - s) * 1e6)
                ranked.append([index_of.get(h, -1) for h in hits])
            res[f"{name}_us"] = lat
            res[f"{name}_ranked"] = ranked
    for p in job.get("payload", []):
        w_lat, r_lat = [], []
        for r in range(p["n"]):
            payload = payload_of(r, p["size"])
            i = pos % len(texts)
            s = now()
            sid = store.remember(texts[i], vectors[i], payload)
            m = now()
            back = store.fetch_payload(sid)
            e = now()
            if back != payload:
                raise SystemExit(f"payload round trip changed the payload: {str(back)[:200]}")
            w_lat.append((m - s) * 1e6)
            r_lat.append((e - m) * 1e6)
            pos += 1
        res[f"payload{p['size']}_write_us"] = w_lat
        res[f"payload{p['size']}_read_us"] = r_lat
    if "embedder_forms" in job:
        res["embedder_forms"] = store.embedder_forms(texts, vectors, **job["embedder_forms"])
    store.close()
    res["notes"] = list(getattr(store, "notes", []))
    res["self_peak_rss_mib"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    sys.stdout.flush()
    print("RESULT " + json.dumps(res))


if __name__ == "__main__":
    main()
