"""Runs one system per child process and gathers its figures.

The parent writes the corpus once (vectors as .npy, texts as JSON), starts
`child.py` with a job description, reads the child's last "RESULT" line and
takes the child's peak RSS from wait4. With `syncs=True` the child runs under
strace counting fsync, fdatasync, msync, sync_file_range and syncfs between
markers (access() of a marker path) that the child makes around the
measured writes. Ratios are printed as peer/ours of time (above 1: we are ahead).
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np

from corpus import percentile

HERE = os.path.dirname(os.path.abspath(__file__))
SYNC_CALLS = ("fsync", "fdatasync", "msync", "sync_file_range", "syncfs")
MARK = "/dz-bench-sync-mark-"


def sync_mark(tag):
    """A marker in the strace log: access() of a path no library looks at."""
    os.access(MARK + tag, os.F_OK)

DRIVERS = {
    "ours": "peer_ours",
    "sqlite": "peer_sqlite_hnsw",
    "chromadb": "peer_chroma",
    "lancedb": "peer_lance",
    "mem0": "peer_mem0",
}


class Scratch:
    """A directory for the corpus files and one store directory per child."""

    def __init__(self, base=None):
        self.root = tempfile.mkdtemp(prefix="dz-memory-bench-", dir=base)
        self.count = 0

    def save_corpus(self, name, texts, vectors, **extra):
        path = os.path.join(self.root, name)
        np.save(path + ".npy", np.ascontiguousarray(vectors, dtype=np.float32))
        with open(path + ".json", "w") as f:
            json.dump({"texts": list(texts), **{k: np.asarray(v).tolist() for k, v in extra.items()}}, f)
        return path

    def store_dir(self, label):
        self.count += 1
        d = os.path.join(self.root, f"{self.count:03d}-{label}")
        os.makedirs(d)
        return d

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)


def dir_bytes(path):
    total = 0
    for root, _, files in os.walk(path):
        for f in files:
            try:
                total += os.stat(os.path.join(root, f)).st_size
            except OSError:
                pass
    return total


def count_syncs(log):
    """Sync calls inside the two marked sections of the strace log: "single"
    and "batch", each opened and closed by an access() of a marker path that
    nothing else asks for, with the total per call name."""
    counts, section = {"single": 0, "batch": 0}, None
    with open(log) as f:
        for line in f:
            parts = line.split(None, 1)
            if len(parts) < 2 or "resumed>" in parts[1]:
                continue
            call = parts[1].split("(", 1)[0].strip()
            if MARK in parts[1]:
                tag = parts[1].split(MARK, 1)[1].split('"', 1)[0]
                section = tag[len("begin-"):] if tag.startswith("begin-") else None
                continue
            if section and call in SYNC_CALLS:
                counts[section] += 1
                counts[call] = counts.get(call, 0) + 1
    return counts


def run_child(scratch, system, variant, job, syncs=False, timeout=3600):
    """Runs `job` on `system` in a child process; returns its result dict
    with "peak_rss_mib", "disk_bytes" (the store directory after exit) and,
    under strace, "syncs" per marked section."""
    store = scratch.store_dir(f"{system}-{variant}")
    spec = {"driver": DRIVERS[system], "variant": variant, "dir": store, **job}
    cmd = [sys.executable, os.path.join(HERE, "child.py"), json.dumps(spec)]
    log = None
    if syncs:
        log = os.path.join(scratch.root, f"strace-{scratch.count}.log")
        cmd = ["strace", "-f", "-qq", "--seccomp-bpf", "-e", "trace=access,faccessat,faccessat2," + ",".join(SYNC_CALLS), "-o", log] + cmd
    env = {**os.environ, "MEM0_TELEMETRY": "False", "ANONYMIZED_TELEMETRY": "False",
           "OPENAI_API_KEY": os.environ.get("OPENAI_API_KEY", "offline-bench-no-llm-calls")}
    out_path = os.path.join(scratch.root, f"child-{scratch.count}.out")
    with open(out_path, "w") as out:
        proc = subprocess.Popen(cmd, stdout=out, stderr=subprocess.STDOUT, env=env, cwd=HERE)
        _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    result = None
    with open(out_path) as f:
        text = f.read()
    for line in text.splitlines():
        if line.startswith("RESULT "):
            result = json.loads(line[len("RESULT "):])
    if proc.returncode != 0 or result is None:
        tail = "\n".join(text.splitlines()[-15:])
        return {"error": f"child exited {proc.returncode}:\n{tail}"}
    # Under strace, the RSS of strace itself may be the peak: take the child's
    # own figure then.
    result["peak_rss_mib"] = result.get("self_peak_rss_mib") if syncs else usage.ru_maxrss / 1024.0
    result["disk_bytes"] = dir_bytes(store)
    if log:
        result["syncs"] = count_syncs(log)
        result["per_single"] = result["syncs"]["single"] / max(1, job.get("singles", 1))
        result["per_batch"] = result["syncs"]["batch"]
    shutil.rmtree(store, ignore_errors=True)
    return result


def latency_line(us):
    return f"p50 {percentile(us, 50):10.1f} us  p99 {percentile(us, 99):10.1f} us"


def fmt_ratio(peer, ours):
    if not peer or not ours:
        return "   -  "
    return f"{peer / ours:6.3g}x"


def mib(x, res=None):
    """A peak RSS, with the share of the child's corpus copy when known."""
    if x is None:
        return "-"
    if res and res.get("corpus_rss_mib"):
        return f"{x:.0f} MiB ({res['corpus_rss_mib']:.0f} of it the corpus)"
    return f"{x:.0f} MiB"
