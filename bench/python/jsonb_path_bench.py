"""SQL/JSON path predicates over a stored JSONB column against PostgreSQL 15:
`SELECT count(*) FROM docs WHERE <path predicate>` over N documents of about
1 KiB (a customer object, five items, a long note), warm, the median of 3
runs. Paths that begin with member and subscript steps are walked on the
stored bytes and only the value they reach is decoded, so the figures show
what that saves on documents much larger than the part a path reads.
Ratios are PostgreSQL's time over ours (above 1: we are ahead).

    bench/json/with_postgres.sh python bench/python/jsonb_path_bench.py [--docs 1000000]
"""

import argparse
import json
import os
import resource
import statistics
import time

import dadidazod as dz

PREDICATES = [
    ("jsonb_path_exists, member chain + filter", "jsonb_path_exists(doc, '$.customer.tier ? (@ == 3)')"),
    ("jsonb_path_exists, items[*] filter", "jsonb_path_exists(doc, '$.items[*] ? (@.price > 120 && @.qty >= 3)')"),
    ("@? member chain, no filter", "doc @? '$.customer.address.city'"),
    ("jsonb_path_query_first, items[2].price", "jsonb_path_query_first(doc, '$.items[2].price') IS NOT NULL"),
    ("jsonb_path_exists, whole document (no walk)", "jsonb_path_exists(doc, '$.** ? (@ == \"zz\")')"),
]


def document(i):
    return json.dumps({
        "id": i,
        "customer": {"name": f"customer {i % 9973}", "tier": i % 5,
                     "address": ({"city": f"city {i % 97}", "zip": f"{i % 100000:05d}"} if i % 3 else {})},
        "items": [{"sku": f"a{(i * 7 + k) % 1000}x", "price": (i * 31 + k * 17) % 200, "qty": (i + k) % 6,
                   "in_stock": (i + k) % 2 == 0} for k in range(5)],
        "note": "lorem ipsum " * 40,
    })


def median_ms(run):
    run()
    times = []
    for _ in range(3):
        start = time.perf_counter()
        result = run()
        times.append((time.perf_counter() - start) * 1000)
    return statistics.median(times), result


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--docs", type=int, default=1_000_000)
    args = ap.parse_args()
    ours = dz.connect(None, key="bench", options=dz.DatabaseOptions(argon2_profile="iot"))
    ours.execute("CREATE TABLE docs (id INTEGER PRIMARY KEY, doc JSONB)")
    ours.execute("BEGIN")
    for i in range(args.docs):
        ours.execute("INSERT INTO docs VALUES ($1, CAST($2 AS JSONB))", [i, document(i)])
    ours.execute("COMMIT")

    pg = None
    if os.environ.get("DZ_BENCH_PG"):
        import psycopg
        pg = psycopg.connect(os.environ["DZ_BENCH_PG"], autocommit=True)
        pg.execute("DROP TABLE IF EXISTS docs")
        pg.execute("CREATE TABLE docs (id INTEGER PRIMARY KEY, doc JSONB)")
        with pg.cursor() as cur:
            with cur.copy("COPY docs (id, doc) FROM STDIN") as copy:
                for i in range(args.docs):
                    copy.write_row((i, document(i)))
        pg.execute("VACUUM ANALYZE docs")
    else:
        print("PostgreSQL: DZ_BENCH_PG not set (run through bench/json/with_postgres.sh); its column is left out")

    print(f"{args.docs} documents of about {len(document(1))} bytes; median ms of 3 warm runs")
    print(f"{'predicate':46}{'ours':>10}{'PG':>10}{'PG/ours':>9}  rows")
    for label, predicate in PREDICATES:
        sql = f"SELECT count(*) FROM docs WHERE {predicate}"
        ours_ms, ours_rows = median_ms(lambda: ours.query(sql).rows)
        line = f"{label:46}{ours_ms:10.1f}"
        if pg is not None:
            pg_ms, pg_rows = median_ms(lambda: pg.execute(sql).fetchall())
            same = "" if [tuple(r) for r in pg_rows] == [tuple(r) for r in ours_rows] else "  (counts differ)"
            line += f"{pg_ms:10.1f}{pg_ms / ours_ms:9.2f}  {ours_rows[0][0]}{same}"
        else:
            line += f"{'':10}{'':9}  {ours_rows[0][0]}"
        print(line)
    print(f"peak RSS {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:.0f} MiB")


if __name__ == "__main__":
    main()
