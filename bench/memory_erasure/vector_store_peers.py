"""Deletes by id in LanceDB and Chroma, the vector stores beside the forget
benchmark (memory_erasure_bench runs this script): the same atom count,
dimension 384, and calls of 1, 100 and 10,000 ids in the same plan. Neither
erases anything cryptographically; their figures are reported, not targets.

Each store runs in a child process of its own; every line printed is
"store per_call atoms_per_second" or "store rss peak_kib".

    python vector_store_peers.py [--atoms 10000] [--dir DIR]
"""

import argparse
import multiprocessing
import resource
import shutil
import sys
import tempfile
import time

import numpy as np

DIM = 384
PER_CALL = (1, 100, 10000)


def calls_of(per_call, atoms):
    if per_call == 1:
        return 20
    if per_call == 100:
        return 5
    return 1 if atoms >= 20000 else 0


def vectors(atoms):
    return np.random.default_rng(7).standard_normal((atoms, DIM), dtype=np.float32)


def texts(atoms):
    return [f"atom number {i} with a sentence of ordinary length for its text" for i in range(atoms)]


def timed_deletes(atoms, delete):
    """Rates per call size, the ids of each size following the smaller ones'."""
    rates = []
    next_id = 0
    for per_call in PER_CALL:
        calls = calls_of(per_call, atoms)
        if calls == 0 or next_id + calls * per_call > atoms:
            rates.append(0.0)
            continue
        start = time.perf_counter()
        for _ in range(calls):
            delete(list(range(next_id, next_id + per_call)))
            next_id += per_call
        rates.append(calls * per_call / (time.perf_counter() - start))
    return rates


def run_lancedb(atoms, root, out):
    import lancedb
    import pyarrow as pa

    db = lancedb.connect(root)
    vec = vectors(atoms)
    table = db.create_table(
        "atoms",
        pa.table(
            {
                "id": pa.array(range(atoms), pa.int64()),
                "kind": ["fact"] * atoms,
                "text": texts(atoms),
                "vector": pa.FixedSizeListArray.from_arrays(pa.array(vec.reshape(-1)), DIM),
            }
        ),
    )

    def delete(ids):
        table.delete("id IN (" + ",".join(map(str, ids)) + ")")

    out.put(("lancedb", timed_deletes(atoms, delete), resource.getrusage(resource.RUSAGE_SELF).ru_maxrss))


def run_chroma(atoms, root, out):
    import chromadb

    client = chromadb.PersistentClient(path=root)
    collection = client.create_collection("atoms", embedding_function=None)
    vec = vectors(atoms)
    words = texts(atoms)
    batch = client.get_max_batch_size()
    for at in range(0, atoms, batch):
        end = min(atoms, at + batch)
        collection.add(
            ids=[str(i) for i in range(at, end)],
            embeddings=vec[at:end],
            documents=words[at:end],
            metadatas=[{"kind": "fact"}] * (end - at),
        )

    def delete(ids):
        collection.delete(ids=[str(i) for i in ids])

    out.put(("chromadb", timed_deletes(atoms, delete), resource.getrusage(resource.RUSAGE_SELF).ru_maxrss))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--atoms", type=int, default=10000)
    parser.add_argument("--dir", default=None)
    args = parser.parse_args()
    base = args.dir or tempfile.mkdtemp(prefix="dz-erasure-peers-")
    ctx = multiprocessing.get_context("spawn")
    try:
        for name, body in (("lancedb", run_lancedb), ("chromadb", run_chroma)):
            out = ctx.Queue()
            child = ctx.Process(target=body, args=(args.atoms, f"{base}/{name}", out))
            child.start()
            child.join()  # the result is a few numbers: the queue never fills
            if child.exitcode != 0 or out.empty():
                print(f"{name} failed (exit {child.exitcode})", file=sys.stderr)
                continue
            _, rates, rss = out.get()
            for per_call, rate in zip(PER_CALL, rates):
                print(f"{name} {per_call} {rate:.1f}")
            print(f"{name} rss {rss}")
            sys.stdout.flush()
    finally:
        if args.dir is None:
            shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
