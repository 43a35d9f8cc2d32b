// Tools that exist only in the test programs: they reach the server's
// paths that the memory tools will take (success, each error kind, a
// fault, a long run that a client cancels, an oversized result) without a
// memory engine. Shared by the C++ tests and the Python test hooks.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/scoped_cancel.hpp"
#include "mcp/protocol/jsonrpc.hpp"
#include "mcp/server/tool.hpp"
#include "sql/connection/read_budget.hpp"

namespace dz::mcp::testing {

using json::JsonValue;

inline JsonValue object_schema() { return json_object({{"type", json_str("object")}}); }

class FnTool final : public McpTool {
 public:
  using Fn = Result<JsonValue, McpToolError> (*)(const ToolContext&, const JsonValue&);
  FnTool(std::string_view name, Fn fn, ToolAnnotations annotations = {}, bool links = false)
      : name_(name), fn_(fn), annotations_(annotations), links_(links) {}
  std::string_view name() const override { return name_; }
  ToolDefinition definition() const override {
    return ToolDefinition{name_, "a test tool", object_schema(), annotations_,
                          links_ ? std::optional<JsonValue>(object_schema()) : std::nullopt};
  }
  Result<JsonValue, McpToolError> call(const ToolContext& context, JsonValue arguments) const override {
    return fn_(context, arguments);
  }
  std::vector<ResourceLink> resource_links(const ToolContext&, const JsonValue&) const override {
    if (!links_) return {};
    return {ResourceLink{"memory://atom/1", "atom 1", std::nullopt, "application/json"},
            ResourceLink{"memory://atom/2", "atom 2", "second", std::nullopt}};
  }

 private:
  std::string_view name_;
  Fn fn_;
  ToolAnnotations annotations_;
  bool links_;
};

inline const JsonValue* arg(const JsonValue& arguments, std::string_view key) {
  return arguments.as_object().find(key);
}

// Counts its calls, so that tests see which calls ran.
inline std::atomic<uint64_t> g_counted_calls{0};

inline std::vector<std::unique_ptr<McpTool>> make_test_tools() {
  std::vector<std::unique_ptr<McpTool>> tools;
  // The arguments back as the result.
  tools.push_back(std::make_unique<FnTool>(
      "test_echo", [](const ToolContext&, const JsonValue& a) -> Result<JsonValue, McpToolError> { return a; },
      ToolAnnotations{true, std::nullopt, false, std::nullopt}));
  // The same with two resource links after the text.
  tools.push_back(std::make_unique<FnTool>(
      "test_linked", [](const ToolContext&, const JsonValue& a) -> Result<JsonValue, McpToolError> { return a; },
      ToolAnnotations{}, true));
  // {"kind": 0|1|2, "message": text}: fails with that kind.
  tools.push_back(std::make_unique<FnTool>(
      "test_fail", [](const ToolContext&, const JsonValue& a) -> Result<JsonValue, McpToolError> {
        const auto kind = static_cast<McpToolErrorKind>(std::stoi(arg(a, "kind")->number_text()));
        return fail(McpToolError{kind, arg(a, "message")->as_string()});
      }));
  tools.push_back(std::make_unique<FnTool>(
      "test_throw", [](const ToolContext&, const JsonValue&) -> Result<JsonValue, McpToolError> {
        throw std::runtime_error("test tool fault");
      }));
  // {"bytes": n}: {"pad": n times "x"}, for results of a chosen size.
  tools.push_back(std::make_unique<FnTool>(
      "test_sized", [](const ToolContext&, const JsonValue& a) -> Result<JsonValue, McpToolError> {
        const uint64_t bytes = std::stoull(arg(a, "bytes")->number_text());
        return json_object({{"pad", JsonValue::string(std::string(bytes, 'x'))}});
      }));
  // Runs until its request is cancelled or, with {"until_file": path},
  // until that file exists. With {"started_file": path} it creates that
  // file first, so a test knows the worker is busy.
  tools.push_back(std::make_unique<FnTool>(
      "test_block", [](const ToolContext& c, const JsonValue& a) -> Result<JsonValue, McpToolError> {
        const JsonValue* until = arg(a, "until_file");
        if (const JsonValue* started = arg(a, "started_file")) {
          const int fd = ::open(started->as_string().c_str(), O_CREAT | O_WRONLY, 0600);
          if (fd >= 0) ::close(fd);
        }
        for (;;) {
          auto token = core::scoped_cancel_token(c.database.get());
          if (token && token->is_cancelled()) return fail(McpToolError{McpToolErrorKind::OperationFailed, "cancelled"});
          struct stat st;
          if (until != nullptr && ::stat(until->as_string().c_str(), &st) == 0) return json_object({{"released", JsonValue::boolean(true)}});
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }));
  // What the request's scopes look like from inside a tool.
  tools.push_back(std::make_unique<FnTool>(
      "test_scopes", [](const ToolContext& c, const JsonValue&) -> Result<JsonValue, McpToolError> {
        auto budget = sql::innermost_read_budget();
        auto token = core::scoped_cancel_token(c.database.get());
        return json_object({{"cancelScope", JsonValue::boolean(token.has_value())},
                            {"readRemaining", budget ? JsonValue::from_u64(budget->remaining.load()) : JsonValue::null()},
                            {"readPerItem", budget ? JsonValue::from_u64(budget->per_value_limit) : JsonValue::null()}});
      }));
  tools.push_back(std::make_unique<FnTool>(
      "test_count", [](const ToolContext&, const JsonValue&) -> Result<JsonValue, McpToolError> {
        return json_object({{"call", JsonValue::from_u64(++g_counted_calls)}});
      }));
  return tools;
}

}  // namespace dz::mcp::testing
