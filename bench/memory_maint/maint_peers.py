"""The Python peers of bench/memory_maint: LanceDB and DuckDB on the rows
memory_maint_bench wrote, one case per process, printing the timed seconds
(or "skip: why" when the package is missing).

    python maint_peers.py CASE ROWS_FILE ATOMS NOW DIR [FROM_DIM TO_DIM ENCRYPTED]

Cases: lancedb-evict-lru, lancedb-evict-expired, lancedb-reembed,
duckdb-summaries. LanceDB has no encryption at rest: its encrypted re-embed
is the plaintext one. The new vectors are computed before the clock starts
(the mock embedder in Python is slower than in C++), which favours the peer.
"""
import sys
import time

import numpy as np

ROW = np.dtype([("id", "<i8"), ("kind", "<i8"), ("created_at", "<i8"), ("accessed_at", "<i8"),
                ("expires_at", "<i8"), ("score", "<f4"), ("confidence", "<f4"), ("pad", "<u8")])
NO_EXPIRY = np.iinfo(np.int64).min


def fnv1a_64(data: bytes) -> int:
    h = 0xcbf29ce484222325
    for b in data:
        h = ((h ^ b) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return h


def mock_embed(n: int, dim: int) -> np.ndarray:
    """The mock embedder's vectors of "text {i}": 1.0 per token at FNV-1a mod dim."""
    out = np.zeros((n, dim), dtype=np.float32)
    out[:, fnv1a_64(b"text") % dim] += 1.0
    for i in range(n):
        out[i, fnv1a_64(str(i).encode()) % dim] += 1.0
    return out


def initial_vectors(n: int, dim: int) -> np.ndarray:
    i = np.arange(n, dtype=np.int64)[:, None]
    d = np.arange(dim, dtype=np.int64)[None, :]
    return (((i * 31 + d * 7) % 97) / 97.0).astype(np.float32)


def arrow_rows(rows, dim: int):
    import pyarrow as pa
    n = len(rows)
    vectors = initial_vectors(n, dim)
    expires = rows["expires_at"]
    return pa.table({
        "id": pa.array(rows["id"]),
        "kind": pa.array([f"kind{k}" for k in rows["kind"]]),
        "text": pa.array([f"text {i}" for i in range(n)]),
        "vector": pa.FixedSizeListArray.from_arrays(pa.array(vectors.reshape(-1)), dim),
        "score": pa.array(rows["score"].astype(np.float64)),
        "confidence": pa.array(rows["confidence"].astype(np.float64)),
        "access_count": pa.array(np.zeros(n, dtype=np.int64)),
        "created_at": pa.array(rows["created_at"]),
        "accessed_at": pa.array(rows["accessed_at"]),
        "expires_at": pa.array(expires, mask=expires == NO_EXPIRY),
    })


def lancedb_table(directory: str, rows, dim: int):
    import lancedb
    db = lancedb.connect(directory)
    return db, db.create_table("atoms", arrow_rows(rows, dim), mode="overwrite")


def lancedb_evict(rows, n, now, directory, lru: bool) -> float:
    import pyarrow.compute as pc
    _, tbl = lancedb_table(directory, rows, 8)
    start = time.perf_counter()
    if lru:
        figures = tbl.search().select(["id", "accessed_at", "access_count"]).limit(None).to_arrow()
        order = pc.sort_indices(figures, sort_keys=[("accessed_at", "ascending"), ("access_count", "ascending"),
                                                    ("id", "ascending")])
        victims = figures.column("id").take(order[: n // 10]).to_numpy()
        tbl.delete("id IN (" + ",".join(map(str, victims.tolist())) + ")")
    else:
        tbl.delete(f"expires_at <= {now}")
    return time.perf_counter() - start


def lancedb_reembed(rows, n, directory, from_dim: int, to_dim: int) -> float:
    import pyarrow as pa
    db, tbl = lancedb_table(directory, rows, from_dim)
    new = mock_embed(n, to_dim)
    vectors = pa.FixedSizeListArray.from_arrays(pa.array(new.reshape(-1)), to_dim)
    start = time.perf_counter()
    if from_dim == to_dim:
        current = tbl.to_arrow()
        updated = current.set_column(current.schema.get_field_index("vector"), "vector", vectors)
        tbl.merge_insert("id").when_matched_update_all().execute(updated)
    else:
        current = tbl.to_arrow()
        moved = current.set_column(current.schema.get_field_index("vector"), "vector", vectors)
        db.create_table("atoms_wide", moved, mode="overwrite")
        db.drop_table("atoms")
    return time.perf_counter() - start


def duckdb_summaries(rows, now, directory) -> float:
    import duckdb
    con = duckdb.connect(directory + "/peer.duckdb")
    table = arrow_rows(rows, 8).drop(["vector"])
    con.register("source", table)
    con.execute("CREATE TABLE atoms AS SELECT * FROM source")
    con.unregister("source")
    con.execute("CHECKPOINT")
    start = time.perf_counter()
    con.execute("SELECT kind, COUNT(*), MIN(created_at), MAX(created_at), AVG(COALESCE(score, 0)), "
                "AVG(COALESCE(confidence, 0)) FROM atoms WHERE created_at > 0 AND (expires_at IS NULL OR "
                f"expires_at > {now}) GROUP BY kind ORDER BY kind").fetchall()
    return time.perf_counter() - start


def main() -> None:
    case, rows_file, n, now, directory = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
    package = case.split("-")[0]
    try:
        __import__(package)
        __import__("pyarrow")
    except ImportError as e:
        print(f"skip: {e}")
        return
    rows = np.fromfile(rows_file, dtype=ROW)
    if case == "lancedb-evict-lru":
        seconds = lancedb_evict(rows, n, now, directory, True)
    elif case == "lancedb-evict-expired":
        seconds = lancedb_evict(rows, n, now, directory, False)
    elif case == "lancedb-reembed":
        seconds = lancedb_reembed(rows, n, directory, int(sys.argv[6]), int(sys.argv[7]))
    elif case == "duckdb-summaries":
        seconds = duckdb_summaries(rows, now, directory)
    else:
        raise SystemExit(f"unknown case {case}")
    print(f"{seconds:.6f}")


if __name__ == "__main__":
    main()
