#include "ai/tools/run_command_tool.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "ai/tools/child_process.hpp"
#include "ai/tools/path_resolution.hpp"
#include "ai/tools/tool_args.hpp"
#include "ai/tools/tool_text.hpp"
#include "base/utf8.hpp"
#include "json/json_reader.hpp"

namespace dz::ai {

namespace {

constexpr std::string_view kTool = "run_command";
constexpr std::string_view kArrayExample = "e.g. [\"test\", \"--release\"]";

bool has_space_or_control(std::string_view name) {
  size_t i = 0;
  while (i < name.size()) {
    char32_t c = 0;
    if (!next_code_point(name, i, c)) continue;
    if (is_white_space(c) || c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  }
  return false;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

ToolError bad(std::string message) { return ToolError::bad_arguments(std::string(kTool), std::move(message)); }

Result<std::vector<std::string>, ToolError> argument_vector(const json::JsonValue& arguments) {
  const json::JsonValue* args = find_arg(arguments, "args");
  if (args == nullptr || args->is_null()) return std::vector<std::string>();
  if (args->is_string()) {
    std::string_view text = trim_white_space(args->as_string());
    if (auto list = parse_args_json_array(text)) return std::move(*list);
    if (text.empty() || !text.starts_with('[')) return split_white_space(text);
    return fail(bad(fmt::format("'args' looks like a malformed JSON array; send a real array of strings, {}",
                                kArrayExample)));
  }
  if (args->is_array()) {
    std::vector<std::string> out;
    for (const json::JsonValue& item : args->as_array()) {
      if (!item.is_string()) {
        return fail(bad(fmt::format("every element of the 'args' array must be a string, {}", kArrayExample)));
      }
      out.push_back(item.as_string());
    }
    return out;
  }
  return fail(bad(
      "'args' must be an array of strings (e.g. [\"test\", \"--release\"]) or a single string split on "
      "whitespace into literal tokens (e.g. \"test --release\")"));
}

}  // namespace

bool is_path_like_program(std::string_view name) {
  if (name.empty()) return true;
  if (name.find_first_of("/\\") != std::string_view::npos) return true;
  if (name.find("..") != std::string_view::npos) return true;
  if (has_space_or_control(name)) return true;
  std::string_view trimmed = name;
  while (trimmed.ends_with('.')) trimmed.remove_suffix(1);
  if (trimmed.empty()) return true;
  std::string lower = ascii_lower(trimmed);
  if (lower == ".js") return true;
  for (std::string_view ext : {".bat", ".cmd", ".com", ".vbs", ".vbe", ".js", ".jse", ".wsf", ".wsh"}) {
    if (lower.ends_with(ext)) return true;
  }
  return false;
}

std::optional<std::vector<std::string>> parse_args_json_array(std::string_view text) {
  auto value = json::json_from_str(trim_white_space(text));
  if (!value || !value->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const json::JsonValue& item : value->as_array()) {
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.as_string());
  }
  return out;
}

Result<std::unique_ptr<RunCommandTool>, ToolError> RunCommandTool::build(const std::vector<std::string>& programs,
                                                                         const std::string& working_dir,
                                                                         uint64_t timeout_ms) {
  auto dir = canonicalize(working_dir);
  if (!dir) {
    return fail(ToolError::failed(std::string(kTool), fmt::format("working dir {} is not resolvable: {}",
                                                                  utf8_lossy(working_dir), os_error_text(dir.error()))));
  }
  std::vector<std::string> kept;
  for (const std::string& p : programs) {
    if (is_path_like_program(p)) {
      return fail(ToolError::failed(std::string(kTool),
                                    fmt::format("allowed program {} must be a bare basename", quoted(p))));
    }
    if (std::find(kept.begin(), kept.end(), p) == kept.end()) kept.push_back(p);
  }
  return std::unique_ptr<RunCommandTool>(new RunCommandTool(std::move(kept), std::move(*dir), timeout_ms));
}

llm::ToolSpec RunCommandTool::spec() const {
  using json::JsonObject;
  using json::JsonValue;
  JsonObject program;
  program.set("type", JsonValue::string("string"));
  program.set("description", JsonValue::string("executable basename; must be in the allowlist"));
  JsonObject items;
  items.set("type", JsonValue::string("string"));
  JsonObject args;
  args.set("type", JsonValue::array({JsonValue::string("array"), JsonValue::string("string")}));
  args.set("items", JsonValue::object(std::move(items)));
  args.set("description",
           JsonValue::string(
               "Argument vector, passed verbatim (no shell, no metacharacter or quote interpretation). Prefer an "
               "array, e.g. [\"test\", \"--release\"]. A plain string is also accepted and is split on whitespace "
               "into literal tokens, so \"test --release\" becomes [\"test\", \"--release\"] (NOT a shell line: "
               "\"; rm -rf /\" would just pass the literal tokens \";\" \"rm\" \"-rf\" \"/\" to the program). Use "
               "the array form when an argument legitimately contains spaces."));
  JsonObject props;
  props.set("program", JsonValue::object(std::move(program)));
  props.set("args", JsonValue::object(std::move(args)));
  JsonObject schema;
  schema.set("type", JsonValue::string("object"));
  schema.set("properties", JsonValue::object(std::move(props)));
  schema.set("required", JsonValue::array({JsonValue::string("program")}));
  return {"run_command",
          fmt::format("Run an allowlisted program (argument vector, no shell) in the working directory {} and "
                      "capture its output. The program already starts in that directory. Not an OS sandbox: that "
                      "path is only the starting directory (the program may cd elsewhere, open absolute paths, or "
                      "fork).",
                      utf8_lossy(working_dir_)),
          JsonValue::object(std::move(schema))};
}

ToolPermissions RunCommandTool::permissions() const {
  ToolPermissions p;
  p.exec = ExecPermission{programs_, working_dir_, timeout_ms_};
  return p;
}

ToolOutput RunCommandTool::call(const json::JsonValue& arguments) const {
  std::string program = DZ_TRY(required_str_arg(arguments, "program", kTool));
  if (is_path_like_program(program)) {
    return fail(ToolError::failed(std::string(kTool),
                                  "program must be a bare basename (no path separator, no '..', no whitespace, "
                                  "and not a .bat/.cmd/.com/script wrapper)"));
  }
  if (std::find(programs_.begin(), programs_.end(), program) == programs_.end()) {
    return fail(ToolError::failed(std::string(kTool), fmt::format("program {} not in allowlist; allowed programs: {}",
                                                                  quoted(program), quoted_list(programs_))));
  }
  std::vector<std::string> args = DZ_TRY(argument_vector(arguments));

  ChildRequest request{program, std::move(args), working_dir_, scrubbed_environment(), timeout_ms_,
                       kCommandOutputCap};
  auto outcome = run_child(request);
  if (!outcome) {
    if (outcome.error().kind == ChildError::Wait) {
      return fail(ToolError::failed(std::string(kTool), "waiting on the child process failed"));
    }
    return fail(ToolError::failed(std::string(kTool),
                                  fmt::format("spawn {}: {}", utf8_lossy(program), outcome.error().text)));
  }
  json::JsonObject out;
  out.set("exit_code", outcome->exit_code ? json::JsonValue::from_i64(*outcome->exit_code) : json::JsonValue());
  out.set("stderr", json::JsonValue::string(utf8_lossy(outcome->err.bytes)));
  out.set("stdout", json::JsonValue::string(utf8_lossy(outcome->out.bytes)));
  out.set("timed_out", json::JsonValue::boolean(outcome->timed_out));
  out.set("truncated", json::JsonValue::boolean(outcome->out.truncated || outcome->err.truncated));
  return output_json(json::JsonValue::object(std::move(out)));
}

}  // namespace dz::ai
