// Payload containment against PostgreSQL 15: seeded random payload and
// filter pairs, each judged by PostgreSQL's `jsonb @>`, by our SQL `@>` on
// JSONB and by the in-memory containment that filters encrypted regions.
// Numbers come from a set whose texts all differ in value (1 and 1.0 may
// differ here and not there), and all lie within the double range. Skipped
// where PostgreSQL 15 is not installed.
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "atoms_fixture.hpp"
#include "json/json_reader.hpp"
#include "json/json_writer.hpp"
#include "mem/sealed/payload_containment.hpp"

namespace dz::mem::testing {
namespace {

namespace fs = std::filesystem;
using json::JsonValue;

const fs::path kPgBin = "/usr/lib/postgresql/15/bin";

// The output of a shell command, and whether it exited with 0.
std::pair<bool, std::string> shell(const std::string& command) {
  std::string out;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return {false, "popen failed"};
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int status = ::pclose(p);
  return {status == 0, out};
}

// A throwaway server on a Unix socket in its own directory, run as the
// postgres user when we are root (the server refuses to run as root).
class PgServer {
 public:
  // Empty when the server came up, else why not.
  std::string start() {
    if (::access((kPgBin / "pg_ctl").c_str(), X_OK) != 0) return "PostgreSQL 15 is not installed";
    char tmpl[] = "/tmp/dz-pg-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return "mkdtemp failed";
    work_ = tmpl;
    ::chmod(work_.c_str(), 0755);
    if (::geteuid() == 0) {
      const struct passwd* pw = ::getpwnam("postgres");
      if (pw == nullptr) return "no postgres user";
      if (::chown(work_.c_str(), pw->pw_uid, pw->pw_gid) != 0) return "chown failed";
      as_ = "runuser -u postgres -- ";
    }
    port_ = 20000 + static_cast<int>(::getpid() % 20000);
    auto [init_ok, init_out] = shell(as_ + (kPgBin / "initdb").string() + " -D " + (work_ / "data").string() +
                                     " -U postgres --auth=trust -E UTF8 --locale=C");
    if (!init_ok) return "initdb failed: " + init_out;
    auto [start_ok, start_out] =
        shell(as_ + (kPgBin / "pg_ctl").string() + " -D " + (work_ / "data").string() + " -l " +
              (work_ / "log").string() + " -w -o \"-c listen_addresses='' -k " + work_.string() + " -p " +
              std::to_string(port_) + " -c fsync=off -c synchronous_commit=off\" start");
    if (!start_ok) return "the server did not start: " + start_out;
    started_ = true;
    return "";
  }
  // psql's unaligned, tuples-only output of a script.
  std::pair<bool, std::string> run_script(const std::string& sql) {
    const fs::path file = work_ / "script.sql";
    std::ofstream(file) << sql;
    ::chmod(file.c_str(), 0644);
    return shell(as_ + (kPgBin / "psql").string() + " -X -q -At -v ON_ERROR_STOP=1 -h " + work_.string() + " -p " +
                 std::to_string(port_) + " -U postgres -d postgres -f " + file.string());
  }
  ~PgServer() {
    if (started_) shell(as_ + (kPgBin / "pg_ctl").string() + " -D " + (work_ / "data").string() + " -m immediate stop");
    if (!work_.empty()) {
      std::error_code ec;
      fs::remove_all(work_, ec);
    }
  }

 private:
  fs::path work_;
  std::string as_;
  int port_ = 0;
  bool started_ = false;
};

class Pairs {
 public:
  explicit Pairs(uint32_t seed) : rng_(seed) {}
  JsonValue value(int depth) {
    static const char* const kNumbers[] = {"0", "1", "2", "-3", "2.5", "0.125", "1e300", "-7.75"};
    // JSON string bodies, already escaped.
    static const char* const kStrings[] = {"a", "b", "", "é", "a b", "\\\"q\\\"", "\\\\", "1"};
    switch (rng_() % (depth > 0 ? 8 : 5)) {
      case 0: return JsonValue::null();
      case 1: return JsonValue::boolean(rng_() % 2);
      case 2: return *json::json_from_str(kNumbers[rng_() % 8]);
      case 3:
      case 4: return *json::json_from_str("\"" + std::string(kStrings[rng_() % 8]) + "\"");
      case 5:
      case 6: {
        json::JsonArray items;
        for (uint32_t i = 0, n = rng_() % 4; i < n; ++i) items.push_back(value(depth - 1));
        return JsonValue::array(std::move(items));
      }
      default: {
        std::string text = "{";
        for (uint32_t i = 0, n = rng_() % 4; i < n; ++i) {
          if (i) text += ",";
          text += "\"" + std::string(1, static_cast<char>('k' + rng_() % 3)) + "\":" + write(value(depth - 1));
        }
        return *json::json_from_str(text + "}");
      }
    }
  }
  // Often a part of the payload, so that both answers occur.
  JsonValue filter_for(const JsonValue& payload, int depth) {
    const uint32_t pick = rng_() % 4;
    if (pick == 0) return value(depth);
    if (payload.is_object() && !payload.as_object().empty()) {
      const auto& m = payload.as_object().members()[rng_() % payload.as_object().size()];
      std::string text = "{\"" + m.first + "\":" + write(pick == 1 ? m.second : filter_for(m.second, depth - 1)) + "}";
      return *json::json_from_str(text);
    }
    if (payload.is_array() && !payload.as_array().empty()) {
      const JsonValue& item = payload.as_array()[rng_() % payload.as_array().size()];
      if (pick == 1 && !item.is_array() && !item.is_object()) return item;  // a scalar in an array
      json::JsonArray items{pick == 2 ? filter_for(item, depth - 1) : item};
      return JsonValue::array(std::move(items));
    }
    return payload;
  }
  static std::string write(const JsonValue& v) { return json::render_json(v).value(); }

 private:
  std::mt19937 rng_;
};

TEST_F(AtomsTest, ContainmentAgreesWithPostgres) {
  PgServer pg;
  if (std::string why = pg.start(); !why.empty()) GTEST_SKIP() << why;
  const uint32_t seed = 0x5eed1e55;
  SCOPED_TRACE("seed " + std::to_string(seed));
  Pairs gen(seed);
  constexpr size_t kPairs = 10000;
  std::vector<std::pair<std::string, std::string>> pairs;
  for (size_t i = 0; i < kPairs; ++i) {
    JsonValue payload = gen.value(3);
    JsonValue filter = gen.filter_for(payload, 3);
    pairs.emplace_back(Pairs::write(payload), Pairs::write(filter));
  }
  auto values = [&](std::string_view cast) {
    std::string out;
    for (size_t i = 0; i < pairs.size(); ++i) {
      out += (i ? ",(" : "(") + std::to_string(i) + ", $q$" + pairs[i].first + "$q$" + std::string(cast) + ", $q$" +
             pairs[i].second + "$q$" + std::string(cast) + ")";
    }
    return out;
  };
  auto [ok, pg_out] = pg.run_script("SELECT (a @> b)::int FROM (VALUES " + values("::jsonb") +
                                    ") AS t(i, a, b) ORDER BY i;\n");
  ASSERT_TRUE(ok) << pg_out.substr(0, 2000);
  std::vector<bool> pg_says;
  std::istringstream lines(pg_out);
  for (std::string line; std::getline(lines, line);) pg_says.push_back(line == "1");
  ASSERT_EQ(pg_says.size(), kPairs);

  size_t matches = 0;
  for (size_t i = 0; i < kPairs; ++i) {
    const JsonValue payload = *json::json_from_str(pairs[i].first);
    const JsonValue filter = *json::json_from_str(pairs[i].second);
    EXPECT_EQ(json_contains(payload, filter), pg_says[i]) << pairs[i].first << " @> " << pairs[i].second;
    matches += pg_says[i];
    if (HasFailure()) return;
  }
  // Both answers occur often enough to mean something.
  EXPECT_GT(matches, kPairs / 5);
  EXPECT_LT(matches, kPairs * 4 / 5);

  // Our SQL operator on JSONB.
  auto conn = sql();
  ASSERT_EQ(exec("CREATE TABLE pairs (i INTEGER PRIMARY KEY, a TEXT, b TEXT)", *conn), "ok");
  ASSERT_EQ(exec("BEGIN", *conn), "ok");
  for (size_t i = 0; i < kPairs; ++i) {
    const sql::Value params[] = {sql::Value::integer(static_cast<int64_t>(i)), sql::Value::text(pairs[i].first),
                                 sql::Value::text(pairs[i].second)};
    ASSERT_TRUE(conn->execute_params("INSERT INTO pairs VALUES ($1, $2, $3)", params));
  }
  ASSERT_EQ(exec("COMMIT", *conn), "ok");
  auto r = conn->query("SELECT i, CAST(a AS JSONB) @> CAST(b AS JSONB) FROM pairs ORDER BY i", {});
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(r->rows.size(), kPairs);
  for (const auto& row : r->rows) {
    const auto i = static_cast<size_t>(row[0].as_integer());
    EXPECT_EQ(row[1].as_bool(), pg_says[i]) << "SQL: " << pairs[i].first << " @> " << pairs[i].second;
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace dz::mem::testing
