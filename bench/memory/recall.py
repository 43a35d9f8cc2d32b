"""Memory recall side by side on a labelled topic corpus (50 topics, per-topic
Zipf vocabulary plus shared words, dim-384 vectors = topic centroid + noise,
graded labels), k 10.

    python bench/memory/recall.py [--atoms 10000,100000] [--queries 1000]
        [--mem0-atoms 10000] [--systems ours,sqlite,chromadb,lancedb,mem0]
        [--encrypted] [--dir DIR]

Forms: embedding-only recall (by the query vector) and text recall (the
query's words with its vector). Peers: hnswlib `knn_query` (the reference for
the vector form) and SQLite FTS5 `bm25()` + hnswlib fused by reciprocal ranks
(constant 60) in Python (the text form), chromadb, lancedb (vector search;
its hybrid vector + full-text search fused by its RRF reranker), mem0ai
(`search` over local Qdrant; its add is slow: --mem0-atoms only). Every
system loads through its batch write, in its own child process (peak RSS).
Figures: p50/p99 per query, the text form's extra time over the vector form
(the keyword scoring and fusion: "BM25 share"), nDCG@10 against the labels,
recall@10 of the vector form against NumPy brute force. Ratios: peer / ours
time, above 1 we are ahead; for text recall against FTS5 + hnswlib, ours /
peer (goal at most 2).
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from corpus import TopicCorpus, exact_top_k, percentile, recall_at_k  # noqa: E402
from harness import Scratch, fmt_ratio, mib, run_child  # noqa: E402

SYSTEMS = [("ours", "plain", "dadidazod"), ("ours", "encrypted", "dadidazod encrypted"),
           ("sqlite", "-", "hnswlib / FTS5+hnswlib RRF"), ("chromadb", "-", "chromadb"),
           ("lancedb", "-", "lancedb"), ("mem0", "-", "mem0ai (Qdrant local)")]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--atoms", default="10000,100000")
    ap.add_argument("--queries", type=int, default=1000)
    ap.add_argument("--mem0-atoms", type=int, default=10000)
    ap.add_argument("--systems", default="ours,sqlite,chromadb,lancedb,mem0")
    ap.add_argument("--encrypted", action="store_true", help="also our encrypted region")
    ap.add_argument("--dir", default=None)
    args = ap.parse_args()
    wanted = set(args.systems.split(","))
    scratch = Scratch(args.dir)
    try:
        for n in (int(x) for x in args.atoms.split(",")):
            run_size(scratch, n, args, wanted)
    finally:
        scratch.close()


def run_size(scratch, n, args, wanted):
    c = TopicCorpus(n, args.queries)
    corpus = scratch.save_corpus(f"topics-{n}", c.texts, c.vectors, query_vectors=c.query_vectors,
                                 query_texts=c.query_texts)
    truth = exact_top_k(c.vectors, c.query_vectors)
    print(f"\nrecall: {n} atoms, dim {c.vectors.shape[1]}, {args.queries} queries, k 10", flush=True)
    results = {}
    for system, variant, label in SYSTEMS:
        if system not in wanted or (variant == "encrypted" and not args.encrypted):
            continue
        if system == "mem0" and n > args.mem0_atoms:
            print(f"{label:28s} skipped at {n} atoms (--mem0-atoms {args.mem0_atoms})", flush=True)
            continue
        res = run_child(scratch, system, variant, {"corpus": corpus, "load": {"n": n, "batch": 1000},
                                                   "queries": {"n": args.queries, "text": True, "k": 10}})
        if "error" in res:
            print(f"{label:28s} FAILED: {res['error']}", flush=True)
            continue
        results[label] = res
        print(f"{label:28s} load {res['load_s']:.1f} s + {res['finish_load_s']:.1f} s, first query "
              f"{res['first_query_s'] * 1e3:.1f} ms, peak RSS {mib(res['peak_rss_mib'], res)}"
              + (f"  [{'; '.join(res['notes'])}]" if res["notes"] else ""), flush=True)
        for form in ("vector", "text"):
            if f"{form}_us" not in res:
                continue
            lat, ranked = res[f"{form}_us"], res[f"{form}_ranked"]
            ndcg = sum(c.ndcg_at_10(q, r) for q, r in enumerate(ranked)) / len(ranked)
            extra = f"  recall@10 {recall_at_k(ranked, truth):.3f}" if form == "vector" else ""
            print(f"{'':28s} {form:6s} p50 {percentile(lat, 50):9.0f} us  p99 {percentile(lat, 99):9.0f} us  "
                  f"nDCG@10 {ndcg:.4f}{extra}", flush=True)
            res[f"{form}_ndcg"] = ndcg
        if "text_us" in res:
            share = percentile(res["text_us"], 50) - percentile(res["vector_us"], 50)
            print(f"{'':28s} BM25 share (text p50 - vector p50) {share:9.0f} us", flush=True)
    summary(results)


def summary(results):
    ours = results.get("dadidazod")
    if not ours:
        return
    print("ratios, peer time / ours (above 1: we are ahead)")
    for label, res in results.items():
        if label == "dadidazod":
            continue
        cells = []
        for form in ("vector", "text"):
            if f"{form}_us" in res:
                cells.append(f"{form} p50 {fmt_ratio(percentile(res[f'{form}_us'], 50), percentile(ours[f'{form}_us'], 50))}"
                             f" p99 {fmt_ratio(percentile(res[f'{form}_us'], 99), percentile(ours[f'{form}_us'], 99))}")
        print(f"  {label:28s} " + "  ".join(cells))
    peer = results.get("hnswlib / FTS5+hnswlib RRF")
    if peer:
        r = percentile(ours["text_us"], 50) / percentile(peer["text_us"], 50)
        print(f"text recall, ours / FTS5+hnswlib p50: {r:.2f} (goal at most 2)")
    best = max((res.get("text_ndcg", 0), res.get("vector_ndcg", 0), label) for label, res in results.items()
               if not label.startswith("dadidazod"))
    print(f"nDCG@10: ours text {ours.get('text_ndcg', 0):.4f}, vector {ours.get('vector_ndcg', 0):.4f}; "
          f"best peer {max(best[0], best[1]):.4f} ({best[2]}; goal at least the best peer)", flush=True)


if __name__ == "__main__":
    main()
