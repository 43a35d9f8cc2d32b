"""Agent memory in a few lines: an encrypted region, recall, and forgetting
that destroys the atom's key.

Run: python examples/memory_quickstart.py [database path]
"""
import os
import sys
import tempfile

import dadidazod as dz


def main(path):
    # The cheap key-derivation profile keeps the example quick; use the
    # default on real machines.
    db = dz.connect(path, key="correct horse battery staple", region_keys=True,
                    options=dz.DatabaseOptions(argon2_profile="iot"))
    memory = db.memory()
    memory.create_encrypted_region("notes", dz.MockEmbedder(64))

    for text in ["Paris is the capital of France", "Berlin is the capital of Germany", "The cat sat on the mat"]:
        atom_id = memory.remember("notes", {"kind": "fact", "text": text})
        print(f"remembered {atom_id}: {text}")

    best = memory.recall("notes", text="capital of France", k=1)
    print("recall 'capital of France' ->", [hit.id for hit in best], best[0].text)

    receipt = memory.forget("notes", [1])
    print(receipt)

    after = memory.recall("notes", text="capital of France", k=3)
    print("recall after forgetting ->", sorted(hit.id for hit in after))
    print(memory.verify("notes", [1])[0])
    db.close()


if __name__ == "__main__":
    if len(sys.argv) > 1:
        main(sys.argv[1])
    else:
        with tempfile.TemporaryDirectory() as scratch:
            main(os.path.join(scratch, "memory.db"))
