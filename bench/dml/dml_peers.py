"""The UPDATE and DELETE cases of dml_bench on PostgreSQL 15 and DuckDB.

Same rows and statements as the C++ program (which times ours beside
SQLite), one transaction per case, the fill untimed: t (id, n, a, b, c,
body) with rows (i, i, i % 10, i % 7, i % 13, text); parents with ten
children each under ON DELETE CASCADE; the plain table p (id, n NOT NULL,
m); upsert counters of 1000 rows a statement. The variants that only
switch our own paths (row by row, general path, single pass) have one
peer figure, printed once under the first variant's name.

PostgreSQL runs on loopback beside us (bench/json/with_postgres.sh: fsync
off, parallel query and JIT off); its full-text case uses a GIN index on
to_tsvector('simple', body). DuckDB runs in memory with threads=1; it has
no ON DELETE CASCADE and no full-text index without its extension, so
those cases print "n/a" or use a plain index, as marked.

    bench/dml/run_dml_bench.sh [ROWS]
"""

import os
import sys
import time

try:
    import duckdb
except ImportError:  # peers are optional: report what is there
    duckdb = None
try:
    import psycopg
except ImportError:
    psycopg = None

WORDS = "(ARRAY['apple','pear','plum','fig','kiwi','lime'])"
T_CREATE = "CREATE TABLE t (id BIGINT PRIMARY KEY, n BIGINT, a BIGINT, b BIGINT, c BIGINT, body TEXT)"
THREE = ["CREATE INDEX t_a ON t (a)", "CREATE INDEX t_b ON t (b)", "CREATE INDEX t_ab ON t (a, b)"]


def t_fill(peer, rows, body):
    text = (f"{WORDS}[i % 6 + 1] || ' ' || {WORDS}[(i {peer.idiv} 6) % 6 + 1] || ' tree'" if body else "'x'")
    return f"INSERT INTO t SELECT i, i, i % 10, i % 7, i % 13, {text} FROM {peer.series(rows)} AS s(i)"


def cases(rows):
    n = str(rows)
    tenth = max(1, rows // 10)
    parents = max(1, rows // 100)
    out = [
        ("UPDATE t SET n = n + 1, index on a (" + n + ")", "t", ["CREATE INDEX t_a ON t (a)"], rows, False,
         ["UPDATE t SET n = n + 1"]),
        ("UPDATE unindexed column, 1 index", "t", ["CREATE INDEX t_a ON t (a)"], rows, False, ["UPDATE t SET c = c + 1"]),
        ("UPDATE indexed column, 1 index", "t", ["CREATE INDEX t_a ON t (a)"], rows, False, ["UPDATE t SET a = a + 1"]),
        ("UPDATE unindexed column, 3 indexes", "t", THREE, rows, False, ["UPDATE t SET c = c + 1"]),
        ("UPDATE indexed column, 3 indexes", "t", THREE, rows, False, ["UPDATE t SET a = a + 1"]),
        ("UPDATE full-text column (" + str(tenth) + ")", "t", ["FTS"], tenth, True,
         ["UPDATE t SET body = body || ' leaf'"]),
        ("DELETE WHERE a = 3 through an index (10 %)", "t", ["CREATE INDEX t_a ON t (a)"], rows, False,
         ["DELETE FROM t WHERE a = 3"]),
        ("DELETE FROM t (direct and row by row)", "t", ["CREATE INDEX t_a ON t (a)"], rows, False, ["DELETE FROM t"]),
        ("DELETE cascade (" + str(parents) + " parents x 10)", "cascade", [], parents, False, ["DELETE FROM p"]),
        ("UPDATE p SET n = n + 1 WHERE id >= 0 (" + n + ")", "p", [], rows, False,
         ["UPDATE p SET n = n + 1 WHERE id >= 0"]),
        ("UPDATE p SET m = m + 1 (" + n + ")", "p", [], rows, False, ["UPDATE p SET m = m + 1"]),
    ]
    for keys in (10_000, rows):
        statements = []
        for i in range(0, rows, 1000):
            values = ", ".join("(%d, 1)" % ((j * 7919) % keys) for j in range(i, min(rows, i + 1000)))
            statements.append(f"INSERT INTO kv VALUES {values} ON CONFLICT (k) DO UPDATE SET n = kv.n + 1")
        out.append((f"upsert counters, {keys} keys ({n} rows)", "kv", [], rows, False, statements))
    return out


class Postgres:
    name = "postgres"
    idiv = "/"

    def __init__(self, dsn):
        self.conn = psycopg.connect(dsn, autocommit=True)

    def series(self, rows):
        return f"generate_series(0, {rows - 1})"

    def reset(self):
        self.conn.execute("DROP TABLE IF EXISTS t, c, p, kv CASCADE")

    def fts_index(self):
        return "CREATE INDEX t_fts ON t USING gin (to_tsvector('simple', body))"

    def run(self, sql):
        self.conn.execute(sql)

    def timed(self, statements):
        t0 = time.perf_counter()
        with self.conn.transaction():
            for s in statements:
                self.conn.execute(s)
        return time.perf_counter() - t0

    def finish_fill(self):
        self.conn.execute("VACUUM ANALYZE")


class Duck:
    name = "duckdb"
    idiv = "//"

    def __init__(self):
        self.conn = duckdb.connect(":memory:", config={"threads": 1})

    def series(self, rows):
        return f"range(0, {rows})"

    def reset(self):
        for table in ("t", "c", "p", "kv"):
            self.conn.execute(f"DROP TABLE IF EXISTS {table}")

    def fts_index(self):
        return "CREATE INDEX t_body ON t (body)"

    def run(self, sql):
        self.conn.execute(sql)

    def timed(self, statements):
        t0 = time.perf_counter()
        self.conn.execute("BEGIN")
        for s in statements:
            self.conn.execute(s)
        self.conn.execute("COMMIT")
        return time.perf_counter() - t0

    def finish_fill(self):
        pass


def prepare(peer, kind, ddl, rows, body):
    peer.reset()
    if kind == "t":
        peer.run(T_CREATE)
        for s in ddl:
            peer.run(peer.fts_index() if s == "FTS" else s)
        peer.run(t_fill(peer, rows, body))
    elif kind == "p":
        peer.run("CREATE TABLE p (id BIGINT PRIMARY KEY, n BIGINT NOT NULL, m BIGINT)")
        peer.run(f"INSERT INTO p SELECT i, i, i FROM {peer.series(rows)} AS s(i)")
    elif kind == "kv":
        peer.run("CREATE TABLE kv (k BIGINT PRIMARY KEY, n BIGINT NOT NULL)")
    elif kind == "cascade":
        if isinstance(peer, Duck):
            raise NotImplementedError("no ON DELETE CASCADE")
        peer.run("CREATE TABLE p (id BIGINT PRIMARY KEY)")
        peer.run("CREATE TABLE c (id BIGINT PRIMARY KEY, pid BIGINT REFERENCES p(id) ON DELETE CASCADE)")
        peer.run("CREATE INDEX c_pid ON c (pid)")
        peer.run(f"INSERT INTO p SELECT i FROM {peer.series(rows)} AS s(i)")
        peer.run(f"INSERT INTO c SELECT i, i {peer.idiv} 10 FROM {peer.series(rows * 10)} AS s(i)")
    peer.finish_fill()


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    peers = []
    dsn = os.environ.get("DZ_BENCH_PG")
    if psycopg is not None and dsn:
        peers.append(Postgres(dsn))
    else:
        print("PostgreSQL peer not available (run through bench/dml/run_dml_bench.sh)")
    if duckdb is not None:
        peers.append(Duck())
    else:
        print("DuckDB peer not available (pip install duckdb)")
    for name, kind, ddl, n, body, statements in cases(rows):
        figures = []
        for peer in peers:
            try:
                prepare(peer, kind, ddl, n, body)
                figures.append(f"{peer.name} {peer.timed(statements):7.3f} s")
            except NotImplementedError as why:
                figures.append(f"{peer.name} n/a ({why})")
            except Exception as error:  # a peer's refusal is a figure too
                figures.append(f"{peer.name} error: {str(error).splitlines()[0]}")
        print(f"{name:<58} " + "   ".join(figures), flush=True)


if __name__ == "__main__":
    main()
