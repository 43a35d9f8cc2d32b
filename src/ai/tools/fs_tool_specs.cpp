// What the filesystem tools tell the model about themselves.
#include <fmt/format.h>

#include "ai/tools/fs_tools.hpp"
#include "ai/tools/path_resolution.hpp"

namespace dz::ai {

namespace {

using json::JsonObject;
using json::JsonValue;

JsonValue str(std::string s) { return JsonValue::string(std::move(s)); }

JsonValue string_property(std::string description) {
  JsonObject p;
  p.set("type", str("string"));
  p.set("description", str(std::move(description)));
  return JsonValue::object(std::move(p));
}

JsonValue object_schema(JsonObject properties, std::vector<std::string> required) {
  json::JsonArray req;
  for (std::string& r : required) req.push_back(str(std::move(r)));
  JsonObject schema;
  schema.set("type", str("object"));
  schema.set("properties", JsonValue::object(std::move(properties)));
  schema.set("required", JsonValue::array(std::move(req)));
  return JsonValue::object(std::move(schema));
}

ToolPermissions fs_permissions(std::vector<std::string> read, std::vector<std::string> write) {
  ToolPermissions p;
  p.filesystem = FilesystemPermission{std::move(read), std::move(write)};
  return p;
}

}  // namespace

llm::ToolSpec ListDirTool::spec() const {
  std::string root = root_label(roots_);
  JsonObject props;
  props.set("path", string_property(fmt::format(
                        "directory to list: absolute, relative to {}, or omitted/\".\" for the root", root)));
  return {"list_dir",
          fmt::format("List one directory level inside {}, returning each entry's name and whether it is a "
                      "directory. The path may be absolute, relative to that directory, or omitted (or \".\") "
                      "for the directory itself.",
                      root),
          object_schema(std::move(props), {})};
}

llm::ToolSpec FileReadTool::spec() const {
  std::string root = root_label(roots_);
  JsonObject props;
  props.set("path", string_property(fmt::format("absolute path, or a path relative to {}", root)));
  return {"file_read",
          fmt::format("Read a UTF-8 text file inside {}. The path may be absolute or relative to that directory.",
                      root),
          object_schema(std::move(props), {"path"})};
}

llm::ToolSpec FileWriteTool::spec() const {
  std::string root = root_label(roots_);
  JsonObject props;
  props.set("path", string_property(fmt::format("absolute path, or a path relative to {}", root)));
  props.set("contents", string_property("the text to write"));
  return {"file_write",
          fmt::format("Write (overwrite) a text file inside {}. The path may be absolute or relative to that "
                      "directory.",
                      root),
          object_schema(std::move(props), {"path", "contents"})};
}

ToolPermissions ListDirTool::permissions() const { return fs_permissions(roots_, {}); }
ToolPermissions FileReadTool::permissions() const { return fs_permissions(roots_, {}); }
ToolPermissions FileWriteTool::permissions() const { return fs_permissions({}, roots_); }

}  // namespace dz::ai
