// A golden transcript: compared line by line with the file at `path`, or
// written there when DADIDAZOD_RECORD_GOLDEN=1 (the test then skips).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace dz::mcp {

inline void expect_golden_transcript(const std::filesystem::path& path, const std::vector<std::string>& transcript) {
  if (const char* record = ::getenv("DADIDAZOD_RECORD_GOLDEN"); record != nullptr && std::string(record) == "1") {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (const std::string& line : transcript) out << line << "\n";
    ASSERT_TRUE(out.good()) << path;
    GTEST_SKIP() << "recorded " << path;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << path;
  std::string line;
  size_t n = 0;
  while (std::getline(in, line)) {
    ASSERT_LT(n, transcript.size()) << "the transcript ended early";
    ASSERT_EQ(transcript[n], line) << "line " << n + 1 << " of " << path;
    ++n;
  }
  EXPECT_EQ(n, transcript.size());
}

}  // namespace dz::mcp
