#include "sql/json/json_table.hpp"

#include <optional>

#include "json/json_number.hpp"
#include "sql/json/json_convert.hpp"
#include "sql/json/json_text.hpp"

namespace dz::sql {

using json::JsonValue;
using NodeList = std::vector<const JsonValue*>;

std::vector<std::string> json_table_column_names(std::span<const JsonTableColumn> columns) {
  std::vector<std::string> names;
  for (const JsonTableColumn& c : columns) {
    if (c.kind == JsonTableColumn::Kind::Nested) {
      for (std::string& n : json_table_column_names(c.columns)) names.push_back(std::move(n));
    } else {
      names.push_back(c.name);
    }
  }
  return names;
}

Result<NodeList, SqlError> json_table_path_nodes(const JsonValue& node, const JsonPathSteps& steps, CancelProbe& probe) {
  NodeList current{&node};
  for (const JsonPathStep& step : steps) {
    NodeList next;
    for (const JsonValue* n : current) {
      DZ_CHECK(probe.step());
      if (n->is_array()) {
        const json::JsonArray& items = n->as_array();
        if (step.kind == JsonPathStep::Kind::Index) {
          const auto len = static_cast<int64_t>(items.size());
          const int64_t k = step.index < 0 ? step.index + len : step.index;
          if (k >= 0 && k < len) next.push_back(&items[static_cast<size_t>(k)]);
        } else if (step.kind == JsonPathStep::Kind::Wildcard) {
          for (const JsonValue& e : items) next.push_back(&e);
        }
      } else if (n->is_object() && step.kind == JsonPathStep::Kind::Key) {
        if (const JsonValue* member = n->as_object().find(step.key)) next.push_back(member);
      }
    }
    current = std::move(next);
  }
  if (!steps.empty() && steps.back().kind == JsonPathStep::Kind::Wildcard) {
    NodeList unwrapped;
    for (const JsonValue* n : current) {
      DZ_CHECK(probe.step());
      if (n->is_array()) {
        for (const JsonValue& e : n->as_array()) unwrapped.push_back(&e);
      } else {
        unwrapped.push_back(n);
      }
    }
    current = std::move(unwrapped);
  }
  return current;
}

namespace {

size_t width_of(const JsonTableColumn& c) {
  return c.kind == JsonTableColumn::Kind::Nested ? json_table_column_names(c.columns).size() : 1;
}

Result<NodeList, SqlError> select(const JsonValue& context, const std::string& path, CancelProbe& probe) {
  JsonPathSteps steps = DZ_TRY(parse_dollar_path(path, probe));
  return json_table_path_nodes(context, steps, probe);
}

SqlError cannot_coerce(const DataType& ty) {
  return SqlError::invalid_value("JSON_TABLE: cannot coerce value to " + ty.display());
}

// A node's text for the text rule: a string's characters, else compact JSON.
Result<std::string, SqlError> node_text(const JsonValue& n, CancelProbe& probe) {
  if (n.is_string()) return json_bytes_to_string(n.as_string(), probe.flag());
  return render_json_text(n, false, probe);
}

Result<Value, SqlError> coerce_node(const JsonValue& n, const DataType& ty, CancelProbe& probe) {
  if (n.is_null()) return Value::null();
  switch (ty.kind()) {
    case ValueKind::Integer:
      if (n.is_number()) {
        auto i = json::read_i64_text(n.number_text());
        if (!i) return fail(SqlError::invalid_value("JSON_TABLE: number not i64"));
        return Value::integer(*i);
      }
      break;
    case ValueKind::Real:
      if (n.is_number()) {
        auto d = json::read_double_text(n.number_text());
        if (!d) return fail(SqlError::invalid_value("JSON_TABLE: number not f64"));
        return Value::real(*d);
      }
      break;
    case ValueKind::Text: return Value::text(DZ_TRY(node_text(n, probe)));
    case ValueKind::Boolean:
      if (n.is_bool()) return Value::boolean(n.as_bool());
      break;
    case ValueKind::Json:
    case ValueKind::Jsonb: return json_to_value(n, ty, probe);
    default: break;
  }
  auto coerced = Value::text(DZ_TRY(node_text(n, probe))).coerce_to(ty);
  if (!coerced) return fail(cannot_coerce(ty));
  return std::move(*coerced);
}

class ContextRows;

// The rows of one NESTED entry for a parent item: the rows of each selected
// node in turn, or one row of NULLs when none is selected. Restartable, so
// that the odometer can run through it again without keeping its rows.
class GroupRows {
 public:
  GroupRows(NodeList nodes, std::span<const JsonTableColumn> columns, CancelProbe& probe)
      : nodes_(std::move(nodes)), columns_(columns), width_(json_table_column_names(columns).size()), probe_(probe) {}

  void restart() {
    pos_ = 0;
    null_row_given_ = false;
    current_.reset();
  }
  Result<std::optional<Row>, SqlError> next();

 private:
  NodeList nodes_;
  std::span<const JsonTableColumn> columns_;
  size_t width_;
  CancelProbe& probe_;
  size_t pos_ = 0;
  bool null_row_given_ = false;
  std::unique_ptr<ContextRows> current_;
};

// The rows one context node gives: its own values combined with one row from
// each NESTED group, the last group changing fastest.
class ContextRows {
 public:
  ContextRows(const JsonValue& context, std::span<const JsonTableColumn> columns, int64_t ordinality,
              CancelProbe& probe)
      : context_(context), columns_(columns), ordinality_(ordinality), probe_(probe) {}

  Result<void, SqlError> start() {
    size_t width = 0;
    for (const JsonTableColumn& c : columns_) width += width_of(c);
    base_.assign(width, Value::null());
    size_t pos = 0;
    for (const JsonTableColumn& c : columns_) {
      DZ_CHECK(probe_.step());
      switch (c.kind) {
        case JsonTableColumn::Kind::Ordinality:
          base_[pos] = Value::integer(ordinality_);
          break;
        case JsonTableColumn::Kind::Named: {
          NodeList nodes = DZ_TRY(select(context_, c.path, probe_));
          if (c.exists) {
            base_[pos] = Value::boolean(!nodes.empty());
          } else if (!nodes.empty()) {
            base_[pos] = DZ_TRY(coerce_node(*nodes.front(), c.ty, probe_));
          }
          break;
        }
        case JsonTableColumn::Kind::Nested: {
          NodeList nodes = DZ_TRY(select(context_, c.path, probe_));
          groups_.push_back(std::make_unique<GroupRows>(std::move(nodes), c.columns, probe_));
          positions_.push_back(pos);
          std::optional<Row> first = DZ_TRY(groups_.back()->next());
          current_.push_back(std::move(*first));  // a group always has a first row
          break;
        }
      }
      pos += width_of(c);
    }
    return {};
  }

  Result<std::optional<Row>, SqlError> next() {
    if (done_) return std::optional<Row>();
    if (groups_.empty()) {
      done_ = true;
      return std::optional<Row>(base_);
    }
    if (started_) {
      if (!DZ_TRY(advance())) {
        done_ = true;
        return std::optional<Row>();
      }
    }
    started_ = true;
    DZ_CHECK(probe_.step());
    Row row = base_;
    for (size_t g = 0; g < groups_.size(); ++g) {
      for (size_t i = 0; i < current_[g].size(); ++i) row[positions_[g] + i] = current_[g][i];
    }
    return std::optional<Row>(std::move(row));
  }

 private:
  // Moves the odometer one place; false when every combination was given.
  Result<bool, SqlError> advance() {
    for (size_t k = groups_.size(); k-- > 0;) {
      std::optional<Row> r = DZ_TRY(groups_[k]->next());
      if (r) {
        current_[k] = std::move(*r);
        return true;
      }
      if (k == 0) return false;
      groups_[k]->restart();
      current_[k] = std::move(*DZ_TRY(groups_[k]->next()));
    }
    return false;
  }

  const JsonValue& context_;
  std::span<const JsonTableColumn> columns_;
  int64_t ordinality_;
  CancelProbe& probe_;
  Row base_;
  std::vector<std::unique_ptr<GroupRows>> groups_;
  std::vector<size_t> positions_;
  std::vector<Row> current_;
  bool started_ = false;
  bool done_ = false;
};

Result<std::optional<Row>, SqlError> GroupRows::next() {
  for (;;) {
    if (current_) {
      std::optional<Row> r = DZ_TRY(current_->next());
      if (r) return r;
      current_.reset();
    }
    if (nodes_.empty()) {
      if (null_row_given_) return std::optional<Row>();
      null_row_given_ = true;
      return std::optional<Row>(Row(width_, Value::null()));
    }
    if (pos_ >= nodes_.size()) return std::optional<Row>();
    DZ_CHECK(probe_.step());
    const size_t i = pos_++;
    current_ = std::make_unique<ContextRows>(*nodes_[i], columns_, static_cast<int64_t>(i + 1), probe_);
    DZ_CHECK(current_->start());
  }
}

class JsonTableRows final : public JsonRowSource {
 public:
  JsonTableRows(std::vector<JsonTableColumn> columns, const CancelFlag* flag)
      : columns_(std::move(columns)), names_(json_table_column_names(columns_)), probe_(flag) {}

  Result<void, SqlError> open(const Value& source, std::string_view root_path) {
    if (source.is_null()) return {};
    doc_ = DZ_TRY(value_to_json(source, probe_));
    JsonPathSteps steps = DZ_TRY(parse_dollar_path(root_path, probe_));
    roots_ = DZ_TRY(json_table_path_nodes(*doc_, steps, probe_));
    return {};
  }

  const std::vector<std::string>& column_names() const override { return names_; }

  Result<std::optional<Row>, SqlError> next() override {
    DZ_CHECK(probe_.poll());
    for (;;) {
      if (current_) {
        std::optional<Row> r = DZ_TRY(current_->next());
        if (r) return r;
        current_.reset();
      }
      if (pos_ >= roots_.size()) return std::optional<Row>();
      DZ_CHECK(probe_.step());
      const size_t i = pos_++;
      current_ = std::make_unique<ContextRows>(*roots_[i], columns_, static_cast<int64_t>(i + 1), probe_);
      DZ_CHECK(current_->start());
    }
  }

  uint64_t steps() const { return probe_.steps(); }

 private:
  std::vector<JsonTableColumn> columns_;
  std::vector<std::string> names_;
  CancelProbe probe_;
  std::optional<JsonValue> doc_;  // the nodes below point into it
  NodeList roots_;
  size_t pos_ = 0;
  std::unique_ptr<ContextRows> current_;
};

}  // namespace

Result<void, SqlError> eval_json_table(const JsonValue& context, std::span<const JsonTableColumn> columns,
                                       int64_t ordinality, std::vector<Row>& rows, CancelProbe& probe) {
  ContextRows source(context, columns, ordinality, probe);
  DZ_CHECK(source.start());
  for (;;) {
    std::optional<Row> r = DZ_TRY(source.next());
    if (!r) return {};
    rows.push_back(std::move(*r));
  }
}

Result<std::unique_ptr<JsonRowSource>, SqlError> open_json_table(const Value& source, std::string_view root_path,
                                                                 std::vector<JsonTableColumn> columns,
                                                                 const CancelFlag* flag) {
  auto rows = std::make_unique<JsonTableRows>(std::move(columns), flag);
  DZ_CHECK(rows->open(source, root_path));
  return std::unique_ptr<JsonRowSource>(std::move(rows));
}

uint64_t json_table_probe_steps(const JsonRowSource& source) {
  const auto* rows = dynamic_cast<const JsonTableRows*>(&source);
  return rows == nullptr ? 0 : rows->steps();
}

}  // namespace dz::sql
