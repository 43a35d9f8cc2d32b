// Edge kind names and their parsing.
#include <gtest/gtest.h>

#include "mem/atoms/edge_kind.hpp"

namespace dz::mem {
namespace {

TEST(EdgeKinds, NamesRoundTripAndCodesAreFixed) {
  const char* names[] = {"causes",     "contradicts",  "refines",    "precedes",
                         "supersedes", "derived_from", "depends_on", "similar_to"};
  for (size_t code = 0; code < 8; ++code) {
    EdgeKind kind = kAllEdgeKinds[code];
    EXPECT_EQ(static_cast<size_t>(kind), code);
    EXPECT_EQ(edge_kind_name(kind), names[code]);
    auto parsed = edge_kind_from_str(names[code]);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, kind);
  }
  EXPECT_TRUE(edge_kind_is_acyclic(EdgeKind::Supersedes));
  EXPECT_TRUE(edge_kind_is_acyclic(EdgeKind::DependsOn));
  EXPECT_FALSE(edge_kind_is_acyclic(EdgeKind::Causes));
}

TEST(EdgeKinds, OnlyExactNamesParse) {
  for (const char* text : {"Derived_From", " causes", "causes ", "", "CAUSES"}) {
    auto r = edge_kind_from_str(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().display(), std::string("unknown edge kind: ") + text);
  }
}

}  // namespace
}  // namespace dz::mem
