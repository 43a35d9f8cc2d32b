"""The Python `Memory` against chromadb, lancedb and mem0ai on disk.

    python bench/python/memory_bench.py [--atoms 10000,100000] [--singles 1000]
        [--queries 1000] [--round-trips 200] [--mem0-atoms 10000]
        [--systems ours,chromadb,lancedb,mem0] [--semantic] [--recall-bench PATH]
        [--dir DIR]

Seeded dim-384 unit vectors and 100-byte texts; ours stores atoms with their
precomputed `embedding` (plaintext region; the encrypted one beside it),
peers get the same vectors (mem0ai: local Qdrant, infer=False, its embedder
swapped for the lookup of the given vectors; it runs at --mem0-atoms only,
its adds cost two synced SQLite commits each). Each system and size runs in
one child process (peak RSS from wait4), in this order:
  (a) load by remember_batch of 1,000, then --singles single remembers onto
      the loaded store (a commit each);
  (b) recall k=10 by query vector, recall@10 against NumPy brute force
      (ours with the default fusion weights, whose recency and importance
      terms reorder near ties; --semantic adds a run with weights 1,0,0,0);
  (c) payload round trips of 1 KB and 10 KB: remember one atom with the
      payload, read it back by id (peers keep it as JSON text);
then, ours only:
  (d) binding overhead: Python recall on the topic corpus of 10,000 atoms
      against the C++ engine's recall in `recall_bench --only ours` (built
      with -DDADIDAZOD_BENCH=ON; --recall-bench names it), embedding-only
      p50 of the same kind of corpus;
  (e) remember_batch of 1,000 text-only atoms through a Python embedder
      handing back an (n, 384) float32 NumPy array against lists of lists,
      each less the floor of the same atoms through the C++ mock embedder
      (no Python call); a database without commit flushes.
Ops/s, p50, p99; ratios peer time / ours time (above 1: we are ahead).
"""

import argparse
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "memory"))

from corpus import TopicCorpus, exact_top_k, percentile, plain_corpus, recall_at_k  # noqa: E402
from harness import Scratch, fmt_ratio, mib, run_child  # noqa: E402

SYSTEMS = [("ours", "plain", "dadidazod"), ("ours", "encrypted", "dadidazod encrypted"),
           ("ours", "plain-semantic", "dadidazod weights 1,0,0,0"),
           ("chromadb", "-", "chromadb"), ("lancedb", "-", "lancedb"), ("mem0", "-", "mem0ai (Qdrant local)")]
CELLS = [("remember x1000", "load_us", 1000), ("remember single", "singles_us", 1), ("recall k=10", "vector_us", 1),
         ("payload 1 KB put", "payload1000_write_us", 1), ("payload 1 KB get", "payload1000_read_us", 1),
         ("payload 10 KB put", "payload10000_write_us", 1), ("payload 10 KB get", "payload10000_read_us", 1)]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--atoms", default="10000,100000")
    ap.add_argument("--singles", type=int, default=1000)
    ap.add_argument("--queries", type=int, default=1000)
    ap.add_argument("--round-trips", type=int, default=200)
    ap.add_argument("--mem0-atoms", type=int, default=10000)
    ap.add_argument("--systems", default="ours,chromadb,lancedb,mem0")
    ap.add_argument("--recall-bench", default=os.path.join(HERE, "..", "..", "build", "bench", "bench", "memory",
                                                           "recall_bench"))
    ap.add_argument("--semantic", action="store_true",
                    help="also ours with fusion weights (1, 0, 0, 0): recall@10 of the vector ranking alone")
    ap.add_argument("--dir", default=None)
    args = ap.parse_args()
    wanted = set(args.systems.split(","))
    scratch = Scratch(args.dir)
    try:
        for n in (int(x) for x in args.atoms.split(",")):
            run_size(scratch, n, args, wanted)
        if "ours" in wanted:
            binding_overhead(scratch, args)
            embedder_forms(scratch)
    finally:
        scratch.close()


def run_size(scratch, n, args, wanted):
    extra = args.singles + 2 * args.round_trips
    texts, vectors = plain_corpus(n + extra, seed=41, size=100)
    queries = plain_corpus(args.queries, seed=4141, size=100)[1]
    corpus = scratch.save_corpus(f"plain-{n}", texts, vectors, query_vectors=queries)
    truth = exact_top_k(vectors[:n], queries)
    print(f"\nmemory: {n} atoms, dim {vectors.shape[1]}, 100-byte texts; {args.singles} single writes, "
          f"{args.queries} queries, {args.round_trips} payload round trips per size", flush=True)
    results = {}
    for system, variant, label in SYSTEMS:
        if system not in wanted or (variant == "plain-semantic" and not args.semantic):
            continue
        if system == "mem0" and n > args.mem0_atoms:
            print(f"{label:24s} skipped at {n} atoms (--mem0-atoms {args.mem0_atoms})", flush=True)
            continue
        res = run_child(scratch, system, variant, {
            "corpus": corpus, "load": {"n": n, "batch": 1000}, "singles": args.singles,
            "queries": {"n": args.queries, "k": 10},
            "payload": [{"n": args.round_trips, "size": 1000}, {"n": args.round_trips, "size": 10000}]})
        if "error" in res:
            print(f"{label:24s} FAILED: {res['error']}", flush=True)
            continue
        results[label] = res
        print(f"{label:24s} peak RSS {mib(res['peak_rss_mib'], res)}, {res['disk_bytes'] / 2**20:.0f} MiB on disk, "
              f"first query {res['first_query_s'] * 1e3:.1f} ms, recall@10 "
              f"{recall_at_k(res['vector_ranked'], truth):.3f}"
              + (f"  [{'; '.join(res['notes'])}]" if res["notes"] else ""), flush=True)
        for name, key, per_call in CELLS:
            lat = res[key]
            ops = per_call * len(lat) / (sum(lat) / 1e6)
            print(f"{'':24s} {name:18s} {ops:10.0f} ops/s  p50 {percentile(lat, 50):9.0f} us  "
                  f"p99 {percentile(lat, 99):9.0f} us", flush=True)
    ours = results.get("dadidazod")
    if not ours:
        return
    print(f"ratios at {n} atoms, peer time / ours (p50; above 1: we are ahead)")
    for label, res in results.items():
        if label == "dadidazod":
            continue
        print(f"  {label:24s} " + "  ".join(
            f"{name.split(' ')[0]}{'' if ' ' not in name else ' ' + name.split(' ', 1)[1]} "
            f"{fmt_ratio(percentile(res[key], 50), percentile(ours[key], 50))}" for name, key, _ in CELLS), flush=True)


def binding_overhead(scratch, args):
    n, q = 10000, args.queries
    c = TopicCorpus(n, q)
    corpus = scratch.save_corpus("topics-binding", c.texts, c.vectors, query_vectors=c.query_vectors,
                                 query_texts=c.query_texts)
    res = run_child(scratch, "ours", "plain", {"corpus": corpus, "load": {"n": n, "batch": 1000},
                                               "queries": {"n": q, "k": 10}})
    if "error" in res:
        print(f"\n(d) binding overhead: Python side FAILED: {res['error']}")
        return
    py50, py99 = percentile(res["vector_us"], 50), percentile(res["vector_us"], 99)
    print(f"\n(d) binding overhead, recall k=10 by vector at {n} topic atoms: Python p50 {py50:.0f} us p99 {py99:.0f} us",
          flush=True)
    if not os.path.exists(args.recall_bench):
        print(f"    C++ side skipped: {args.recall_bench} not built (-DDADIDAZOD_BENCH=ON, target recall_bench)")
        return
    out = subprocess.run([args.recall_bench, "--atoms", str(n), "--queries", str(q), "--only", "ours"],
                         capture_output=True, text=True, check=False).stdout
    m = re.search(r"dadidazod recall\s+embedding only\s+wall p50\s+([\d.]+) us p99\s+([\d.]+) us", out)
    if not m:
        print("    C++ side: no embedding-only line in recall_bench's output:\n" + out)
        return
    c50, c99 = float(m.group(1)), float(m.group(2))
    print(f"    C++ recall p50 {c50:.0f} us p99 {c99:.0f} us; Python / C++ p50 {py50 / c50:.3f} "
          f"(goal at most 1.15), p99 {py99 / c99:.3f}", flush=True)


def embedder_forms(scratch):
    texts, vectors = plain_corpus(15000, seed=4242, size=100)
    corpus = scratch.save_corpus("forms", texts, vectors)
    res = run_child(scratch, "ours", "plain", {"corpus": corpus, "embedder_forms": {"batches": 15, "size": 1000}})
    if "error" in res:
        print(f"\n(e) embedder forms FAILED: {res['error']}")
        return
    f = res["embedder_forms"]
    np_cost, list_cost = f["numpy"] - f["floor"], f["lists"] - f["floor"]
    print(f"\n(e) remember_batch of 1,000 text-only atoms, median of 15: NumPy embedder {f['numpy']:.0f} us, lists "
          f"{f['lists']:.0f} us, C++ mock embedder {f['floor']:.0f} us; lists cost {f['lists'] - f['numpy']:.0f} us "
          f"more per 1,000 vectors (end to end lists / NumPy {f['lists'] / f['numpy']:.2f}x)", flush=True)
    if np_cost > 0 and list_cost > 0:
        print(f"    over the mock floor: NumPy {np_cost:.0f} us, lists {list_cost:.0f} us, lists / NumPy "
              f"{list_cost / np_cost:.1f}x (goal at least 5x)")
    else:
        print("    the NumPy path costs no more than the C++ mock embedder's own work: its share is below what a "
              "write resolves (goal: at least 5x)")


if __name__ == "__main__":
    main()
