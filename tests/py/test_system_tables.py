"""The catalog tables against a model: seeded catalogs whose four
information_schema listings a Python model derives, and the time-zone tables
against zoneinfo at pinned instants."""

import datetime
import random
import zoneinfo

import pytest

import dadidazod as dz

from conftest import FAST, K

CANCELLED = r"^storage error: the operation was cancelled$"
TYPES = ["INTEGER", "TEXT", "REAL", "BOOLEAN", "JSONB", "TIMESTAMP"]


def q(name):
    return '"' + name + '"'


class Catalog:
    """A random catalog: its DDL and what each information_schema table
    lists for it."""

    def __init__(self, rng):
        self.rng = rng
        self.tables = []  # dicts, in creation order
        self.ddl = []
        taken = set()
        prefixes = ["ab", "Ab", "aB", "abc", "x", "X_", "zz"]
        for _ in range(rng.randint(1, 6)):
            while True:
                name = rng.choice(prefixes) + rng.choice(["", "1", "c", "C", "_t"])
                if name.lower() not in taken:
                    taken.add(name.lower())
                    break
            self.add_table(name)
        self.add_indexes()

    def add_table(self, name):
        rng = self.rng
        cols = []
        used = set()

        def column_name():
            while True:
                c = rng.choice(["a", "A", "b", "id", "Id", "c", "val", "Val"]) + rng.choice(["", "1", "x", "X"])
                if c.lower() not in used:
                    used.add(c.lower())
                    return c

        for _ in range(rng.randint(1, 5)):
            col = {"name": column_name(), "type": rng.choice(TYPES), "not_null": rng.random() < 0.3,
                   "default": None, "check": None}
            if col["type"] == "INTEGER":
                if rng.random() < 0.3:
                    col["default"] = str(rng.randint(0, 99))
                if rng.random() < 0.3:
                    col["check"] = {"name": rng.choice([None, "ck_" + col["name"]])}
            cols.append(col)
        key_count = min(len(cols), rng.randint(1, 3))
        key = rng.sample(range(len(cols)), key_count)  # shuffled key order
        for k in key:
            cols[k]["not_null"] = True  # key columns are NOT NULL
        fks = []
        parents = [t for t in self.tables if all(t["cols"][k]["type"] == "INTEGER" for k in t["key"])]
        for _ in range(rng.randint(0, 3) if parents else 0):
            parent = rng.choice(parents)
            child = []
            for k in parent["key"]:
                child.append(len(cols))
                cols.append({"name": column_name(), "type": "INTEGER", "not_null": False, "default": None,
                             "check": None})
            # Some given names are ones an unnamed key would be shown under.
            fk_name = rng.choice([None, None, "fk_" + name.lower() + str(len(fks)), name + "_fkey", name + "_fkey1"])
            if fk_name in [fk["name"] for fk in fks]:
                fk_name = None
            fks.append({"name": fk_name, "cols": child, "parent": parent, "explicit": rng.random() < 0.5})
        checks = [{"name": rng.choice([None, "tc_" + name.lower() + str(i), name + "_fkey" + str(i + 1)])}
                  for i in range(rng.randint(0, 2))]
        table = {"name": name, "cols": cols, "key": key, "fks": fks, "checks": checks, "indexes": []}
        parts = []
        for c in cols:
            s = q(c["name"]) + " " + c["type"]
            if c["not_null"]:
                s += " NOT NULL"
            if c["default"] is not None:
                s += " DEFAULT " + c["default"]
            if c["check"] is not None:
                if c["check"]["name"]:
                    s += " CONSTRAINT " + q(c["check"]["name"])
                s += " CHECK (" + q(c["name"]) + " > 0)"
            parts.append(s)
        parts.append("PRIMARY KEY (" + ", ".join(q(cols[k]["name"]) for k in key) + ")")
        for fk in fks:
            s = ""
            if fk["name"]:
                s += "CONSTRAINT " + q(fk["name"]) + " "
            s += "FOREIGN KEY (" + ", ".join(q(cols[c]["name"]) for c in fk["cols"]) + ") REFERENCES "
            s += q(fk["parent"]["name"])
            if fk["explicit"]:
                s += " (" + ", ".join(q(fk["parent"]["cols"][k]["name"]) for k in fk["parent"]["key"]) + ")"
            parts.append(s)
        for ck in checks:
            s = ""
            if ck["name"]:
                s += "CONSTRAINT " + q(ck["name"]) + " "
            parts.append(s + "CHECK (" + q(cols[key[0]]["name"]) + " IS NOT NULL)")
        self.ddl.append("CREATE TABLE " + q(name) + " (" + ", ".join(parts) + ")")
        self.tables.append(table)

    def add_indexes(self):
        rng = self.rng
        for n in range(rng.randint(0, 4)):
            table = rng.choice(self.tables)
            col = rng.choice(table["cols"])
            unique = rng.random() < 0.5
            name = rng.choice(["Ix", "ix", "u", table["name"] + "_fkey"]) + str(n)
            self.ddl.append("CREATE " + ("UNIQUE " if unique else "") + "INDEX " + q(name) + " ON " +
                            q(table["name"]) + " (" + q(col["name"]) + ")")
            # Index names are kept lower-cased; the table may hold no rows, so
            # a unique index always builds.
            table["indexes"].append({"name": name.lower(), "unique": unique})

    def by_name(self):
        return sorted(self.tables, key=lambda t: t["name"].encode())

    def tables_rows(self):
        return [("vantrel", "public", t["name"], "BASE TABLE") for t in self.by_name()]

    def columns_rows(self):
        rows = []
        for t in self.by_name():
            for i, c in enumerate(t["cols"]):
                rows.append(("vantrel", "public", t["name"], c["name"], i + 1, c["default"],
                             "NO" if c["not_null"] else "YES", c["type"]))
        return rows

    @staticmethod
    def fk_names(t):
        """Given names kept; the unnamed keys get {table}_fkey, then
        {table}_fkey1, 2, ..., past every name the table already shows."""
        n = t["name"]
        shown = {n + "_pkey"} | {fk["name"] for fk in t["fks"] if fk["name"]}
        shown |= {ck["name"] or n + "_check" for ck in t["checks"]}
        shown |= {c["check"]["name"] or f"{n}_{c['name']}_check" for c in t["cols"] if c["check"]}
        shown |= {ix["name"] for ix in t["indexes"] if ix["unique"]}
        names, k = [], 0
        for fk in t["fks"]:
            name = fk["name"]
            if name is None:
                name = n + "_fkey"
                while name in shown:
                    k += 1
                    name = f"{n}_fkey{k}"
                shown.add(name)
            names.append(name)
        return names

    def constraints_rows(self):
        rows = []
        for t in self.by_name():
            n = t["name"]

            def row(cname, kind):
                return ("vantrel", "public", cname, "vantrel", "public", n, kind)

            rows.append(row(n + "_pkey", "PRIMARY KEY"))
            rows += [row(name, "FOREIGN KEY") for name in self.fk_names(t)]
            rows += [row(ck["name"] or n + "_check", "CHECK") for ck in t["checks"]]
            rows += [row(c["check"]["name"] or f"{n}_{c['name']}_check", "CHECK") for c in t["cols"] if c["check"]]
            rows += [row(ix["name"], "UNIQUE") for ix in t["indexes"] if ix["unique"]]
        return rows

    def key_usage_rows(self):
        rows = []
        for t in self.by_name():
            n = t["name"]
            for i, k in enumerate(t["key"]):
                rows.append(("vantrel", "public", n + "_pkey", "vantrel", "public", n, t["cols"][k]["name"], i + 1,
                             None, None))
            for fk, name in zip(t["fks"], self.fk_names(t)):
                parent = fk["parent"]
                for i, c in enumerate(fk["cols"]):
                    # Written or omitted, the list shows the parent's key
                    # names as stored.
                    referenced = parent["cols"][parent["key"][i]]["name"]
                    rows.append(("vantrel", "public", name, "vantrel", "public", n,
                                 t["cols"][c]["name"], i + 1, parent["name"], referenced))
        return rows


@pytest.fixture
def hdb(hooks):
    """A database of the hooks' own engine, which their switches reach."""
    d = hooks.connect(None, key=K)
    yield d
    d.close()


def test_information_schema_matches_a_model_of_200_catalogs(hooks, hdb):
    seed = random.randrange(2**32)
    rng = random.Random(seed)
    for n in range(200):
        catalog = Catalog(rng)
        for sql in catalog.ddl:
            hdb.execute(sql)
        expected = {
            "information_schema.tables": catalog.tables_rows(),
            "information_schema.columns": catalog.columns_rows(),
            "information_schema.table_constraints": catalog.constraints_rows(),
            "information_schema.key_column_usage": catalog.key_usage_rows(),
        }
        for table, rows in expected.items():
            where = f"seed {seed}, catalog {n}, {table}"
            assert hdb.query("SELECT * FROM " + table).rows == rows, where
            token = dz.CancelToken()
            hdb.set_cancel(token)
            assert hdb.query("SELECT * FROM " + table).rows == rows, where
            # Tripped at one of the first polls every scan makes.
            hooks.trip_at_scan_poll(rng.randint(1, 3))
            try:
                with pytest.raises(dz.OperationalError, match=CANCELLED):
                    hdb.query("SELECT * FROM " + table)
            finally:
                hooks.trip_at_scan_poll(0)
            hdb.set_cancel()
            assert token.is_cancelled, where
        for table in reversed(catalog.tables):
            hdb.execute("DROP TABLE " + q(table["name"]))


@pytest.mark.parametrize("ddl,names", [
    ("a INTEGER REFERENCES parent(id), b INTEGER, FOREIGN KEY (b) REFERENCES parent(o)",
     [("child_fkey", "a"), ("child_fkey1", "b")]),
    ("a INTEGER REFERENCES parent(id)", [("child_fkey", "a")]),
    # A given name is kept; the unnamed keys step past it.
    ("a INTEGER REFERENCES parent(id), b INTEGER, CONSTRAINT child_fkey FOREIGN KEY (b) REFERENCES parent(o)",
     [("child_fkey1", "a"), ("child_fkey", "b")]),
    ("a INTEGER REFERENCES parent(id), b INTEGER CONSTRAINT child_fkey1 REFERENCES parent(o), "
     "c INTEGER REFERENCES parent(id)", [("child_fkey", "a"), ("child_fkey1", "b"), ("child_fkey2", "c")]),
    # Past the names of the other kinds of constraint too.
    ("a INTEGER REFERENCES parent(id), CONSTRAINT child_fkey CHECK (a > 0)", [("child_fkey1", "a")]),
])
def test_every_foreign_key_of_a_table_has_its_own_name(tmp_path, ddl, names):
    path = str(tmp_path / "fk.db")
    d = dz.connect(path, key=K, options=FAST)
    d.execute("CREATE TABLE parent (id INTEGER PRIMARY KEY, o INTEGER UNIQUE)")
    d.execute("CREATE TABLE child (id INTEGER PRIMARY KEY, " + ddl + ")")
    constraints = "SELECT constraint_name FROM information_schema.table_constraints " \
                  "WHERE table_name = 'child' AND constraint_type = 'FOREIGN KEY'"
    usage = "SELECT constraint_name, column_name, ordinal_position FROM information_schema.key_column_usage " \
            "WHERE table_name = 'child' AND referenced_table_name IS NOT NULL"
    expected = ([(name,) for name, _ in names], [(name, column, 1) for name, column in names])
    assert (d.query(constraints).rows, d.query(usage).rows) == expected
    d.close()
    # Made up from the stored definition alone: the same after reopening.
    d = dz.connect(path, key=K)
    assert (d.query(constraints).rows, d.query(usage).rows) == expected
    d.close()

def test_columns_scan_trips_at_any_poll(hooks, hdb):
    db = hdb
    for t in range(30):
        db.execute(f"CREATE TABLE t{t} (" + ", ".join(f"c{i} INTEGER" for i in range(10)) + ")")
    # Entry, after collecting, before every 64th of 300 columns, at the end.
    polls = 2 + 5 + 1
    for n in range(1, polls + 1):
        db.set_cancel(dz.CancelToken())
        hooks.trip_at_scan_poll(n)
        try:
            with pytest.raises(dz.OperationalError, match=CANCELLED):
                db.query("SELECT * FROM information_schema.columns")
        finally:
            hooks.trip_at_scan_poll(0)
    db.set_cancel()
    assert len(db.query("SELECT * FROM information_schema.columns").rows) == 300


INSTANTS = [datetime.datetime(2024, 1, 15, 12, 0, tzinfo=datetime.timezone.utc),
            datetime.datetime(2024, 7, 15, 12, 0, tzinfo=datetime.timezone.utc)]


@pytest.mark.parametrize("instant", INSTANTS, ids=["january", "july"])
def test_time_zone_tables_match_zoneinfo(hooks, hdb, instant):
    db = hdb
    hooks.pin_zone_instant(int(instant.timestamp()))
    try:
        assert db.query("SELECT utc_offset, is_dst FROM pg_timezone_names WHERE name = 'UTC'").rows == [
            ({"months": 0, "days": 0, "micros": 0}, False)]
        names = db.query("SELECT name, utc_offset, is_dst FROM pg_timezone_names").rows
        abbrevs = db.query("SELECT * FROM pg_timezone_abbrevs").rows
        assert db.query("SELECT * FROM timezone_abbrevs").rows == abbrevs
    finally:
        hooks.pin_zone_instant(None)
    assert len(names) > 300
    expected_abbrevs = {}
    for name, offset, dst in names:
        zone = zoneinfo.ZoneInfo(name)
        local = instant.astimezone(zone)
        want = {"months": 0, "days": 0, "micros": int(local.utcoffset().total_seconds()) * 1_000_000}
        assert (name, offset, dst) == (name, want, bool(local.dst())), name
        expected_abbrevs.setdefault(local.tzname(), (local.tzname(), want, bool(local.dst())))
    assert abbrevs == list(expected_abbrevs.values())
    new_york = dict((n, (o, d)) for n, o, d in names)["America/New_York"]
    if instant.month == 1:
        assert new_york == ({"months": 0, "days": 0, "micros": -18_000_000_000}, False)
    else:
        assert new_york == ({"months": 0, "days": 0, "micros": -14_400_000_000}, True)
