#include "python/query_result.hpp"

#include <algorithm>
#include <cstdio>
#include <string>

#include "python/binding.hpp"
#include "python/class_builder.hpp"
#include "python/value_conversion.hpp"
#include "sql/exec/execution_result.hpp"

namespace dz::py {

namespace {

using Result_ = sql::QueryResult;

template <class Body>
PyObject* with_result(PyObject* self, Body&& body) {
  return run_entry([&]() -> ObjResult {
    SharedBorrow b(borrow_counter<Result_>(self));
    if (!b.ok()) return py_fail(SharedBorrow::conflict());
    return body(native<Result_>(self));
  });
}

ObjResult new_str(const std::string& s) {
  PyObject* o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
  if (o == nullptr) return py_fail(PendingError::fetch());
  return o;
}

PyObject* result_columns(PyObject* self, void*) {
  return with_result(self, [](Result_& r) -> ObjResult {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(r.columns.size()));
    if (list == nullptr) return py_fail(PendingError::fetch());
    for (size_t i = 0; i < r.columns.size(); ++i) {
      auto name = new_str(r.columns[i]);
      if (!name) {
        Py_DECREF(list);
        return py_fail(std::move(name).error());
      }
      PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), *name);
    }
    return list;
  });
}

ObjResult row_tuple(const sql::Row& row) {
  PyObject* tuple = PyTuple_New(static_cast<Py_ssize_t>(row.size()));
  if (tuple == nullptr) return py_fail(PendingError::fetch());
  for (size_t i = 0; i < row.size(); ++i) {
    auto v = value_to_py(row[i]);
    if (!v) {
      Py_DECREF(tuple);
      return py_fail(std::move(v).error());
    }
    PyTuple_SET_ITEM(tuple, static_cast<Py_ssize_t>(i), *v);
  }
  return tuple;
}

// One new list filled by `make(i)` for each of `n` positions.
template <class Make>
ObjResult build_list(size_t n, Make&& make) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(n));
  if (list == nullptr) return py_fail(PendingError::fetch());
  for (size_t i = 0; i < n; ++i) {
    auto item = make(i);
    if (!item) {
      Py_DECREF(list);
      return py_fail(std::move(item).error());
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), *item);
  }
  return list;
}

PyObject* result_rows(PyObject* self, void*) {
  return with_result(self, [](Result_& r) -> ObjResult {
    return build_list(r.rows.size(), [&](size_t i) { return row_tuple(r.rows[i]); });
  });
}

// Later columns of a repeated name overwrite earlier ones.
ObjResult row_dict(const Result_& r, const sql::Row& row) {
  PyObject* dict = PyDict_New();
  if (dict == nullptr) return py_fail(PendingError::fetch());
  const size_t n = std::min(row.size(), r.columns.size());
  for (size_t i = 0; i < n; ++i) {
    auto value = value_to_py(row[i]);
    auto name = value ? new_str(r.columns[i]) : ObjResult(nullptr);
    if (!value || !name) {
      if (value) Py_DECREF(*value);
      Py_DECREF(dict);
      return py_fail(!value ? std::move(value).error() : std::move(name).error());
    }
    const int rc = PyDict_SetItem(dict, *name, *value);
    Py_DECREF(*name);
    Py_DECREF(*value);
    if (rc != 0) {
      Py_DECREF(dict);
      return py_fail(PendingError::fetch());
    }
  }
  return dict;
}

PyObject* result_to_dicts(PyObject* self, PyObject*) {
  return with_result(self, [](Result_& r) -> ObjResult {
    return build_list(r.rows.size(), [&](size_t i) { return row_dict(r, r.rows[i]); });
  });
}

Py_ssize_t result_len(PyObject* self) {
  return run_size_entry([&]() -> PyResult<Py_ssize_t> {
    SharedBorrow b(borrow_counter<Result_>(self));
    if (!b.ok()) return py_fail(SharedBorrow::conflict());
    return static_cast<Py_ssize_t>(native<Result_>(self).rows.size());
  });
}

void append_utf8(std::string& out, Py_UCS4 cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// A column name as a double-quoted string literal.
PyResult<void> append_quoted(std::string& out, const std::string& name) {
  PyObject* text = DZ_PY_TRY(new_str(name));
  const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
  out += '"';
  for (Py_ssize_t i = 0; i < n; ++i) {
    const Py_UCS4 cp = PyUnicode_READ_CHAR(text, i);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        if (Py_UNICODE_ISPRINTABLE(cp)) {
          append_utf8(out, cp);
        } else {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
          out += buf;
        }
    }
  }
  out += '"';
  Py_DECREF(text);
  return {};
}

PyObject* result_repr(PyObject* self) {
  return with_result(self, [](Result_& r) -> ObjResult {
    std::string s = "QueryResult(columns=[";
    for (size_t i = 0; i < r.columns.size(); ++i) {
      if (i > 0) s += ", ";
      DZ_PY_CHECK(append_quoted(s, r.columns[i]));
    }
    s += "], rows=" + std::to_string(r.rows.size()) + ")";
    return new_str(s);
  });
}

void result_dealloc(PyObject* self) { destroy_instance<Result_>(self); }

PyMethodDef kMethods[] = {
    {"to_dicts", result_to_dicts, METH_NOARGS, "to_dicts($self)\n--\n\nRows as a list of `{column: value}` dicts."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kGetSet[] = {
    {"columns", result_columns, nullptr, nullptr, nullptr},
    {"rows", result_rows, nullptr, "Rows as a list of tuples.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const ClassSpec kSpec{"QueryResult",
                      nullptr,
                      "Column names + rows from a query.",
                      sizeof(Instance<Result_>),
                      nullptr,
                      result_repr,
                      result_len,
                      result_dealloc,
                      kMethods,
                      kGetSet};

}  // namespace

PyTypeObject* query_result_type() {
  static TypeCell cell(kSpec);
  return cell.get();
}

ObjResult wrap_query_result(sql::QueryResult&& result) {
  PyTypeObject* type = query_result_type();
  if (type == nullptr) return py_fail(PendingError::fetch());
  PyObject* obj = make_instance(type, std::move(result));
  if (obj == nullptr) return py_fail(PendingError::fetch());
  return obj;
}

}  // namespace dz::py
