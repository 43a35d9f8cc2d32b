"""Memory writes side by side: `remember` (a commit each) and `remember_batch`
(1,000 atoms per call), our plaintext and encrypted regions against SQLite
(WAL, synchronous=FULL) + FTS5 + hnswlib, chromadb, lancedb and mem0ai
(local Qdrant, infer=False, the lookup embedder), all offline.

    python bench/memory/remember.py [--single 10000] [--batch 100000]
        [--mem0-atoms 2000] [--systems ours,sqlite,chromadb,lancedb,mem0]
        [--dir DIR]

Given seeded dim-384 unit vectors and ~30-word texts. Each system runs in a
child process (peak RSS from wait4). A third child per system runs under
strace and counts sync calls (fsync, fdatasync, msync, sync_file_range,
syncfs) for 100 single writes and one batch of 1,000. Bytes per atom: every
file the system left in its directory after the batch load (ours: the
database file and its key stores). Ratios are peer time / ours plaintext
time: above 1, we are ahead. mem0 stores each message with two synced
SQLite commits (~50 ms here), so it runs on --mem0-atoms atoms for both
forms; single writes are bound by the disk's flush on every system, so the
single figures stand apart from the batch ones.
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from corpus import percentile, plain_corpus  # noqa: E402
from harness import Scratch, fmt_ratio, mib, run_child  # noqa: E402

SYSTEMS = [("ours", "plain", "dadidazod plaintext"), ("ours", "encrypted", "dadidazod encrypted"),
           ("sqlite", "-", "SQLite FULL+FTS5+hnswlib"), ("chromadb", "-", "chromadb"),
           ("lancedb", "-", "lancedb"), ("mem0", "-", "mem0ai (Qdrant local)")]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--single", type=int, default=10000)
    ap.add_argument("--batch", type=int, default=100000)
    ap.add_argument("--mem0-atoms", type=int, default=2000)
    ap.add_argument("--systems", default="ours,sqlite,chromadb,lancedb,mem0")
    ap.add_argument("--dir", default=None)
    args = ap.parse_args()
    wanted = set(args.systems.split(","))
    scratch = Scratch(args.dir)
    try:
        n = max(args.batch, args.single + 1200)
        texts, vectors = plain_corpus(n, seed=37, words=30)
        corpus = scratch.save_corpus("plain", texts, vectors)
        print(f"memory writes: dim {vectors.shape[1]}, ~30-word texts, {args.single} single writes, "
              f"{args.batch} atoms by 1,000 (mem0: {args.mem0_atoms} each)", flush=True)
        rows = {}
        for system, variant, label in SYSTEMS:
            if system not in wanted:
                continue
            single_n = min(args.single, args.mem0_atoms) if system == "mem0" else args.single
            batch_n = min(args.batch, args.mem0_atoms) if system == "mem0" else args.batch
            single = run_child(scratch, system, variant, {"corpus": corpus, "load": {"n": single_n, "batch": 1}})
            batch = run_child(scratch, system, variant, {"corpus": corpus, "load": {"n": batch_n, "batch": 1000}})
            syncs = run_child(scratch, system, variant, {"corpus": corpus, "load": {"n": 100, "batch": 100},
                                                         "singles": 100, "sync_marks": True}, syncs=True)
            rows[label] = (single, batch, syncs, single_n, batch_n)
            report(label, *rows[label])
        summary(rows)
    finally:
        scratch.close()


def rate(res, n):
    return n / res["load_s"] if "load_s" in res else None


def report(label, single, batch, syncs, single_n, batch_n):
    for name, res, n in (("single", single, single_n), ("batch 1000", batch, batch_n)):
        if "error" in res:
            print(f"{label:28s} {name:11s} FAILED: {res['error']}", flush=True)
            continue
        lat = res["load_us"]
        extra = ""
        if name.startswith("batch"):
            extra = f"  {res['disk_bytes'] / n:8.0f} B/atom on disk"
        print(f"{label:28s} {name:11s} {n:7d} atoms {rate(res, n):10.0f} atoms/s  call p50 "
              f"{percentile(lat, 50):9.0f} us p99 {percentile(lat, 99):9.0f} us  peak RSS "
              f"{mib(res['peak_rss_mib'], res)}{extra}", flush=True)
    if "error" in syncs:
        print(f"{label:28s} syncs       FAILED: {syncs['error']}", flush=True)
    else:
        counted = syncs["syncs"]
        print(f"{label:28s} syncs       {counted.get('single', 0)} per 100 singles / {counted.get('batch', 0)} per "
              f"batch of 1,000: {syncs['per_single']:.2f} per single write, {syncs['per_batch']:.0f} per batch "
              f"({describe(counted)})", flush=True)


def describe(counted):
    return ", ".join(f"{k} {v}" for k, v in sorted(counted.items()) if k not in ("single", "batch")) or "none"


def summary(rows):
    base = rows.get("dadidazod plaintext")
    if not base or "error" in base[0] or "error" in base[1]:
        return
    ours_single, ours_batch = rate(base[0], base[3]), rate(base[1], base[4])
    ours_bytes = base[1]["disk_bytes"] / base[4]
    print("\nratios, peer time / ours plaintext (above 1: we are ahead); bytes per atom, ours / peer")
    smallest = None
    for label, (single, batch, _, sn, bn) in rows.items():
        if label == "dadidazod plaintext" or "error" in single or "error" in batch:
            continue
        per_atom = batch["disk_bytes"] / bn
        if not label.startswith("dadidazod"):
            smallest = per_atom if smallest is None else min(smallest, per_atom)
        print(f"  {label:28s} single {fmt_ratio(ours_single, rate(single, sn))}  batch "
              f"{fmt_ratio(ours_batch, rate(batch, bn))}  bytes/atom {ours_bytes / per_atom:5.2f}")
    enc = rows.get("dadidazod encrypted")
    if enc and "error" not in enc[1]:
        enc_rate = rate(enc[1], enc[4])
        enc_bytes = enc[1]["disk_bytes"] / enc[4]
        print(f"targets: encrypted batch / plaintext batch = {enc_rate / ours_batch:.2f} (goal >= 0.8); "
              f"bytes per atom plaintext {ours_bytes:.0f}, encrypted {enc_bytes:.0f}, smallest peer "
              f"{smallest if smallest is None else round(smallest)} (goal: at most the smallest peer)")


if __name__ == "__main__":
    main()
