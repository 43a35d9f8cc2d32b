#include <gtest/gtest.h>

#include <vector>

#include "mem/annseg/annseg_record.hpp"
#include "mem/engine/region_row.hpp"

namespace dz::mem {
namespace {

using sql::Value;

std::vector<Value> good_row() {
  return {Value::integer(7),    Value::integer(8),       Value::text("cosine"), Value::text("m1"),
          Value::integer(1),    Value::integer(3),       Value::integer(0)};
}

// "ok" or the error's text.
std::string decode(std::vector<Value> row) {
  auto r = region_row_from_values(row);
  return r ? "ok" : r.error().display();
}

TEST(RegionRowDecoding, EachColumnsAcceptanceRule) {
  struct Case {
    size_t column;
    Value value;
    std::string expected;
  };
  const Case cases[] = {
      {0, Value::text("7"), "expected integer, got Text(\"7\")"},
      {0, Value::integer(-1), "stored region id -1 is out of range"},
      {1, Value::integer(-1), "stored embedding_dim out of range"},
      {1, Value::integer(65536), "stored embedding_dim out of range"},
      {1, Value::integer(0), "ok"},
      {1, Value::integer(65535), "ok"},
      {2, Value::text("L2"), "unknown stored metric 'L2'"},
      {2, Value::text("cosine "), "unknown stored metric 'cosine '"},
      {2, Value::integer(1), "expected text, got Integer(1)"},
      {3, Value::null(), "expected text, got Null"},
      {4, Value::integer(2), "stored encrypted must be INTEGER 0 or 1, got Integer(2)"},
      {4, Value::text("1"), "stored encrypted must be INTEGER 0 or 1, got Text(\"1\")"},
      {5, Value::integer(4294967296), "rsk_slot out of range"},
      {5, Value::integer(-1), "rsk_slot out of range"},
      {5, Value::integer(4294967295), "ok"},
      {5, Value::text("3"), "expected integer rsk_slot, got Text(\"3\")"},
      {5, Value::null(), "ok"},
      {6, Value::integer(-1), "key generation out of range"},
      {6, Value::real(1.0), "expected integer key generation, got Real(1.0)"},
      {6, Value::null(), "ok"},
  };
  for (const Case& c : cases) {
    std::vector<Value> row = good_row();
    row[c.column] = c.value;
    EXPECT_EQ(decode(row), c.expected) << "column " << c.column;
  }
  std::vector<Value> short_row = good_row();
  short_row.pop_back();
  EXPECT_EQ(decode(short_row), "region row has 6 columns, expected 7");
  // Slot and generation decode independently.
  std::vector<Value> half = good_row();
  half[6] = Value::null();
  auto row = region_row_from_values(half);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->rsk_slot, 3u);
  EXPECT_FALSE(row->rsk_gen);
}

TEST(RegionRowDecoding, MetadataAndReembedMark) {
  struct Case {
    std::optional<std::string> metadata;
    std::string expected;  // "none", "mark", or the error text
  };
  const std::string all =
      R"("reembed_to_model": "m2", "reembed_to_metric": "l2", "reembed_done_through": 0, "reembed_phase": "vectors")";
  auto with_dim = [&](const std::string& dim) { return "{" + all + ", \"reembed_to_dim\": " + dim + "}"; };
  const std::string bad_dim = "memory region 7 has an incomplete or invalid re-embed mark (reembed_to_dim)";
  const Case cases[] = {
      {std::nullopt, "none"},
      {"{}", "none"},
      {R"({"owner": "x"})", "none"},
      {"[1]", "memory region metadata must be a JSON object"},
      {"{", "malformed"},
      {R"({"reembed_phase": "vectors"})",
       "memory region 7 has an incomplete or invalid re-embed mark (reembed_to_model)"},
      {with_dim("768"), "mark"},
      {with_dim("768.0"), bad_dim},
      {with_dim("7.68e2"), bad_dim},
      {with_dim("\"768\""), bad_dim},
      {with_dim("0"), bad_dim},
      {with_dim("65536"), bad_dim},
      {with_dim("-1"), bad_dim},
      {R"({"reembed_to_model": "", "reembed_to_dim": 8, "reembed_to_metric": "l2", "reembed_done_through": 0, "reembed_phase": "vectors"})",
       "memory region 7 has an incomplete or invalid re-embed mark (reembed_to_model)"},
      {R"({"reembed_to_model": "m", "reembed_to_dim": 8, "reembed_to_metric": "L2", "reembed_done_through": 0, "reembed_phase": "vectors"})",
       "memory region 7 has an incomplete or invalid re-embed mark (reembed_to_metric)"},
      {R"({"reembed_to_model": "m", "reembed_to_dim": 8, "reembed_to_metric": "l2", "reembed_done_through": -1, "reembed_phase": "vectors"})",
       "memory region 7 has an incomplete or invalid re-embed mark (reembed_done_through)"},
      {R"({"reembed_to_model": "m", "reembed_to_dim": 8, "reembed_to_metric": "l2", "reembed_done_through": 0, "reembed_phase": "Repair"})",
       "memory region 7 has an incomplete or invalid re-embed mark (reembed_phase)"},
  };
  for (const Case& c : cases) {
    auto mark = parse_reembed_mark(c.metadata, 7);
    std::string got = !mark ? mark.error().display() : *mark ? "mark" : "none";
    if (c.expected == "malformed") {
      EXPECT_TRUE(got.starts_with("memory region metadata is malformed JSON: ")) << got;
    } else {
      EXPECT_EQ(got, c.expected) << c.metadata.value_or("NULL");
    }
  }
  auto mark = parse_reembed_mark(with_dim("768"), 7);
  ASSERT_TRUE(mark && *mark);
  EXPECT_EQ((*mark)->to_dim, 768);
  EXPECT_EQ((*mark)->to_model, "m2");
  EXPECT_EQ((*mark)->phase, ReembedPhase::Vectors);
}

TEST(RegionRowDecoding, TableNamesAndTheirParsers) {
  EXPECT_EQ(atom_table_name(768, EmbeddingMetric::Cosine, false), "memory_atoms_d768_cosine");
  EXPECT_EQ(atom_table_name(384, EmbeddingMetric::L2, true), "memory_atoms_d384_l2_enc");
  for (const char* good : {"memory_atoms_d0_cosine_enc", "memory_atoms_d65535_inner_enc", "memory_atoms_d8_l2_enc"})
    EXPECT_TRUE(parse_enc_atom_table_name(good)) << good;
  for (const char* bad : {"memory_atoms_d08_l2_enc", "memory_atoms_d+8_l2_enc", "memory_atoms_d65536_l2_enc",
                          "memory_atoms_d8_l2", "memory_atoms_d8_L2_enc", "memory_atoms_d_l2_enc"})
    EXPECT_FALSE(parse_enc_atom_table_name(bad)) << bad;
  auto seg = parse_sealed_segment_table_name("__annseg_r12__memory_atoms_d8_l2_enc");
  ASSERT_TRUE(seg);
  EXPECT_EQ(seg->first, 12);
  EXPECT_EQ(seg->second, "memory_atoms_d8_l2_enc");
  for (const char* bad : {"__annseg_r012__memory_atoms_d8_l2_enc", "__annseg_r12__memory_atoms_d8_l2",
                          "__annseg_rx__memory_atoms_d8_l2_enc", "__annseg_memory_atoms_d8_l2_enc"})
    EXPECT_FALSE(parse_sealed_segment_table_name(bad)) << bad;
}

}  // namespace
}  // namespace dz::mem
