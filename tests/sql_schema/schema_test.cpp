#include <gtest/gtest.h>

#include "sql/schema/foreign_keys.hpp"
#include "sql/schema/schema.hpp"
#include "test_support.hpp"

namespace dz::sql {
namespace {

using testing::column;
using testing::make_table;

TableSchema simple(std::string name) { return make_table(std::move(name), {column("id", ValueKind::Integer)}, {0}); }

ForeignKeyConstraint fk_to(std::string parent, std::vector<uint16_t> cols, std::vector<std::string> refs) {
  ForeignKeyConstraint fk;
  fk.columns = std::move(cols);
  fk.foreign_table = std::move(parent);
  fk.referred_columns = std::move(refs);
  return fk;
}

TEST(SchemaLookups, FoldingTempMatviewAndTransitionAliases) {
  Schema s;
  s.register_table(simple("users"));
  ASSERT_NE(s.table("Users"), nullptr);
  EXPECT_EQ(s.table("users"), s.table("USERS"));

  s.register_table(simple("t"));
  s.register_table(simple("__temp_1_t"));
  s.register_temp_alias("t", "__temp_1_t");
  EXPECT_EQ(s.table("t")->name, "__temp_1_t");
  s.tables.erase("__temp_1_t");
  EXPECT_EQ(s.table("t"), nullptr);  // no fallback to the permanent t

  s.register_table(simple("m"));
  s.register_table(simple("__mv_m"));
  s.matviews["m"] = MatviewDef{"m", "SELECT 1", "__mv_m", true, 0};
  EXPECT_EQ(s.table("m")->name, "__mv_m");

  s.transition_tables["__trans_x_1_new"] = std::make_shared<const TableSchema>(simple("__trans_x_1_new"));
  EXPECT_EQ(s.table("newrows"), nullptr);
  push_transition_aliases(NameMap{{"newrows", "__trans_x_1_new"}});
  EXPECT_EQ(s.table("newrows")->name, "__trans_x_1_new");
  push_transition_aliases(NameMap{{"users", "missing"}});
  EXPECT_EQ(s.table("users")->name, "users");  // an alias to nothing is ignored
  pop_transition_aliases();
  pop_transition_aliases();
  EXPECT_EQ(s.table("newrows"), nullptr);
}

TEST(SchemaRollback, GenerationRules) {
  Schema s;
  s.register_table(simple("a"));
  s.register_table(simple("a"));
  EXPECT_EQ(s.generation, 2u);
  EXPECT_EQ(s.tables.size(), 1u);

  SchemaSnapshot snap = s.snapshot();
  s.register_table(simple("b"));
  const uint64_t before_restore = s.generation;
  s.restore(std::move(snap));
  EXPECT_EQ(s.table("b"), nullptr);
  EXPECT_EQ(s.generation, before_restore + 1);

  const uint64_t g = s.generation;
  s.restore(s.snapshot());
  EXPECT_EQ(s.generation, g);

  s.written_tables.insert("x");
  SchemaCells cells = s.snapshot_cells();
  s.written_tables.clear();
  s.appended_tables["y"] = 3;
  s.restore_cells(std::move(cells));
  EXPECT_TRUE(s.written_tables.contains("x"));
  EXPECT_TRUE(s.appended_tables.empty());
}

TEST(SchemaDefinitions, EqualityIndexOfCollatedKey) {
  TableSchema integer_key = simple("p");
  integer_key.indexes.push_back(testing::plain_index("u", {0}, true));
  EXPECT_FALSE(integer_key.indexes[0].matches_columns(integer_key));

  TableSchema rtrim = make_table("p", {testing::collated(column("k", ValueKind::Text), Collation::Rtrim)}, {0});
  EXPECT_FALSE(testing::plain_index("u", {0}, true, {Collation::NoCase}).matches_columns(rtrim));
  EXPECT_TRUE(testing::plain_index("u", {0}, true, {Collation::Rtrim}).matches_columns(rtrim));
  EXPECT_FALSE(testing::plain_index("u", {0}, false, {Collation::Rtrim}).matches_columns(rtrim));
}

TEST(ForeignKeys, ResolutionCases) {
  TableSchema parent = make_table("p",
                                  {column("id", ValueKind::Integer), column("Code", ValueKind::Text),
                                   testing::collated(column("ci", ValueKind::Text), Collation::NoCase)},
                                  {0});
  EXPECT_TRUE(resolve_foreign_key(parent, fk_to("p", {0}, {"ID"})));  // binary key backs itself

  EXPECT_EQ(resolve_foreign_key(parent, fk_to("p", {0}, {"nope"})).error().display(), "column 'nope' not found");
  EXPECT_EQ(resolve_foreign_key(parent, fk_to("p", {0, 1}, {"id"})).error().display(),
            "FOREIGN KEY constraint violated: foreign key column count mismatch");
  EXPECT_EQ(resolve_foreign_key(parent, fk_to("p", {0}, {"code"})).error().display(),
            "FOREIGN KEY constraint violated: no compatible unique index backs the referenced columns in 'p'");
  parent.indexes.push_back(testing::plain_index("uc", {1}, true, {Collation::NoCase}));
  EXPECT_TRUE(resolve_foreign_key(parent, fk_to("p", {0}, {"code"})));  // NOCASE index over a BINARY column
  parent.indexes.push_back(testing::plain_index("uci", {2}, true));
  EXPECT_FALSE(resolve_foreign_key(parent, fk_to("p", {0}, {"ci"})));  // BINARY index over a NOCASE column
  IndexDef partial = testing::plain_index("part", {2}, true, {Collation::NoCase});
  partial.predicate_sql = "ci";
  parent.indexes.push_back(partial);
  EXPECT_FALSE(resolve_foreign_key(parent, fk_to("p", {0}, {"ci"})));

  TableSchema nocase_key = make_table("p", {testing::collated(column("k", ValueKind::Text), Collation::NoCase)}, {0});
  EXPECT_EQ(resolve_foreign_key(nocase_key, fk_to("p", {0}, {"k"})).error().display(),
            "FOREIGN KEY constraint violated: no equality index backs the primary key in 'p'");
  nocase_key.indexes.push_back(testing::plain_index("__pk_p", {0}, true, {Collation::NoCase}));
  EXPECT_TRUE(resolve_foreign_key(nocase_key, fk_to("p", {0}, {"k"})));

  TableSchema two = make_table("q", {column("a", ValueKind::Integer), column("b", ValueKind::Integer)}, {0, 1});
  EXPECT_TRUE(resolve_foreign_key(two, fk_to("q", {0, 1}, {"a", "b"})));
  EXPECT_FALSE(resolve_foreign_key(two, fk_to("q", {0, 1}, {"b", "a"})));  // another order needs an index
}

TEST(ForeignKeys, NotesNameOnlyKeysThatCanGetAnIndex) {
  Schema s;
  s.register_table(simple("p"));
  TableSchema c = make_table("c", {column("id", ValueKind::Integer), column("pid", ValueKind::Integer),
                                   column("x", ValueKind::Integer)}, {0});
  c.foreign_keys.push_back(fk_to("p", {1}, {"id"}));
  s.register_table(c);
  EXPECT_EQ(s.missing_fk_index_table, "c");

  c.indexes.push_back(testing::plain_index("i", {1, 2}));  // leading columns are not enough
  s.register_table(c);
  EXPECT_EQ(s.missing_fk_index_table, "c");
  c.indexes.push_back(testing::plain_index("j", {1}));
  s.register_table(c);
  EXPECT_FALSE(s.missing_fk_index_table);

  // A key whose parent is gone, or whose parent has no backing index, is
  // left to fail where it is used: it does not hold every write hostage.
  TableSchema orphan = c;
  orphan.name = "o";
  orphan.indexes.clear();
  orphan.foreign_keys = {fk_to("gone", {1}, {"id"}), fk_to("p", {2}, {"x_missing"})};
  s.register_table(orphan);
  EXPECT_FALSE(s.missing_fk_index_table);

  TableSchema self = make_table("s", {column("id", ValueKind::Integer), column("up", ValueKind::Integer)}, {0});
  self.foreign_keys.push_back(fk_to("s", {1}, {"id"}));
  s.register_table(self);
  EXPECT_EQ(s.missing_fk_index_table, "s");

  Schema pk;
  pk.register_table(make_table("t", {testing::collated(column("k", ValueKind::Text), Collation::NoCase)}, {0}));
  EXPECT_EQ(pk.missing_pk_index_table, "t");
}

TEST(VolatileExpressions, NoteAndAddedColumnDefault) {
  Schema s;
  s.register_table(simple("plain"));
  EXPECT_FALSE(s.legacy_volatile_note);
  TableSchema g = make_table("g", {column("id", ValueKind::Integer),
                                   testing::generated(column("at", ValueKind::Timestamp), "coalesce(id, now())",
                                                      GeneratedKind::Stored)},
                             {0});
  s.register_table(g);
  EXPECT_EQ(s.legacy_volatile_note, "generated column \"g.at\" calls volatile function NOW()");
  SchemaSnapshot clean = s.snapshot();
  s.tables.erase("g");
  TableSchema p = simple("p");
  IndexDef partial = testing::plain_index("recent", {0});
  partial.predicate_expr = Box<Expr>(testing::parse_test_expr("id > random()"));
  partial.predicate_sql = "id > random()";
  p.indexes.push_back(std::move(partial));
  s.register_table(p);
  EXPECT_EQ(s.legacy_volatile_note, "predicate of partial index \"recent\" on table \"p\" calls volatile function RANDOM()");

  EXPECT_EQ(check_added_column_default(testing::parse_test_expr("now()")).error().display(),
            "unsupported: volatile function NOW() not allowed in DEFAULT of an added column");
  EXPECT_TRUE(check_added_column_default(testing::parse_test_expr("7")));
  EXPECT_FALSE(check_added_column_default(testing::parse_test_expr("(SELECT max(x) FROM t WHERE y < now())")));
}

TEST(SchemaOrder, NamesSortByteWise) {
  std::vector<TableSchema> tables = {simple("b"), simple("ab"), simple("a"), simple("B")};
  sort_tables_by_name(tables);
  EXPECT_EQ(tables[0].name, "B");
  EXPECT_EQ(tables[1].name, "a");
  EXPECT_EQ(tables[2].name, "ab");
  EXPECT_EQ(tables[3].name, "b");
}

}  // namespace
}  // namespace dz::sql
