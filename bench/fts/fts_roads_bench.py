"""Full-text queries answered from the index: ranked top-10, primary keys
of a conjunction and a phrase, through `Database.query`, against SQLite FTS5
(`ORDER BY rank`, porter tokenizer) and PostgreSQL 15 with a GIN index
(`ORDER BY ts_rank`) when run under bench/json/with_postgres.sh (it reads
DZ_BENCH_PG). DuckDB is not a peer here: its fts extension is downloaded
at first use, which an offline machine cannot do.

The documents are those of fts_bench: 50 to 200 words drawn (seeded, Zipf)
from the system word list, a full stop now and then. Per query: the median
of 7 warm runs per engine, the number of rows (ranked: the ids returned,
which differ by ranking function) and the ratio ours/peer (below 1: we are
ahead); then the peak RSS of the process.

    python bench/fts/fts_roads_bench.py [--docs 1000000] [--words /usr/share/dict/american-english]
    bench/json/with_postgres.sh python bench/fts/fts_roads_bench.py   # with the PostgreSQL peer
"""

import argparse
import bisect
import os
import random
import resource
import sqlite3
import statistics
import tempfile
import time

import dadidazod as dz

try:
    import psycopg
except ImportError:  # the peer is optional: report what is there
    psycopg = None

SEED = 20261214


def ranked_words(path, rng):
    with open(path, encoding="utf-8", errors="replace") as f:
        words = [w.strip() for w in f]
    words = [w for w in words if w and w.isascii() and w.isalpha()]
    rng.shuffle(words)
    return words


def corpus(ranked, n, rng):
    cumulative = []
    total = 0.0
    for r in range(len(ranked)):
        total += 1.0 / (r + 1)
        cumulative.append(total)
    for _ in range(n):
        count = 50 + rng.randrange(151)
        parts = []
        for i in range(count):
            r = min(bisect.bisect_left(cumulative, rng.uniform(0.0, total)), len(ranked) - 1)
            if i:
                parts.append(". " if rng.randrange(12) == 0 else " ")
            parts.append(ranked[r])
        parts.append(".")
        yield "".join(parts)


def query_words(ranked, start, count):
    out = []
    for w in ranked[start:]:
        if len(w) >= 6 and w[0].islower():
            out.append(w)
            if len(out) == count:
                break
    return out


def median_time(run, repeats=7):
    times = []
    result = None
    for _ in range(repeats):
        start = time.perf_counter()
        result = run()
        times.append(time.perf_counter() - start)
    return statistics.median(times), result


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--docs", type=int, default=1_000_000)
    ap.add_argument("--words", default="/usr/share/dict/american-english")
    args = ap.parse_args()

    rng = random.Random(SEED)
    ranked = ranked_words(args.words, rng)
    bodies = list(corpus(ranked, args.docs, rng))
    head = query_words(ranked, 0, 2)
    mid = query_words(ranked, 20, 2)
    # (label, our tsquery, FTS5 match, PostgreSQL tsquery, kind)
    cases = [
        ("ranked top-10, one frequent word", head[0], head[0], head[0], "ranked"),
        ("ranked top-10, two-word AND", f"{head[0]} & {head[1]}", f"{head[0]} AND {head[1]}",
         f"{head[0]} & {head[1]}", "ranked"),
        ("PK-only, two-word AND", f"{mid[0]} & {mid[1]}", f"{mid[0]} AND {mid[1]}", f"{mid[0]} & {mid[1]}", "keys"),
        ("PK-only phrase", f"{head[0]} <-> {head[1]}", f'"{head[0]} {head[1]}"', f"{head[0]} <-> {head[1]}",
         "keys"),
    ]

    scratch = tempfile.mkdtemp(prefix="dz-fts-roads-")
    ours = dz.connect(os.path.join(scratch, "ours.db"), key="bench",
                      options=dz.DatabaseOptions(argon2_profile="iot"))
    ours.execute("CREATE TABLE docs (id INTEGER PRIMARY KEY, tsv TSVECTOR)")
    start = time.perf_counter()
    ours.execute("BEGIN")
    for i, body in enumerate(bodies, 1):
        ours.execute("INSERT INTO docs VALUES ($1, to_tsvector($2))", [i, body])
    ours.execute("COMMIT")
    ours.execute("CREATE INDEX docs_tsv ON docs USING fts (tsv)")
    print(f"{args.docs} documents; ours loaded and indexed in {time.perf_counter() - start:.1f} s")

    lite = sqlite3.connect(os.path.join(scratch, "fts5.db"))
    lite.execute("CREATE VIRTUAL TABLE docs USING fts5(body, tokenize='porter')")
    lite.executemany("INSERT INTO docs(rowid, body) VALUES (?, ?)", enumerate(bodies, 1))
    lite.commit()

    pg = None
    if psycopg is not None and os.environ.get("DZ_BENCH_PG"):
        pg = psycopg.connect(os.environ["DZ_BENCH_PG"], autocommit=True)
        pg.execute("CREATE TABLE docs (id integer PRIMARY KEY, body text, tsv tsvector)")
        with pg.cursor().copy("COPY docs (id, body) FROM STDIN") as copy:
            for i, body in enumerate(bodies, 1):
                copy.write_row((i, body))
        # The server builds the vectors from the same text; the text itself
        # then goes, so that the heap holds what ours holds.
        pg.execute("UPDATE docs SET tsv = to_tsvector('english', body)")
        pg.execute("ALTER TABLE docs DROP COLUMN body")
        pg.execute("VACUUM FULL docs")
        pg.execute("CREATE INDEX docs_tsv ON docs USING gin (tsv)")
        pg.execute("ANALYZE docs")
    del bodies

    def ours_run(kind, q):
        if kind == "ranked":
            sql = (f"SELECT id, ts_rank(tsv, to_tsquery('{q}')) AS r FROM docs WHERE tsv @@ to_tsquery('{q}') "
                   f"ORDER BY r DESC LIMIT 10")
        else:
            sql = f"SELECT id FROM docs WHERE tsv @@ to_tsquery('{q}')"
        return lambda: ours.query(sql).rows

    def lite_run(kind, q):
        if kind == "ranked":
            sql = "SELECT rowid, rank FROM docs WHERE docs MATCH ? ORDER BY rank LIMIT 10"
        else:
            sql = "SELECT rowid FROM docs WHERE docs MATCH ?"
        return lambda: lite.execute(sql, (q,)).fetchall()

    def pg_run(kind, q):
        if kind == "ranked":
            sql = ("SELECT id, ts_rank(tsv, q) AS r FROM docs, to_tsquery('english', %s) q WHERE tsv @@ q "
                   "ORDER BY r DESC LIMIT 10")
        else:
            sql = "SELECT id FROM docs WHERE tsv @@ to_tsquery('english', %s)"
        return lambda: pg.execute(sql, (q,)).fetchall()

    names = ["ours", "fts5"] + (["postgres"] if pg else [])
    print("seconds (median of 7, warm), rows returned, ratio ours/peer (below 1: ours ahead)")
    print(f"{'query':36}" + "".join(f"{n:>22}" for n in names) + "".join(f"{'/' + n:>10}" for n in names[1:]))
    for label, ours_q, lite_q, pg_q, kind in cases:
        runs = [ours_run(kind, ours_q), lite_run(kind, lite_q)] + ([pg_run(kind, pg_q)] if pg else [])
        figures = [median_time(run) for run in runs]
        line = f"{label:36}" + "".join(f"{t:14.5f} ({len(r):5d})" for t, r in figures)
        line += "".join(f"{figures[0][0] / t:10.2f}" for t, _ in figures[1:])
        print(line)
    print("queries:", "; ".join(f"{label}: {q}" for label, q, _, _, _ in cases))
    print(f"peak RSS {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:.0f} MiB")
    ours.close()


if __name__ == "__main__":
    main()
