#include "cli/formatter/format_result.hpp"

#include <fmt/format.h>

#include "cli/formatter/cell_text.hpp"
#include "cli/formatter/table_renderer.hpp"
#include "cli/startup/text.hpp"
#include "json/json_writer.hpp"

namespace dz::cli {

namespace {

using sql::QueryResult;

std::string bordered(const QueryResult& q, const ShellSettings& s, std::optional<size_t> terminal_width) {
  TableLayout layout{s.mode == OutputMode::Box ? kBoxPreset : kTablePreset, terminal_width, s.widths};
  std::optional<std::vector<std::string>> header;
  if (s.headers && !q.columns.empty()) header = q.columns;
  std::vector<std::vector<std::string>> rows;
  rows.reserve(q.rows.size());
  for (const auto& row : q.rows) {
    std::vector<std::string> cells;
    cells.reserve(row.size());
    for (const auto& v : row) cells.push_back(cell_text(v, s.null_value));
    rows.push_back(std::move(cells));
  }
  size_t n = q.rows.size();
  return fmt::format("{}\n({} row{})", render_table(layout, header, rows), n, n == 1 ? "" : "s");
}

std::string csv(const QueryResult& q, const ShellSettings& s) {
  std::string out;
  if (s.headers && !q.columns.empty()) {
    for (size_t i = 0; i < q.columns.size(); ++i) {
      if (i > 0) out += ',';
      out += csv_field(q.columns[i]);
    }
    out += '\n';
  }
  for (const auto& row : q.rows) {
    for (size_t i = 0; i < row.size(); ++i) {
      if (i > 0) out += ',';
      out += csv_field(cell_text(row[i], s.null_value));
    }
    out += '\n';
  }
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Written member by member rather than as a JSON object, which would keep
// one member per name in key order: every column stays, in column order,
// and a repeated name is repeated, as the other modes show it.
std::string json_rows(const QueryResult& q) {
  if (q.rows.empty()) return "[]";
  std::string out = "[";
  for (size_t r = 0; r < q.rows.size(); ++r) {
    const auto& row = q.rows[r];
    out += r == 0 ? "\n  " : ",\n  ";
    if (row.empty()) {
      out += "{}";
      continue;
    }
    out += '{';
    for (size_t i = 0; i < row.size(); ++i) {
      out += i == 0 ? "\n    " : ",\n    ";
      json::append_json_string(out, i < q.columns.size() ? std::string_view(q.columns[i]) : std::string_view("?"));
      out += ": ";
      // Only nesting beyond the writer's limit fails; such a value shows as null.
      auto value = json::render_json(json_cell_value(row[i]), json::JsonStyle::Pretty);
      const std::string text = value ? std::move(*value) : std::string("null");
      // The value's own lines are indented for the depth it sits at; strings
      // hold no raw line feed, so every one here starts a line.
      for (char c : text) {
        out += c;
        if (c == '\n') out += "    ";
      }
    }
    out += "\n  }";
  }
  out += "\n]";
  return out;
}

std::string lines(const QueryResult& q, const ShellSettings& s) {
  if (q.rows.empty()) return "";
  size_t w = 0;
  for (const auto& c : q.columns) w = std::max(w, c.size());
  std::string out;
  for (size_t r = 0; r < q.rows.size(); ++r) {
    if (r > 0) out += '\n';
    const auto& row = q.rows[r];
    for (size_t i = 0; i < row.size(); ++i) {
      std::string_view name = i < q.columns.size() ? std::string_view(q.columns[i]) : std::string_view("?");
      // The field counts characters, not bytes.
      size_t chars = 0;
      for (size_t k = 0; k < name.size(); ++k)
        if ((static_cast<uint8_t>(name[k]) & 0xC0) != 0x80) ++chars;
      if (chars < w) out.append(w - chars, ' ');
      out += name;
      out += " = ";
      out += cell_text(row[i], s.null_value);
      out += '\n';
    }
  }
  out.pop_back();
  return out;
}

}  // namespace

std::string format_result(const sql::ExecutionResult& result, const ShellSettings& settings,
                          std::optional<size_t> terminal_width) {
  if (result.is_rows_affected())
    return settings.changes ? fmt::format("{} row(s) affected", result.affected()) : std::string();
  if (!result.is_query()) return "";
  const QueryResult& q = result.query();
  if (q.rows.empty() && q.columns.empty()) return "";
  switch (settings.mode) {
    case OutputMode::Box:
    case OutputMode::Table: return bordered(q, settings, terminal_width);
    case OutputMode::Csv: return csv(q, settings);
    case OutputMode::Json: return json_rows(q);
    case OutputMode::Line: return lines(q, settings);
  }
  return "";
}

}  // namespace dz::cli
