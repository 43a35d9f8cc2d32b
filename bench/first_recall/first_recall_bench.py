"""The first recall after an open, ours against chromadb's reopen and first query.

    python bench/first_recall/first_recall_bench.py [--atoms 10000,50000,200000] [--rounds 3] [--dir DIR]

Stores are written once per size (kept in --dir when given, so a later run
reuses them): our plaintext and our encrypted region of N atoms of ten words
each from a 3,000-word vocabulary under the mock embedder (d256, cosine),
the shape the MCP server gives a region it creates, and a chromadb
persistent collection (cosine) of the same texts under the same vectors.

Every timed case runs in a newly started process, the cases of a round
interleaved, each round with new query texts (no cache answers a repeat):

- ours through Python: `connect` + `memory()` + `attach_existing_region`,
  then the first `recall(text=..., k=10)` and a second one;
- ours through the MCP server: the server started on the store (open,
  engine, region attach) until it answers `initialize`, then the first
  `mem_recall` and a second one;
- chromadb: `PersistentClient` + `get_collection`, then the first `query`
  by the mock vector of the same text (k 10) and a second one.

Printed per size: the medians over the rounds of open, first and second
query (ms), first/second, the target (first within 10 x second + 0.5 s)
met or missed, and first-query ratios ours/chromadb; then how the first
recall grows with the region (ms per 10,000 atoms at each size). Needs the
installed package and PyPI chromadb (bench/requirements.txt).
"""
import argparse
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

DIM = 256
KEY = "bench passphrase"
REGION = "bench"
VOCABULARY = 3000
WORDS_PER_ATOM = 10
BATCH = 1000

WHITE_SPACE = {chr(c) for c in [*range(0x09, 0x0E), 0x20, 0x85, 0xA0, 0x1680, *range(0x2000, 0x200B), 0x2028,
                                0x2029, 0x202F, 0x205F, 0x3000]}


def vocabulary():
    rng = random.Random(3)
    letters = "abcdefghijklmnopqrstuvwxyz"
    words = set()
    while len(words) < VOCABULARY:
        words.add("".join(rng.choice(letters) for _ in range(rng.randint(4, 9))))
    return sorted(words)


def texts(n):
    words = vocabulary()
    rng = random.Random(11)
    return [" ".join(rng.choices(words, k=WORDS_PER_ATOM)) for _ in range(n)]


def query_texts(round_no):
    words = vocabulary()
    rng = random.Random(1000 + round_no)
    return [" ".join(rng.choices(words, k=3)) for _ in range(2)]


def fnv1a_64(data):
    h = 0xCBF29CE484222325
    for b in data:
        h = ((h ^ b) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h


def mock_vector(text):
    """The mock embedder's vector (a count per FNV-1a bucket of each token)."""
    out = [0.0] * DIM
    token = []
    for ch in text + " ":
        if ch in WHITE_SPACE:
            if token:
                out[fnv1a_64("".join(token).encode()) % DIM] += 1.0
                token = []
        else:
            token.append(ch)
    return out


def store_paths(root, n):
    return {"plain": os.path.join(root, f"plain-{n}.db"), "sealed": os.path.join(root, f"sealed-{n}.db"),
            "chroma": os.path.join(root, f"chroma-{n}")}


def connect(path, sealed):
    import dadidazod as dz
    return dz.connect(path, key=KEY, region_keys=sealed, options=dz.DatabaseOptions(argon2_profile="iot"))


def build_ours(path, n, sealed):
    import dadidazod as dz
    db = connect(path, sealed)
    m = db.memory()
    (m.create_encrypted_region if sealed else m.create_region)(REGION, dz.MockEmbedder(DIM))
    all_texts = texts(n)
    for start in range(0, n, BATCH):
        m.remember_batch(REGION, [{"kind": "note", "text": t} for t in all_texts[start:start + BATCH]])
    del m
    db.close()


def build_chroma(path, n):
    import chromadb
    client = chromadb.PersistentClient(path=path)
    collection = client.create_collection("bench", metadata={"hnsw:space": "cosine"})
    all_texts = texts(n)
    for start in range(0, n, 5000):
        part = all_texts[start:start + 5000]
        collection.add(ids=[str(i) for i in range(start, start + len(part))],
                       embeddings=[mock_vector(t) for t in part], documents=part)


def build(root, n):
    paths = store_paths(root, n)
    for name, builder in (("plain", lambda p: build_ours(p, n, False)), ("sealed", lambda p: build_ours(p, n, True)),
                          ("chroma", lambda p: build_chroma(p, n))):
        if os.path.exists(paths[name]):
            continue
        t0 = time.perf_counter()
        child("build", name, paths[name], n)
        print(f"  built {name} store of {n} atoms in {time.perf_counter() - t0:.1f} s", flush=True)


# ---------------------------------------------------------------- timed cases (each in its own process)

def case_python(path, sealed, queries):
    import dadidazod as dz
    t0 = time.perf_counter()
    db = connect(path, sealed)
    m = db.memory()
    m.attach_existing_region(REGION, dz.MockEmbedder(DIM))
    t1 = time.perf_counter()
    times = []
    for q in queries:
        a = time.perf_counter()
        hits = m.recall(REGION, text=q, k=10)
        times.append(time.perf_counter() - a)
        assert len(hits) == 10, len(hits)
    del m
    db.close()
    return {"open": t1 - t0, "first": times[0], "second": times[1]}


class McpServer:
    def __init__(self, path, sealed):
        cmd = [sys.executable, "-c", "import sys, dadidazod; sys.exit(dadidazod.mcp_main(sys.argv[1:]))",
               "--db", path, "--embedder", "mock", "--region", REGION,
               "--region-mode", "encrypted" if sealed else "plaintext", "--tool-rate-limit", "4294967295"]
        self.proc = subprocess.Popen(cmd, env={**os.environ, "VANTREL_KEY": KEY}, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, bufsize=0)
        self.buffer = b""
        self.next_id = 0

    def call(self, method, params):
        self.next_id += 1
        frame = {"jsonrpc": "2.0", "id": self.next_id, "method": method, "params": params}
        self.proc.stdin.write(json.dumps(frame).encode() + b"\n")
        while b"\n" not in self.buffer:
            chunk = os.read(self.proc.stdout.fileno(), 1 << 16)
            if not chunk:
                raise RuntimeError("the server ended its output")
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        answer = json.loads(line)
        assert "result" in answer, answer
        return answer["result"]

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=120)


def case_mcp(path, sealed, queries):
    t0 = time.perf_counter()
    server = McpServer(path, sealed)
    server.call("initialize", {"protocolVersion": "2025-11-25", "capabilities": {},
                               "clientInfo": {"name": "bench", "version": "1"}})
    server.proc.stdin.write(b'{"jsonrpc":"2.0","method":"notifications/initialized"}\n')
    t1 = time.perf_counter()
    times = []
    for q in queries:
        a = time.perf_counter()
        # The stores' atoms are notes, which the tool's default (narrative)
        # kinds leave out.
        result = server.call("tools/call", {"name": "mem_recall", "arguments": {"query": q, "k": 10, "kinds": ["note"]}})
        times.append(time.perf_counter() - a)
        assert not result.get("isError"), result
        assert len(result["structuredContent"]["hits"]) == 10, result
    server.close()
    return {"open": t1 - t0, "first": times[0], "second": times[1]}


def case_chroma(path, queries):
    import chromadb
    vectors = [mock_vector(q) for q in queries]
    t0 = time.perf_counter()
    client = chromadb.PersistentClient(path=path)
    collection = client.get_collection("bench")
    t1 = time.perf_counter()
    times = []
    for v in vectors:
        a = time.perf_counter()
        got = collection.query(query_embeddings=[v], n_results=10)
        times.append(time.perf_counter() - a)
        assert len(got["ids"][0]) == 10
    return {"open": t1 - t0, "first": times[0], "second": times[1]}


def child(*args):
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", json.dumps(args)],
                         capture_output=True, text=True)
    if out.returncode != 0:
        raise RuntimeError(f"{args[0]} {args[1]} failed:\n{out.stderr[-3000:]}")
    lines = out.stdout.strip().splitlines()
    return json.loads(lines[-1]) if lines else None


def run_child(args):
    what = args[0]
    if what == "build":
        _, name, path, n = args
        if name == "chroma":
            build_chroma(path, n)
        else:
            build_ours(path, n, name == "sealed")
        print("null")
        return
    _, name, path, round_no = args
    queries = query_texts(round_no)
    if name == "chroma":
        got = case_chroma(path, queries)
    elif name.startswith("mcp"):
        got = case_mcp(path, name.endswith("sealed"), queries)
    else:
        got = case_python(path, name.endswith("sealed"), queries)
    print(json.dumps(got))


# (label, the child's case, the store it opens)
CASES = [("python plain", "python-plain", "plain"), ("python sealed", "python-sealed", "sealed"),
         ("mcp plain", "mcp-plain", "plain"), ("mcp sealed", "mcp-sealed", "sealed"),
         ("chromadb", "chroma", "chroma")]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--atoms", default="10000,50000,200000")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--dir")
    parser.add_argument("--child")
    args = parser.parse_args()
    if args.child:
        run_child(json.loads(args.child))
        return
    root = args.dir or tempfile.mkdtemp(prefix="first_recall_")
    os.makedirs(root, exist_ok=True)
    sizes = [int(s) for s in args.atoms.split(",") if s]
    growth = {}
    try:
        for n in sizes:
            print(f"== {n} atoms", flush=True)
            build(root, n)
            paths = store_paths(root, n)
            figures = {label: [] for label, _, _ in CASES}
            for r in range(args.rounds):
                for label, name, store in CASES if r % 2 == 0 else CASES[::-1]:
                    figures[label].append(child("case", name, paths[store], r))
            print(f"  {'case':<14} {'open ms':>9} {'first ms':>9} {'second ms':>10} {'first/second':>13}  target")
            chroma_first = statistics.median(f["first"] for f in figures["chromadb"])
            for label, _, _ in CASES:
                med = {k: statistics.median(f[k] for f in figures[label]) for k in ("open", "first", "second")}
                target = "" if label == "chromadb" else (
                    "met" if med["first"] <= 10 * med["second"] + 0.5 else "missed")
                print(f"  {label:<14} {med['open'] * 1e3:9.1f} {med['first'] * 1e3:9.1f} {med['second'] * 1e3:10.1f} "
                      f"{med['first'] / max(med['second'], 1e-9):13.1f}  {target}")
                growth.setdefault(label, []).append((n, med["first"]))
            for label, _, _ in CASES[:4]:
                first = statistics.median(f["first"] for f in figures[label])
                print(f"  first query {label} / chromadb: {first / max(chroma_first, 1e-9):.2f}")
        if len(sizes) > 1:
            print("== first query, ms per 10,000 atoms")
            for label, points in growth.items():
                print(f"  {label:<14} " + "  ".join(f"{n}: {t * 1e3 * 10000 / n:.1f}" for n, t in points))
    finally:
        if not args.dir:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
