"""The catalog's system tables joined with stored tables and read by
correlated subqueries, seeded against PostgreSQL 15 over random schemas
(the parts both catalogs describe alike: user tables in schema public,
their column names and positions)."""
import os
import random

import dadidazod as dz

K = "correct horse"

QUERIES = [
    "SELECT t.table_name, c.column_name, c.ordinal_position FROM information_schema.tables AS t "
    "JOIN information_schema.columns AS c ON c.table_name = t.table_name AND c.table_schema = t.table_schema "
    "WHERE t.table_schema = 'public' AND t.table_type = 'BASE TABLE'",
    "SELECT w.name, t.table_type FROM wanted AS w LEFT JOIN information_schema.tables AS t "
    "ON t.table_name = w.name AND t.table_schema = 'public'",
    "SELECT c.table_name, w.id FROM information_schema.columns AS c RIGHT JOIN wanted AS w "
    "ON w.name = c.table_name AND c.column_name = w.col WHERE c.table_schema = 'public' OR c.table_schema IS NULL",
    "SELECT w.name FROM wanted AS w WHERE EXISTS (SELECT 1 FROM information_schema.columns AS c "
    "WHERE c.table_schema = 'public' AND c.table_name = w.name AND c.column_name = w.col)",
    "SELECT w.id, (SELECT count(*) FROM information_schema.columns AS c "
    "WHERE c.table_schema = 'public' AND c.table_name = w.name) FROM wanted AS w",
    "SELECT t.table_name FROM information_schema.tables AS t WHERE t.table_schema = 'public' "
    "AND t.table_name NOT IN (SELECT w.name FROM wanted AS w WHERE w.col = 'id' AND w.name IS NOT NULL)",
    "SELECT t.table_name, x.n FROM information_schema.tables AS t, LATERAL (SELECT count(*) AS n "
    "FROM information_schema.columns AS c WHERE c.table_name = t.table_name AND c.table_schema = 'public') AS x "
    "WHERE t.table_schema = 'public'",
]


def test_system_tables_in_joins_agree_with_postgres(pg):
    seed = int(os.environ.get("DZ_SEED", random.randrange(1 << 30)))
    rng = random.Random(seed)
    compared = 0
    for _ in range(6):
        ours = dz.connect(None, key=K)
        with pg.cursor() as cur:
            cur.execute("DROP SCHEMA public CASCADE")
            cur.execute("CREATE SCHEMA public")
            names = []
            for i in range(rng.randint(0, 4)):
                name = f"t{i}"
                cols = ["id INTEGER PRIMARY KEY"] + [f"{c} INTEGER" for c in rng.sample("abcxyz", rng.randint(0, 4))]
                ddl = f"CREATE TABLE {name} ({', '.join(cols)})"
                ours.execute(ddl)
                cur.execute(ddl)
                names.append(name)
            ddl = "CREATE TABLE wanted (id INTEGER PRIMARY KEY, name TEXT, col TEXT)"
            ours.execute(ddl)
            cur.execute(ddl)
            for i in range(rng.randint(0, 6)):
                name = rng.choice(names + ["wanted", "gone", None])
                col = rng.choice(["id", "a", "x", "name", None])
                values = (i + 1, name, col)
                ours.execute("INSERT INTO wanted VALUES ($1, $2, $3)", list(values))
                cur.execute("INSERT INTO wanted VALUES (%s, %s, %s)", values)
            for q in QUERIES:
                cur.execute(q)
                expected = sorted(map(repr, cur.fetchall()))
                got = sorted(map(repr, (tuple(r) for r in ours.query(q).rows)))
                assert got == expected, (seed, q)
                compared += len(expected)
        ours.close()
    assert compared > 0
