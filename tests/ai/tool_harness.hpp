// Calling tools the way an agent does: through a ToolTable, with arguments
// given as JSON text; and a scratch directory tree removed afterwards.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "ai/tools/tool_table.hpp"
#include "json/json_reader.hpp"

namespace dz::ai::testing {

inline json::JsonValue parse(std::string_view text) {
  auto v = json::json_from_str(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : json::JsonValue();
}

inline ToolOutput call_tool(const ToolTable& table, std::string name, std::string_view args_json) {
  return table.call(llm::ToolCall{"call-1", std::move(name), parse(args_json)});
}

// The display text of the call's error, or "ok: " and its output.
inline std::string outcome_text(const ToolOutput& out) {
  return out ? "ok: " + *out : out.error().display();
}

class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "dz-ai-XXXXXX").string();
    char* made = mkdtemp(tmpl.data());
    EXPECT_NE(made, nullptr);
    path_ = std::filesystem::canonical(tmpl).string();
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

  void write(std::string_view rel, std::string_view bytes) const {
    std::ofstream f(*this / rel, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  std::string read(std::string_view rel) const {
    std::ifstream f(*this / rel, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  void mkdir(std::string_view rel) const { std::filesystem::create_directories(*this / rel); }
  void symlink(std::string_view target, std::string_view rel) const {
    std::filesystem::create_symlink(std::string(target), *this / rel);
  }

 private:
  std::string path_;
};

}  // namespace dz::ai::testing
