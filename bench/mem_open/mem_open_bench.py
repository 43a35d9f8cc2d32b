"""Opening a memory store that already holds atoms, ours against vector-store peers.

One run, one child process per case (peak RSS is the child's VmHWM). Stores
hold 0, 10k and 100k atoms of the same seeded d384 vectors (cosine) and
~30-word texts, written once before any timing. Each case opens its store
again and again:

- ours, plaintext and sealed regions (a database with a key and region keys):
  `Database.memory()` on an open handle (the engine open with its schema
  check and start-up repairs; median of --runs); file open + engine, and file
  open + engine + attach + `count` + a k=1 recall by vector, the figure set
  against the peers; both without the KDF, which is timed apart as the
  connect of an empty database with the same options (these take the fastest
  run on both sides: load on the machine only ever adds time);
- sqlite3 + sqlite-vec: connect, load the extension, the schema script,
  count(*), a k=1 KNN on the vec0 table (run by an interpreter whose sqlite3
  loads extensions: this one or /usr/bin/python3);
- chromadb: PersistentClient + get_collection + count() + a k=1 query;
- lancedb: connect + open_table + count_rows() + a k=1 search;
  each peer the fastest of --peer-runs fresh clients.

At the sizes of --build-sizes (plaintext region): the region ANN build
(`persist_ann_index` in a fresh process, which builds the index from the
rows and writes its segment) beside an hnswlib build of the same vectors
(M 16, ef_construction 200, every core), then ours opened again with the
persisted segment serving the first recall ("ours+segment").

Ratios are peer / ours (above 1: we are ahead). Peers missing from the
interpreter are skipped with a note. Run with the installed package:

    python bench/mem_open/mem_open_bench.py [--sizes 0,10000,100000] [--runs 20] [--dir DIR]
        [--ours-query-max N]   (skip ours' k=1 recall above N atoms, where it dominates)
        [--build-sizes 10000,100000]   (sizes with the ANN build rows; "" for none)
"""
import argparse
import json
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

DIM = 384
KEY = "bench key"
BATCH = 1000
WORDS = ("memory agent recall vector store note fact task plan goal user tool result error retry cache index "
         "query answer context summary event time place person project file code test build deploy").split()


def write_data(scratch, n):
    """The seeded vectors (raw float32) and texts of a size, written once for every child."""
    import numpy as np
    rng = np.random.default_rng(36)
    v = rng.standard_normal((n, DIM), dtype=np.float32)
    v /= np.linalg.norm(v, axis=1, keepdims=True)
    picks = rng.integers(0, len(WORDS), size=(n, 30))
    v.tofile(os.path.join(scratch, f"vectors-{n}.f32"))
    with open(os.path.join(scratch, f"texts-{n}.json"), "w") as f:
        json.dump([" ".join(WORDS[j] for j in row) for row in picks], f)
    q = np.random.default_rng(7).standard_normal(DIM, dtype=np.float32)
    (q / np.linalg.norm(q)).tofile(os.path.join(scratch, "query.f32"))


def raw_rows(scratch, n):
    """Rows as float32 bytes, without NumPy (the sqlite-vec child runs on the system Python)."""
    with open(os.path.join(scratch, f"vectors-{n}.f32"), "rb") as f:
        raw = f.read()
    with open(os.path.join(scratch, f"texts-{n}.json")) as f:
        texts = json.load(f)
    return [raw[i * 4 * DIM:(i + 1) * 4 * DIM] for i in range(n)], texts


def vectors_and_texts(scratch, n):
    import numpy as np
    v = np.fromfile(os.path.join(scratch, f"vectors-{n}.f32"), dtype=np.float32).reshape(n, DIM)
    with open(os.path.join(scratch, f"texts-{n}.json")) as f:
        return v, json.load(f)


def query_bytes(scratch):
    with open(os.path.join(scratch, "query.f32"), "rb") as f:
        return f.read()


def query_vector(scratch):
    import numpy as np
    return np.frombuffer(query_bytes(scratch), dtype=np.float32)


def peak_rss_mib():
    # VmHWM starts afresh with each exec; ru_maxrss would carry the parent's peak.
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024.0
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def dir_bytes(path):
    if os.path.isfile(path):  # a database file and the side files named after it
        folder, base = os.path.split(path)
        return sum(os.path.getsize(os.path.join(folder, f)) for f in os.listdir(folder) if f.startswith(base))
    total = 0
    for root, _, files in os.walk(path):
        total += sum(os.path.getsize(os.path.join(root, f)) for f in files)
    return total


# ---------------------------------------------------------------- ours

def ours_connect(path):
    import dadidazod as dz
    return dz.connect(path, key=KEY, region_keys=True, options=dz.DatabaseOptions(argon2_profile="iot"))


def ours_build(path, n, sealed, scratch):
    import dadidazod as dz
    db = ours_connect(path)
    m = db.memory()
    create = m.create_encrypted_region if sealed else m.create_region
    create("r", dz.MockEmbedder(DIM))
    v, texts = vectors_and_texts(scratch, n)
    for start in range(0, n, BATCH):
        m.remember_batch("r", [{"kind": "note", "text": texts[i], "embedding": v[i]}
                               for i in range(start, min(n, start + BATCH))])
    del m
    db.close()


def ours_open(path, n, runs, scratch, with_query):
    import dadidazod as dz
    q = query_vector(scratch).tolist()
    empty = os.path.join(scratch, f"kdf-{os.getpid()}.db")
    ours_connect(empty).close()  # created once: the timed connects open it
    kdf, engine, opened, full, parts = [], [], [], [], []
    for _ in range(runs):
        t0 = time.perf_counter()
        probe = ours_connect(empty)
        kdf.append(time.perf_counter() - t0)
        probe.close()
        t0 = time.perf_counter()
        db = ours_connect(path)
        t1 = time.perf_counter()
        m = db.memory()
        t2 = time.perf_counter()
        m.attach_existing_region("r", dz.MockEmbedder(DIM))
        ta = time.perf_counter()
        count = m.count("r", "note")
        tc = time.perf_counter()
        hits = m.recall("r", embedding=q, k=1) if with_query else [None] * min(n, 1)
        t3 = time.perf_counter()
        assert count == n and len(hits) == min(n, 1), (count, len(hits))
        parts.append((ta - t2, tc - ta, t3 - tc))
        engine.append(t2 - t1)
        opened.append(t2 - t0)
        full.append(t3 - t0)
        # The Memory capability keeps the handle open after close(); the next
        # connect must find the file closed.
        del m, hits
        db.close()
    # The KDF (hundreds of ms) dwarfs the rest, so the figures without it
    # take the fastest of the runs on both sides: load on the machine only
    # ever adds time.
    k = min(kdf)
    return {"engine": statistics.median(engine), "open_engine_no_kdf": min(opened) - k, "kdf": k,
            "full": min(full) - k, "attach": statistics.median(p[0] for p in parts),
            "count": statistics.median(p[1] for p in parts), "recall": statistics.median(p[2] for p in parts)}


def ours_ann_build(path, n, scratch):
    """The region's ANN index built from its rows and persisted (a fresh process: no cache)."""
    import dadidazod as dz
    db = ours_connect(path)
    m = db.memory()
    m.attach_existing_region("r", dz.MockEmbedder(DIM))
    t0 = time.perf_counter()
    m.persist_ann_index("r")
    took = time.perf_counter() - t0
    del m
    db.close()
    return took


def hnswlib_build(path, n, scratch):
    """hnswlib (M 16, ef_construction 200, every core) over the same vectors."""
    import hnswlib
    import numpy as np
    v, _ = vectors_and_texts(scratch, n)
    t0 = time.perf_counter()
    index = hnswlib.Index(space="cosine", dim=DIM)
    index.init_index(max_elements=n, M=16, ef_construction=200, random_seed=36)
    index.add_items(v, np.arange(n))
    return time.perf_counter() - t0


# ---------------------------------------------------------------- peers

VEC_SCHEMA = """
CREATE VIRTUAL TABLE IF NOT EXISTS vec_atoms USING vec0(embedding float[384] distance_metric=cosine);
CREATE TABLE IF NOT EXISTS atoms (id INTEGER PRIMARY KEY, kind TEXT NOT NULL, text TEXT NOT NULL);
"""


def sqlite_vec_connect(path, ext):
    import sqlite3
    con = sqlite3.connect(path)
    con.enable_load_extension(True)
    con.load_extension(ext)
    con.enable_load_extension(False)
    con.executescript(VEC_SCHEMA)
    return con


def sqlite_vec_build(path, n, scratch, ext):
    rows, texts = raw_rows(scratch, n)
    con = sqlite_vec_connect(path, ext)
    with con:
        con.executemany("INSERT INTO atoms (id, kind, text) VALUES (?, 'note', ?)",
                        [(i + 1, texts[i]) for i in range(n)])
        con.executemany("INSERT INTO vec_atoms (rowid, embedding) VALUES (?, ?)", [(i + 1, rows[i]) for i in range(n)])
    con.close()


def sqlite_vec_open(path, n, scratch, ext):
    q = query_bytes(scratch)
    t0 = time.perf_counter()
    con = sqlite_vec_connect(path, ext)
    count = con.execute("SELECT count(*) FROM atoms").fetchone()[0]
    hits = con.execute("SELECT rowid, distance FROM vec_atoms WHERE embedding MATCH ? AND k = 1", (q,)).fetchall()
    t1 = time.perf_counter()
    assert count == n and len(hits) == min(n, 1)
    con.close()
    return t1 - t0


def chroma_build(path, n, scratch, ext):
    import chromadb
    v, texts = vectors_and_texts(scratch, n)
    client = chromadb.PersistentClient(path=path)
    col = client.create_collection("atoms", metadata={"hnsw:space": "cosine"})
    step = min(5000, client.get_max_batch_size())
    for start in range(0, n, step):
        end = min(n, start + step)
        col.add(ids=[str(i + 1) for i in range(start, end)], embeddings=v[start:end], documents=texts[start:end],
                metadatas=[{"kind": "note"}] * (end - start))


def chroma_open(path, n, scratch, ext):
    import chromadb
    q = query_vector(scratch)
    t0 = time.perf_counter()
    client = chromadb.PersistentClient(path=path)
    col = client.get_collection("atoms")
    count = col.count()
    hits = col.query(query_embeddings=[q], n_results=1) if n else {"ids": [[]]}
    t1 = time.perf_counter()
    assert count == n and len(hits["ids"][0]) == min(n, 1)
    return t1 - t0


def lance_build(path, n, scratch, ext):
    import lancedb
    import pyarrow as pa
    v, texts = vectors_and_texts(scratch, n)
    db = lancedb.connect(path)
    schema = pa.schema([pa.field("id", pa.int64()), pa.field("kind", pa.string()), pa.field("text", pa.string()),
                        pa.field("vector", pa.list_(pa.float32(), DIM))])
    table = pa.table({"id": pa.array(range(1, n + 1), pa.int64()), "kind": pa.array(["note"] * n, pa.string()),
                      "text": pa.array(texts, pa.string()),
                      "vector": pa.FixedSizeListArray.from_arrays(pa.array(v.reshape(-1), pa.float32()), DIM)},
                     schema=schema)
    db.create_table("atoms", data=table, schema=schema)


def lance_open(path, n, scratch, ext):
    import lancedb
    q = query_vector(scratch)
    t0 = time.perf_counter()
    db = lancedb.connect(path)
    table = db.open_table("atoms")
    count = table.count_rows()
    hits = table.search(q).metric("cosine").limit(1).to_list() if n else []
    t1 = time.perf_counter()
    assert count == n and len(hits) == min(n, 1)
    return t1 - t0


PEERS = {
    "sqlite-vec": ("sqlite_vec", "db", sqlite_vec_build, sqlite_vec_open),
    "chromadb": ("chromadb", "dir", chroma_build, chroma_open),
    "lancedb": ("lancedb", "dir", lance_build, lance_open),
}


# ---------------------------------------------------------------- driver

def child(args):
    """One case in this process; prints one JSON line."""
    out = {}
    if args.phase == "ann-build":
        out = {"ann_build": (ours_ann_build if args.system == "ours" else hnswlib_build)(args.path, args.n, args.scratch)}
    elif args.system in ("ours", "ours-sealed"):
        if args.phase == "build":
            ours_build(args.path, args.n, args.system == "ours-sealed", args.scratch)
        else:
            out = ours_open(args.path, args.n, args.runs, args.scratch, args.ext != "no-query")
    else:
        _, _, build, open_ = PEERS[args.system]
        if args.phase == "build":
            build(args.path, args.n, args.scratch, args.ext)
        else:
            out = {"full": min(open_(args.path, args.n, args.scratch, args.ext) for _ in range(args.runs))}
    out["rss_mib"] = peak_rss_mib()
    print(json.dumps(out))


def run_child(python, system, phase, path, n, runs, scratch, ext=""):
    cmd = [python, os.path.abspath(__file__), "--child", system, phase, path, str(n), str(runs), scratch, ext]
    done = subprocess.run(cmd, capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"{system} {phase} n={n} failed:\n{done.stderr[-3000:]}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def available(module):
    import importlib.util
    return importlib.util.find_spec(module) is not None


def sqlite_vec_runner():
    """An interpreter whose sqlite3 loads extensions (this one, or the system's) and vec0's path; None if none."""
    if not available("sqlite_vec"):
        return None
    import sqlite_vec
    for python in [sys.executable, "/usr/bin/python3"]:
        probe = "import sqlite3; sqlite3.connect(':memory:').enable_load_extension(True)"
        if os.path.exists(python) and subprocess.run([python, "-c", probe], capture_output=True).returncode == 0:
            return python, sqlite_vec.loadable_path()
    return None


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        system, phase, path, n, runs, scratch, ext = sys.argv[2:9]
        child(argparse.Namespace(system=system, phase=phase, path=path, n=int(n), runs=int(runs), scratch=scratch,
                                 ext=ext))
        return
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--sizes", default="0,10000,100000")
    p.add_argument("--runs", type=int, default=20)
    p.add_argument("--peer-runs", type=int, default=5, help="opens per peer case (each is a fresh client)")
    p.add_argument("--dir", default=None)
    p.add_argument("--ours-query-max", type=int, default=None,
                   help="above this many atoms ours skips the k=1 recall (its figure then lacks the query)")
    p.add_argument("--build-sizes", default="10000,100000",
                   help="sizes at which the region ANN build is timed beside hnswlib (\"\" for none)")
    args = p.parse_args()
    build_sizes = {int(s) for s in args.build_sizes.split(",") if s}
    scratch = args.dir or tempfile.mkdtemp(prefix="mem_open_bench-")
    os.makedirs(scratch, exist_ok=True)
    sizes = [int(s) for s in args.sizes.split(",")]
    runners = {"chromadb": (sys.executable, ""), "lancedb": (sys.executable, "")}
    runners = {name: r for name, r in runners.items() if available(PEERS[name][0])}
    if (vec := sqlite_vec_runner()) is not None:
        runners = {"sqlite-vec": vec, **runners}
    peers = list(runners)
    for name in PEERS:
        if name not in peers:
            print(f"# {name}: not installed (or no Python whose sqlite3 loads extensions), skipped")
    print(f"# dim {DIM} cosine, KDF argon2id 'iot' profile; {args.runs} opens of ours (engine: median; without the "
          f"KDF: fastest), fastest of {args.peer_runs} for each peer")
    try:
        for n in sizes:
            write_data(scratch, n)
            rows = {}
            for system in ["ours", "ours-sealed", *peers]:
                path = os.path.join(scratch, f"{system}-{n}" + (".db" if system.startswith("ours") or
                                                                 PEERS.get(system, ("", "db"))[1] == "db" else ""))
                t0 = time.perf_counter()
                python, ext = runners.get(system, (sys.executable, ""))
                if system.startswith("ours") and args.ours_query_max is not None and n > args.ours_query_max:
                    ext = "no-query"
                run_child(python, system, "build", path, n, 1, scratch, ext)
                build_s = time.perf_counter() - t0
                runs = args.runs if system.startswith("ours") else args.peer_runs
                rows[system] = dict(run_child(python, system, "open", path, n, runs, scratch, ext), build_s=build_s,
                                    disk_mib=dir_bytes(path) / 2**20)
            builds = None
            if n in build_sizes and n > 0:
                ours_path = os.path.join(scratch, f"ours-{n}.db")
                builds = {"ours": run_child(sys.executable, "ours", "ann-build", ours_path, n, 1, scratch)["ann_build"]}
                if available("hnswlib"):
                    builds["hnswlib"] = run_child(sys.executable, "hnswlib", "ann-build", "", n, 1, scratch)["ann_build"]
                rows["ours+segment"] = dict(run_child(sys.executable, "ours", "open", ours_path, n, args.runs, scratch),
                                            build_s=builds["ours"], disk_mib=dir_bytes(ours_path) / 2**20)
            print(f"\n== {n} atoms")
            print(f"{'system':<12} {'open ms':>9} {'us/atom':>9} {'engine ms':>10} {'file+engine':>12} {'kdf ms':>8} "
                  f"{'rss MiB':>8} {'disk MiB':>9} {'build s':>8}")
            for system, r in rows.items():
                per_atom = f"{r['full'] * 1e6 / n:9.3f}" if n else f"{'-':>9}"
                extra = (f"{r['engine'] * 1e3:10.2f} {r['open_engine_no_kdf'] * 1e3:12.2f} {r['kdf'] * 1e3:8.2f}"
                         if "engine" in r else f"{'':>10} {'':>12} {'':>8}")
                print(f"{system:<12} {r['full'] * 1e3:9.2f} {per_atom} {extra} {r['rss_mib']:8.1f} "
                      f"{r['disk_mib']:9.1f} {r['build_s']:8.1f}")
            if args.ours_query_max is not None and n > args.ours_query_max:
                print("(ours without the k=1 recall at this size)")
            for ours in [o for o in ["ours", "ours-sealed", "ours+segment"] if o in rows]:
                r = rows[ours]
                print(f"{ours}: after the engine open, medians: attach {r['attach'] * 1e3:.2f} ms, count "
                      f"{r['count'] * 1e3:.2f} ms, first k=1 recall {r['recall'] * 1e3:.2f} ms")
            print(f"sealed/plaintext engine open: {rows['ours-sealed']['engine'] / rows['ours']['engine']:.2f}x")
            for ours in [o for o in ["ours", "ours-sealed", "ours+segment"] if o in rows]:
                ratios = ", ".join(f"{peer} {rows[peer]['full'] / rows[ours]['full']:.2f}x" for peer in peers)
                print(f"ratio peer/{ours} (open+count+k=1): {ratios}")
            if builds is not None:
                line = f"region ANN build: ours {builds['ours']:.2f} s (index built from the rows and persisted)"
                if "hnswlib" in builds:
                    line += f", hnswlib {builds['hnswlib']:.2f} s, ratio hnswlib/ours {builds['hnswlib'] / builds['ours']:.2f}x"
                print(line)
    finally:
        if not args.dir:
            shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
