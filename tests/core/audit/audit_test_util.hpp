// Shared fixtures of the audit tests: a temporary directory, a key, and a
// byte-level snapshot of the audit files.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/audit/audit_log.hpp"

namespace dz::core::audit::testing {

namespace fs = std::filesystem;

inline AuditKey test_key(uint8_t fill = 0x42) {
  AuditKey k;
  for (size_t i = 0; i < k.size(); ++i) k.data()[i] = static_cast<uint8_t>(fill + i);
  return k;
}

inline constexpr uint64_t kFileId = 0x0123456789ABCDEFull;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "dz-audit-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    if (made == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = made;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline std::vector<uint8_t> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const fs::path& p, const std::vector<uint8_t>& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Every file under the directory (recursively), by relative path; directories
// appear with a trailing slash and no content.
using Snapshot = std::map<std::string, std::vector<uint8_t>>;

inline Snapshot snapshot(const fs::path& dir) {
  Snapshot s;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string rel = fs::relative(e.path(), dir).string();
    if (e.is_directory())
      s[rel + "/"] = {};
    else
      s[rel] = read_file(e.path());
  }
  return s;
}

// The declared count is advisory and rewritten without a sync: comparisons
// of generation files ignore it.
inline std::vector<uint8_t> mask_count(std::vector<uint8_t> b) {
  if (b.size() >= 32) std::fill(b.begin() + 24, b.begin() + 32, 0);
  return b;
}

inline Snapshot masked(Snapshot s) {
  for (auto& [name, bytes] : s) bytes = mask_count(std::move(bytes));
  return s;
}

inline std::string error_text(const storage::StorageError& e) { return e.display(); }

template <class T>
std::string error_of(const Result<T, storage::StorageError>& r) {
  return r ? std::string("<success>") : r.error().display();
}

inline AuditSettings settings(uint64_t max_file_size, uint32_t retention) {
  AuditSettings s;
  s.max_file_size = max_file_size;
  s.max_rotated_files = retention;
  return s;
}

inline std::unique_ptr<AuditLog> open_log(const fs::path& a, const AuditSettings& s = {}, uint32_t version = 2,
                                          const AuditKey& key = test_key()) {
  auto log = AuditLog::open_or_create(a, kFileId, key, s, false, version);
  EXPECT_TRUE(log) << error_of(log);
  if (!log) return nullptr;
  (*log)->confirm_first_event();
  return std::move(*log);
}

inline void append_n(AuditLog& log, int n, size_t detail_size = 0) {
  for (int i = 0; i < n; ++i) {
    std::vector<uint8_t> detail(detail_size, static_cast<uint8_t>(i));
    auto r = log.append(2, detail);
    ASSERT_TRUE(r) << error_of(r);
  }
}

}  // namespace dz::core::audit::testing
