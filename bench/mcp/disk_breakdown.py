"""Where the memory bench's bytes on disk go, ours against the peer.

    python bench/mcp/disk_breakdown.py [--stored 1000] [--calls 100]

Fills each side as memory_bench.py does (stored atoms by batches of 1,000,
the remember and recall calls, one batch of 1,000 more), then prints every
file of each side and, for our database file, what each tree holds: a copy
is compacted whole (what is left over is free pages), then its trees are
dropped one at a time, the copy compacted after each, and the frames each
drop gave back are that tree's share. Run it from outside the source tree.
"""

import argparse
import glob
import os
import random
import shutil
import sys
import tempfile

import dadidazod

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import memory_bench as mb  # noqa: E402

FRAME = 8208  # one stored page: 8 KiB of body and its 16-byte tail


def fill(side, calls, stored):
    rng = random.Random(7)
    d = mb.Driver(side)
    mb.store_atoms(d, side, rng, stored)
    for window in (1, 16):
        d.run([side.remember(mb.text_of(rng)) for _ in range(calls)], window)
        d.run([side.recall(rng.choice(mb.WORDS)) for _ in range(calls)], window)
    for _ in range(calls):
        d.run([side.remember(mb.text_of(rng))], 1)
        d.run([side.recall(rng.choice(mb.WORDS))], 1)
    d.run([side.batch([mb.text_of(rng) for _ in range(1000)])], 1)
    d.close()


def compacted_size(db, dest):
    for f in glob.glob(dest + "*"):
        os.remove(f)
    db.compact(dest)
    return os.path.getsize(dest)


def trees(mode):
    table = "memory_atoms_d256_cosine" + ("_enc" if mode == "encrypted" else "")
    indexes = ["_rk", "_ri"] + ([] if mode == "encrypted" else ["_jsonb", "_ann"])
    drops = [(f"index {table}{i}", f"DROP INDEX IF EXISTS {table}{i}") for i in indexes]
    drops += [("table memory_idempotency (its key and atom_id index)", "DROP TABLE memory_idempotency"),
              (f"table {table}", f"DROP TABLE {table}"),
              ("table memory_atom_access", "DROP TABLE memory_atom_access")]
    return table, drops


def breakdown(scratch, mode):
    work = os.path.join(scratch, "work")
    shutil.copytree(scratch, work, ignore=shutil.ignore_patterns("work"))
    db = dadidazod.connect(os.path.join(work, "ours.db"), key="bench passphrase", region_keys=True)
    table, drops = trees(mode)
    file_size = os.path.getsize(os.path.join(work, "ours.db"))
    whole = compacted_size(db, os.path.join(scratch, "whole.db"))
    held = mb.allocated_bytes(os.path.join(scratch, "ours.db"))
    print(f"  ours.db: {file_size / FRAME:.0f} frames ({held / FRAME:.0f} on disk, the rest the unwritten tail "
          f"of a growth step), {whole / FRAME:.0f} after compaction ({(held - whole) / FRAME:.0f} free)")
    (count,), = db.execute(f"SELECT count(*) FROM {table}").rows
    column = "sealed" if mode == "encrypted" else "text_content"
    (held,), = db.execute(f"SELECT sum(length({column})) FROM {table}").rows
    print(f"  {count} atoms; {column}: {held / count:.0f} bytes per atom")
    before = whole
    for name, statement in drops:
        db.execute(statement)
        after = compacted_size(db, os.path.join(scratch, "step.db"))
        print(f"  {name:52} {(before - after) / FRAME:5.0f} frames {(before - after) / 1024:8.0f} KiB")
        before = after
    print(f"  {'the rest (catalog, regions, meta, edges)':52} {before / FRAME:5.0f} frames {before / 1024:8.0f} KiB")
    db.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--stored", type=int, default=1000)
    ap.add_argument("--calls", type=int, default=100)
    args = ap.parse_args()
    sides = [("peer", mb.peer), ("encrypted", lambda s: mb.ours(s, "encrypted")),
             ("plaintext", lambda s: mb.ours(s, "plaintext"))]
    for name, make in sides:
        with tempfile.TemporaryDirectory() as scratch:
            side = make(scratch)
            fill(side, args.calls, args.stored)
            print(f"\n{side.name}")
            total = held = 0
            print(f"  {'file':28} {'size':>13} {'on disk':>13}")
            for f in side.files:
                if os.path.exists(f):
                    total += os.path.getsize(f)
                    held += mb.allocated_bytes(f)
                    print(f"  {os.path.basename(f):28} {os.path.getsize(f) / 1024:9.0f} KiB "
                          f"{mb.allocated_bytes(f) / 1024:9.0f} KiB")
            print(f"  {'all files':28} {total / 1024:9.0f} KiB {held / 1024:9.0f} KiB")
            if name != "peer":
                breakdown(scratch, name)


if __name__ == "__main__":
    main()
