// Comparison and string-test operands made of member steps (and a final
// [*]) are followed without item lists; the same operand in parentheses takes the general
// evaluation. Over random documents both spellings must give the same items,
// or the same error, in lax and strict mode, as filters and as predicates.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "json/json_reader.hpp"
#include "json/json_writer.hpp"
#include "jsonpath/eval.hpp"
#include "jsonpath/parser.hpp"

using namespace dz::jsonpath;
using dz::json::JsonValue;

namespace {

std::string run(const std::string& path, const JsonValue& doc, bool first_only) {
  auto parsed = parse_json_path(path);
  if (!parsed) return "PARSE " + parsed.error().display();
  EvalOptions options;
  options.first_only = first_only;
  auto r = eval_json_path(*parsed, doc, JsonValue(), options);
  if (!r) return "ERROR " + r.error().error.display();
  std::string out;
  for (const PathItem& item : *r) out += *dz::json::render_json(item.value()) + ";";
  return out;
}

class Gen {
 public:
  explicit Gen(uint64_t seed) : rng_(seed) {}
  int pick(int n) { return static_cast<int>(rng_() % static_cast<uint64_t>(n)); }
  template <class T, size_t N>
  const T& one_of(const T (&a)[N]) { return a[pick(static_cast<int>(N))]; }

  std::string scalar() {
    static const char* const kScalars[] = {"1", "1.50", "1.5", "-0", "0", "2", "1e1", "\"x\"", "\"xy\"", "\"ab\"",
                                           "true", "false", "null"};
    return one_of(kScalars);
  }
  std::string value(int depth) {
    const int k = pick(depth > 1 ? 5 : 10);
    if (k < 5) return scalar();
    if (k < 7) return "[" + value(depth + 1) + "," + scalar() + (pick(2) ? "]" : "," + scalar() + "]");
    return object(depth + 1);
  }
  std::string object(int depth) {
    static const char* const kKeys[] = {"a", "b", "c"};
    std::string out = "{";
    for (const char* key : kKeys) {
      if (pick(6) == 0) continue;
      if (out.size() > 1) out += ",";
      out += "\"" + std::string(key) + "\":" + value(depth);
    }
    return out + "}";
  }
  std::string document() {
    std::string items = "[";
    const int n = pick(4);
    for (int i = 0; i < n; ++i) items += (i ? "," : "") + (pick(5) ? object(1) : value(1));
    return "{\"items\":" + items + "],\"k\":" + value(1) + "}";
  }
  // A member-step operand and its parenthesized twin.
  std::pair<std::string, std::string> chain() {
    static const char* const kStarts[] = {"@", "@", "@", "$"};
    static const char* const kSteps[] = {".a", ".b", ".c", ".k", ".items"};
    std::string s = one_of(kStarts);
    const int steps = pick(3);
    if (s == "$" && steps == 0) s += ".k";
    for (int i = 0; i < steps; ++i) s += one_of(kSteps);
    if (pick(3) == 0) s += "[*]";
    return {s, "(" + s + ")"};
  }

 private:
  std::mt19937_64 rng_;
};

TEST(QuickOperands, AgreeWithTheGeneralEvaluation) {
  Gen g(20261214);
  static const char* const kOps[] = {"==", "!=", "<", "<=", ">", ">="};
  int selected = 0;
  for (int iter = 0; iter < 20000; ++iter) {
    auto doc = dz::json::json_from_str(g.document());
    ASSERT_TRUE(doc);
    const std::string mode = g.pick(2) ? "strict " : "";
    auto [left, left_general] = g.chain();
    std::string quick, general;
    switch (g.pick(4)) {
      case 0: {  // chain against a literal
        const std::string lit = g.scalar();
        const std::string op = g.one_of(kOps);
        quick = left + " " + op + " " + lit;
        general = left_general + " " + op + " " + lit;
        break;
      }
      case 1: {  // chain against a chain
        auto [right, right_general] = g.chain();
        const std::string op = g.one_of(kOps);
        quick = left + " " + op + " " + right;
        general = left_general + " " + op + " " + right_general;
        break;
      }
      case 2:
        quick = left + " like_regex \"^x\"";
        general = left_general + " like_regex \"^x\"";
        break;
      default:
        quick = left + " starts with \"a\"";
        general = left_general + " starts with \"a\"";
        break;
    }
    const bool first_only = g.pick(2);
    std::vector<std::string> shapes = {mode + "$.items[*] ? (%)", mode + "$.items ? (%)",
                                       mode + "$.items[*] ? (% && @.a == 1)"};
    if (quick.find('@') == std::string::npos) shapes.push_back(mode + "%");  // @ is only allowed in filters
    for (const std::string& shape : shapes) {
      const auto fill = [&](const std::string& pred) {
        std::string p = shape;
        return p.replace(p.find('%'), 1, pred);
      };
      const std::string want = run(fill(general), *doc, first_only);
      ASSERT_FALSE(want.starts_with("PARSE")) << fill(general) << " " << want;
      EXPECT_EQ(run(fill(quick), *doc, first_only), want) << fill(quick) << " over " << *dz::json::render_json(*doc);
      selected += !want.empty() && !want.starts_with("ERROR") && want != "false;" && want != "null;";
    }
  }
  EXPECT_GT(selected, 500);  // enough cases that select something
}

// Literal operands with item methods are evaluated once per evaluation and
// reused; in parentheses they are evaluated every time. Failing constants
// must fail (and turn into unknown) on every use, not only the first.
TEST(QuickOperands, ConstantOperandsAgreeWithRepeatedEvaluation) {
  const char* const docs[] = {
      R"({"items":[{"d":"2024-10-14","n":"1.5"},{"d":"2024-10-15","n":2},{"d":"2024-10-16 10:00:00","n":"x"},{"d":7}]})",
      R"({"items":[{"d":"2024-10-20"},{"d":"bad"},{},{"d":"2024-01-01T00:00:00+02:00"}]})",
  };
  const char* const constants[] = {
      R"("2024-10-15".datetime())",        R"("2024-10-15 12:00:00".datetime().date())",
      R"("bad".datetime())",                R"("2024-10-15".datetime("yyyy-mm-dd"))",
      R"("1.50".double())",                 R"("2".number().abs())",
      R"("2024-10-15T00:00:00+05:00".datetime())",
  };
  const char* const lefts[] = {"@.d.datetime()", "@.n.double()", "@.n", "@.d.datetime().date()"};
  const char* const ops[] = {">=", "==", "<"};
  for (const char* doc_text : docs) {
    auto doc = dz::json::json_from_str(doc_text);
    ASSERT_TRUE(doc);
    for (const char* c : constants) {
      for (const char* left : lefts) {
        for (const char* op : ops) {
          for (const char* mode : {"", "strict "}) {
            const std::string cached = std::string(mode) + "$.items[*] ? (" + left + " " + op + " " + c + ")";
            const std::string fresh = std::string(mode) + "$.items[*] ? (" + left + " " + op + " (" + c + "))";
            EXPECT_EQ(run(cached, *doc, false), run(fresh, *doc, false)) << cached << " over " << doc_text;
          }
        }
      }
    }
  }
  // The same constant on both sides and in two filters of one path.
  auto doc = dz::json::json_from_str(docs[0]);
  EXPECT_EQ(run(R"($.items[*] ? (@.d.datetime() >= "2024-10-15".datetime()) ? (@.d.datetime() < "2024-10-16".datetime()).d)",
                *doc, false),
            "\"2024-10-15\";");
}

}  // namespace
