"""Bytes on disk per atom that the memory server keeps, so that growth of
the file (looser page fill, free pages left behind, a persisted copy per
commit, a side file growing faster than its slots) cannot come back
unnoticed.

The server stores 2,400 atoms: two batches of 1,000 keyed atoms, single
remembers one by one, then a last batch. What an atom needs is fixed by
the stored formats: its row (a 256-dimension vector of 1 KiB, ~200 bytes
of text, the other columns; sealed into one blob in an encrypted region),
its idempotency record, its index entries, in an encrypted region one
1 KiB slot of the atom key store, and its share of the region's ANN index
that the server's close persists (the vector again and its graph links). The bounds below are those bytes with
full leaves, plus the looser fill of the idempotency table (its keys are
MACs, so its leaves split anywhere) and the pages the last commits freed;
the file's unwritten tail after a growth step is not counted where the
file system keeps it as a hole.
"""

import json
import os
import random
import subprocess
import sys

import pytest

import dadidazod as dz

KEY = "disk use passphrase"
FRAME = 8208  # an 8 KiB page body and its 16-byte tail
WORDS = ("memory agent region atom recall vector keyword signal planner context budget river stone cloud "
         "garden window orbit silver harbor meadow lantern quartz ember falcon canyon").split()
BATCH = 1000
SINGLES = 200
ATOMS = 2 * BATCH + SINGLES + 200


def text_of(rng):
    out = []
    while sum(len(w) + 1 for w in out) < 200:
        out.append(rng.choice(WORDS))
    return " ".join(out)[:200]


class Server:
    """The memory server over stdio, one call at a time."""

    def __init__(self, db, mode):
        cmd = [sys.executable, "-c", "import sys, dadidazod; sys.exit(dadidazod.mcp_main(sys.argv[1:]))",
               "--db", db, "--embedder", "mock", "--region-mode", mode, "--tool-rate-limit", "4294967295"]
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     env=dict(os.environ, VANTREL_KEY=KEY))
        self.next_id = 0
        self.send({"jsonrpc": "2.0", "id": 0, "method": "initialize",
                   "params": {"protocolVersion": "2025-11-25", "capabilities": {},
                              "clientInfo": {"name": "disk-use", "version": "1"}}})
        assert "result" in json.loads(self.proc.stdout.readline())
        self.send({"jsonrpc": "2.0", "method": "notifications/initialized"})

    def send(self, obj):
        self.proc.stdin.write(json.dumps(obj).encode() + b"\n")
        self.proc.stdin.flush()

    def call(self, tool, arguments):
        self.next_id += 1
        self.send({"jsonrpc": "2.0", "id": self.next_id, "method": "tools/call",
                   "params": {"name": tool, "arguments": arguments}})
        answer = json.loads(self.proc.stdout.readline())
        assert answer["id"] == self.next_id and not answer["result"].get("isError"), answer

    def close(self):
        self.proc.stdin.close()
        assert self.proc.wait(timeout=60) == 0


def fill(db, mode):
    rng = random.Random(11)
    keys = iter(range(1 << 40))
    server = Server(db, mode)

    def batch(n):
        server.call("mem_remember_batch",
                    {"atoms": [{"text": text_of(rng), "idempotency_key": f"k{next(keys)}"} for _ in range(n)]})

    batch(BATCH)
    batch(BATCH)
    for _ in range(SINGLES):
        server.call("mem_remember", {"text": text_of(rng)})
    batch(200)
    server.close()


# Live bytes per atom (the file compacted), measured 2,859 and 3,133 (1,779
# and 2,056 of them without the persisted index).
LIVE_BOUND = {"plaintext": 3000, "encrypted": 3300}
# Pages the last commits freed and no later one reused yet (measured 78).
FREE_FRAMES_BOUND = 128
# A commit grows the file by a step (4 MiB at this size) whose unwritten
# tail most file systems keep as a hole; where they do not, it is on disk.
GROWTH_STEP = 4 << 20


@pytest.mark.parametrize("mode", ["plaintext", "encrypted"])
def test_bytes_per_atom_stay_bounded(tmp_path, mode):
    db = str(tmp_path / "mem.db")
    fill(db, mode)
    table = "memory_atoms_d256_cosine" + ("_enc" if mode == "encrypted" else "")
    conn = dz.connect(db, key=KEY, region_keys=True)
    try:
        (count,), = conn.execute(f"SELECT count(*) FROM {table}").rows
        assert count == ATOMS
        conn.compact(str(tmp_path / "live.db"))
    finally:
        conn.close()
    live = os.path.getsize(tmp_path / "live.db")
    stat = os.stat(db)
    allocated = min(stat.st_size, stat.st_blocks * 512)
    hole = stat.st_size - allocated
    assert live <= LIVE_BOUND[mode] * count, f"{live / count:.0f} bytes per atom"
    assert allocated - live <= FREE_FRAMES_BOUND * FRAME + (GROWTH_STEP if hole == 0 else 0), \
        f"{(allocated - live) // FRAME} frames beside the live ones"
    if mode == "encrypted":
        # One 1 KiB slot per sealed atom after a 1 KiB header, grown 256 slots at a time.
        slots = os.path.getsize(db + ".vantrel-atomkeys") // 1024 - 1
        assert count <= slots < count + 256
    else:
        assert not os.path.exists(db + ".vantrel-atomkeys")
