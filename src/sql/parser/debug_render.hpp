// The one-line debug rendering of the statement tree: every record as its
// type name and all its fields in declaration order, every enumeration as its
// variant name, texts quoted and escaped, floats in their shortest exact form.
// Error messages quote it and the planner compares expressions by it.
#pragma once

#include <string>

#include "sql/parser/statement.hpp"

namespace dz::sql {

void fmt_debug(const Statement& s, std::string& out);
void fmt_debug(const Expr& e, std::string& out);
void fmt_debug(const Value& v, std::string& out);
void fmt_debug(const SelectQuery& q, std::string& out);
void fmt_debug(const SelectStmt& s, std::string& out);
void fmt_debug(const InsertStmt& s, std::string& out);
void fmt_debug(const UpdateStmt& s, std::string& out);
void fmt_debug(const DeleteStmt& s, std::string& out);
void fmt_debug(const WindowFrame& f, std::string& out);
void fmt_debug(const DataType& t, std::string& out);

template <class T>
std::string debug_string(const T& v) {
  std::string out;
  fmt_debug(v, out);
  return out;
}

// Floats: the shortest decimal that reads back to the same value, always with
// a fractional part or an exponent; exponent form from 1e16 up and below 1e-4.
void append_debug_f64(std::string& out, double x);
void append_debug_f32(std::string& out, float x);

// The variant name of an operator ("Add", "VectorCosine").
std::string_view binary_operator_name(BinaryOperator op);

}  // namespace dz::sql
