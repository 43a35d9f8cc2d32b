// `_testhooks`: entry points that let the Python tests reach the binding
// layer directly (argument binding messages, borrows, lock release, deferred
// drops, internal faults, every engine error's mapping). Built with the
// tests only; it adopts the classes `_core` published so that both modules
// raise and accept the very same classes.
#include <chrono>
#include <thread>

#include "base/thread_pool.hpp"
#include "core/file_ops.hpp"
#include "python/admin_dicts.hpp"
#include "python/binding.hpp"
#include "python/database.hpp"
#include "python/database_binding.hpp"
#include "python/database_options.hpp"
#include "python/cancel_token.hpp"
#include "python/class_builder.hpp"
#include "python/error_mapping.hpp"
#include "json/json_reader.hpp"
#include "json/json_value.hpp"
#include "json/json_writer.hpp"
#include "python/exceptions.hpp"
#include "python/extract.hpp"
#include "python/json_conversion.hpp"
#include "python/llm_client_adaptor.hpp"
#include "python/llm_client_dicts.hpp"
#include "python/mcp_entry.hpp"
#include "python/memory/mock_embedder_class.hpp"
#include "python/memory/repr_text.hpp"
#include "mcp/server/rate_limiter.hpp"
#include "mcp/test_tools.hpp"
#include "python/query_result.hpp"
#include "python/tool_registry.hpp"
#include "python/value_conversion.hpp"
#include "sql/access/paths_planned.hpp"
#include "sql/compiled/counters.hpp"
#include "sql/exec/execution_result.hpp"
#include "sql/exec/memory_budget.hpp"
#include "sql/select/road_switches.hpp"
#include "sql/select/source_merge.hpp"
#include "sql/system/system_table.hpp"
#include "sql/types/value.hpp"
#include "sql/types/sql_error.hpp"
#include "storage/buffer/pool.hpp"
#include "storage/error.hpp"
#include "txn/integrity/issue.hpp"
#include "txn/point_reads.hpp"
#include "vector/orvex/distance.hpp"

namespace dz::py {
namespace {

PyResult<long long> take_int(PyObject* o, const char* param) {
  long long v = PyLong_AsLongLong(o);
  if (v == -1 && PyErr_Occurred())
    return py_fail(PendingError::fetch().with_note(std::string("while processing '") + param + "'"));
  return v;
}

// raise_category(category, message)
const char* const kRaiseCategoryPos[] = {"category", "message"};
const ArgumentDescription kRaiseCategory{nullptr, "raise_category", kRaiseCategoryPos, 2, {}};
PyObject* raise_category(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return run_entry([&]() -> ObjResult {
    PyObject* a[2];
    if (!bind_fastcall(kRaiseCategory, args, nargs, kw, a)) return py_fail(PendingError::fetch());
    long long cat = DZ_PY_TRY(take_int(a[0], "category"));
    const char* msg = PyUnicode_AsUTF8(a[1]);
    if (msg == nullptr) return py_fail(PendingError::fetch());
    return py_fail(raise_with_category(static_cast<ExceptionCategory>(cat), msg));
  });
}

// raise_storage(index): the storage error of that variant (payloads zero).
const char* const kIndexPos[] = {"index"};
const ArgumentDescription kRaiseStorage{nullptr, "raise_storage", kIndexPos, 1, {}};
PyObject* raise_storage(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return run_entry([&]() -> ObjResult {
    PyObject* a[1];
    if (!bind_fastcall(kRaiseStorage, args, nargs, kw, a)) return py_fail(PendingError::fetch());
    long long i = DZ_PY_TRY(take_int(a[0], "index"));
    if (i < 0 || i >= static_cast<long long>(storage::kStorageErrorVariantCount))
      return py_fail(PyExc_ValueError, "no such variant");
    return py_fail(raise_storage_error(storage::StorageError(static_cast<storage::StorageErrorKind>(i))));
  });
}

// raise_sql(index, storage_index=None): the SQL error of that variant; the
// Storage variant wraps the given storage variant.
const char* const kSqlPos[] = {"index", "storage_index"};
const ArgumentDescription kRaiseSql{nullptr, "raise_sql", kSqlPos, 1, {}};
PyObject* raise_sql(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return run_entry([&]() -> ObjResult {
    PyObject* a[2];
    if (!bind_fastcall(kRaiseSql, args, nargs, kw, a)) return py_fail(PendingError::fetch());
    long long i = DZ_PY_TRY(take_int(a[0], "index"));
    if (i < 0 || i >= static_cast<long long>(sql::kSqlErrorVariantCount))
      return py_fail(PyExc_ValueError, "no such variant");
    auto kind = static_cast<sql::SqlErrorKind>(i);
    if (kind == sql::SqlErrorKind::Storage) {
      long long s = a[1] ? DZ_PY_TRY(take_int(a[1], "storage_index")) : 0;
      return py_fail(raise_sql_error(sql::SqlError(storage::StorageError(static_cast<storage::StorageErrorKind>(s)))));
    }
    return py_fail(raise_sql_error(sql::SqlError(kind, "x", "y", 1, 2)));
  });
}

PyObject* sql_variant_names(PyObject*, PyObject*) {
  return run_entry([]() -> ObjResult {
    PyObject* list = PyList_New(0);
    for (size_t i = 0; i < sql::kSqlErrorVariantCount; ++i) {
      PyObject* n = PyUnicode_FromString(sql::sql_error_kind_name(static_cast<sql::SqlErrorKind>(i)));
      PyList_Append(list, n);
      Py_DECREF(n);
    }
    return list;
  });
}

const char* const kObjPos[] = {"obj"};

// json_roundtrip(obj): (the stored JSON text, the object read back).
const ArgumentDescription kJsonRound{nullptr, "json_roundtrip", kObjPos, 1, {}};
PyObject* json_roundtrip(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return run_entry([&]() -> ObjResult {
    PyObject* a[1];
    if (!bind_fastcall(kJsonRound, args, nargs, kw, a)) return py_fail(PendingError::fetch());
    json::JsonValue v = DZ_PY_TRY(py_to_json_value(a[0]));
    std::string text = *json::render_json(v);
    PyObject* back = DZ_PY_TRY(json_value_to_py(v));
    return Py_BuildValue("(s#N)", text.data(), static_cast<Py_ssize_t>(text.size()), back);
  });
}

// completion_request_roundtrip(request, model_id): the request dict read as
// an engine request and written back, as a user's LLM object receives it.
const char* const kRequestPos[] = {"request", "model_id"};
const ArgumentDescription kRequestRound{nullptr, "completion_request_roundtrip", kRequestPos, 2, {}};
PyObject* completion_request_roundtrip(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return run_entry([&]() -> ObjResult {
    PyObject* a[2];
    if (!bind_fastcall(kRequestRound, args, nargs, kw, a)) return py_fail(PendingError::fetch());
    llm::CompletionRequest request = DZ_PY_TRY(completion_request_from_py(a[0]));
    std::string model_id = DZ_PY_TRY(py_take_string(a[1]));
    return completion_request_to_py(request, model_id);
  });
}

// py_llm_complete(llm, request): the answer of a Python LLM object as the
// engine receives it, called like the agent runtime calls it (lock released);
// (model_id, response dict or the error's display text, in-process identity?).
const char* const kPyLlmPos[] = {"llm", "request"};
const ArgumentDescription kPyLlmComplete{nullptr, "py_llm_complete", kPyLlmPos, 2, {}};
PyObject* py_llm_complete(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return run_entry([&]() -> ObjResult {
    PyObject* a[2];
    if (!bind_fastcall(kPyLlmComplete, args, nargs, kw, a)) return py_fail(PendingError::fetch());
    std::shared_ptr<PyLlmClient> client = DZ_PY_TRY(PyLlmClient::create(a[0]));
    llm::CompletionRequest request = DZ_PY_TRY(completion_request_from_py(a[1]));
    auto outcome = without_gil([&] { return client->complete(request); });
    PyObject* answer = nullptr;
    if (outcome) {
      answer = DZ_PY_TRY(completion_response_to_py(*outcome));
    } else {
      std::string text = outcome.error().display();
      answer = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    }
    bool in_process = client->identity() == llm::in_process_identity();
    std::string model_id(client->model_id());
    return Py_BuildValue("(s#NO)", model_id.data(), static_cast<Py_ssize_t>(model_id.size()), answer,
                         in_process ? Py_True : Py_False);
  });
}

// py_llm_count_tokens(llm, messages): the adaptor's count, lock released.
const char* const kPyLlmCountPos[] = {"llm", "messages"};
const ArgumentDescription kPyLlmCount{nullptr, "py_llm_count_tokens", kPyLlmCountPos, 2, {}};
PyObject* py_llm_count_tokens(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return run_entry([&]() -> ObjResult {
    PyObject* a[2];
    if (!bind_fastcall(kPyLlmCount, args, nargs, kw, a)) return py_fail(PendingError::fetch());
    std::shared_ptr<PyLlmClient> client = DZ_PY_TRY(PyLlmClient::create(a[0]));
    std::vector<llm::CompletionMessage> messages = DZ_PY_TRY(messages_from_py(a[1]));
    uint64_t count = without_gil([&] { return client->count_tokens(messages); });
    return PyLong_FromUnsignedLongLong(count);
  });
}

// json_from_text(text): the Python object of a JSON text read by our reader.
const char* const kTextPos[] = {"text"};
const ArgumentDescription kJsonText{nullptr, "json_from_text", kTextPos, 1, {}};
PyObject* json_from_text(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return run_entry([&]() -> ObjResult {
    PyObject* a[1];
    if (!bind_fastcall(kJsonText, args, nargs, kw, a)) return py_fail(PendingError::fetch());
    std::string text = DZ_PY_TRY(py_take_string(a[0]));
    auto v = json::json_from_str(text);
    if (!v) return py_fail(json_error_to_py(v.error()));
    return json_value_to_py(*v);
  });
}

// repr_f32(value): the memory records' shortest 32-bit float text.
const char* const kValuePos[] = {"value"};
const ArgumentDescription kReprF32{nullptr, "repr_f32", kValuePos, 1, {}};
PyObject* repr_f32(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return run_entry([&]() -> ObjResult {
    PyObject* a[1];
    if (!bind_fastcall(kReprF32, args, nargs, kw, a)) return py_fail(PendingError::fetch());
    const float v = static_cast<float>(DZ_PY_TRY(py_take_f64(a[0])));
    return PyUnicode_FromString(f32_shortest(v).c_str());
  });
}

// repr_quoted(text): a text as the memory records' reprs quote it.
const ArgumentDescription kReprQuoted{nullptr, "repr_quoted", kTextPos, 1, {}};
PyObject* repr_quoted(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return run_entry([&]() -> ObjResult {
    PyObject* a[1];
    if (!bind_fastcall(kReprQuoted, args, nargs, kw, a)) return py_fail(PendingError::fetch());
    Py_ssize_t n = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(a[0], &n);
    if (utf8 == nullptr) {
      // Lone surrogates have no UTF-8 form; pass them as the engine's texts
      // would carry them.
      PyErr_Clear();
      PyObject* bytes = PyUnicode_AsEncodedString(a[0], "utf-8", "surrogatepass");
      if (bytes == nullptr) return py_fail(PendingError::fetch());
      std::string text(PyBytes_AS_STRING(bytes), static_cast<size_t>(PyBytes_GET_SIZE(bytes)));
      Py_DECREF(bytes);
      std::string out = quoted_text(text);
      return PyUnicode_DecodeUTF8(out.data(), static_cast<Py_ssize_t>(out.size()), "surrogatepass");
    }
    std::string out = quoted_text(std::string_view(utf8, static_cast<size_t>(n)));
    return PyUnicode_DecodeUTF8(out.data(), static_cast<Py_ssize_t>(out.size()), "strict");
  });
}

// take(kind, obj): one extractor by name.
const char* const kTakePos[] = {"kind", "obj"};
const ArgumentDescription kTake{nullptr, "take", kTakePos, 2, {}};
PyObject* take(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return run_entry([&]() -> ObjResult {
    PyObject* a[2];
    if (!bind_fastcall(kTake, args, nargs, kw, a)) return py_fail(PendingError::fetch());
    auto kind_arg = py_take_string(a[0]);
    if (!kind_arg) return py_fail(std::move(kind_arg).error());
    const std::string_view kind = *kind_arg;
    PyObject* o = a[1];
    if (kind == "bool") return PyBool_FromLong(DZ_PY_TRY(py_take_bool(o)));
    if (kind == "f64") return PyFloat_FromDouble(DZ_PY_TRY(py_take_f64(o)));
    if (kind == "i64") return PyLong_FromLongLong(DZ_PY_TRY(py_take_i64(o)));
    if (kind == "u64") return PyLong_FromUnsignedLongLong(DZ_PY_TRY(py_take_u64(o)));
    if (kind == "u32") return PyLong_FromUnsignedLong(DZ_PY_TRY(py_take_u32(o)));
    if (kind == "string") {
      std::string v = DZ_PY_TRY(py_take_string(o));
      return PyUnicode_FromStringAndSize(v.data(), static_cast<Py_ssize_t>(v.size()));
    }
    if (kind == "string_vec") {
      auto v = DZ_PY_TRY(py_take_string_vec(o));
      PyObject* list = PyList_New(0);
      for (auto& s : v) {
        PyObject* item = PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
        PyList_Append(list, item);
        Py_DECREF(item);
      }
      return list;
    }
    if (kind == "f32_vec") {
      auto v = DZ_PY_TRY(py_take_f32_vec(o));
      DZ_PY_CHECK(check_finite_f32("vector parameter", v));
      PyObject* list = PyList_New(0);
      for (float f : v) {
        PyObject* item = PyFloat_FromDouble(f);
        PyList_Append(list, item);
        Py_DECREF(item);
      }
      return list;
    }
    if (kind == "usage") {
      auto u = usage_from_py(o);
      if (!u) Py_RETURN_NONE;
      PyObject* cost = u->cost_usd ? PyFloat_FromDouble(*u->cost_usd) : (Py_INCREF(Py_None), Py_None);
      return Py_BuildValue("(IIN)", u->input_tokens, u->output_tokens, cost);
    }
    return py_fail(PyExc_ValueError, "unknown extractor");
  });
}

// l2_variant(name, a, b): one squared-L2 summation order, forced; None when
// this processor lacks its instructions. a and b are lists of floats.
const char* const kL2Pos[] = {"name", "a", "b"};
const ArgumentDescription kL2Variant{nullptr, "l2_variant", kL2Pos, 3, {}};
PyObject* l2_variant(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return run_entry([&]() -> ObjResult {
    PyObject* a[3];
    if (!bind_fastcall(kL2Variant, args, nargs, kw, a)) return py_fail(PendingError::fetch());
    std::string name = DZ_PY_TRY(py_take_string(a[0]));
    auto x = DZ_PY_TRY(py_take_f32_vec(a[1]));
    auto y = DZ_PY_TRY(py_take_f32_vec(a[2]));
    const auto& cpu = orvex::cpu_features();
    if (name == "portable") return PyFloat_FromDouble(orvex::l2_squared_portable(x, y));
    if (name == "sse") {
      if (!cpu.sse3) Py_RETURN_NONE;
      return PyFloat_FromDouble(orvex::l2_squared_sse(x, y));
    }
    if (name == "avx2") {
      if (!(cpu.avx2 && cpu.fma)) Py_RETURN_NONE;
      return PyFloat_FromDouble(orvex::l2_squared_avx2(x, y));
    }
    if (name == "active") {
      switch (orvex::l2_path()) {
        case orvex::L2Path::Portable: return PyUnicode_FromString("portable");
        case orvex::L2Path::Sse: return PyUnicode_FromString("sse");
        case orvex::L2Path::Avx2: return PyUnicode_FromString("avx2");
      }
    }
    return py_fail(PyExc_ValueError, "unknown variant");
  });
}

// value_roundtrip(obj): (kind name, the value read back) of a parameter.
const ArgumentDescription kValueRound{nullptr, "value_roundtrip", kObjPos, 1, {}};
PyObject* value_roundtrip(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return run_entry([&]() -> ObjResult {
    PyObject* a[1];
    if (!bind_fastcall(kValueRound, args, nargs, kw, a)) return py_fail(PendingError::fetch());
    sql::Value v = DZ_PY_TRY(py_to_value(a[0]));
    PyObject* back = DZ_PY_TRY(value_to_py(v));
    return Py_BuildValue("(sN)", sql::value_kind_name(v.kind()), back);
  });
}

// read_value(kind, payload): value_to_py of a value made directly: ints for
// TIME/DATE/TIMESTAMP, bytes for the byte kinds, a 3-tuple for INTERVAL.
const char* const kReadPos[] = {"kind", "payload"};
const ArgumentDescription kRead{nullptr, "read_value", kReadPos, 2, {}};
PyObject* read_value(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return run_entry([&]() -> ObjResult {
    PyObject* a[2];
    if (!bind_fastcall(kRead, args, nargs, kw, a)) return py_fail(PendingError::fetch());
    auto kind_arg = py_take_string(a[0]);
    if (!kind_arg) return py_fail(std::move(kind_arg).error());
    const std::string_view kind = *kind_arg;
    auto bytes = [&]() -> std::span<const uint8_t> {
      return {reinterpret_cast<const uint8_t*>(PyBytes_AsString(a[1])), static_cast<size_t>(PyBytes_Size(a[1]))};
    };
    const bool numeric = kind == "time" || kind == "date" || kind == "timestamp";
    auto number = numeric ? py_take_i64(a[1]) : PyResult<int64_t>(0);
    if (!number) return py_fail(std::move(number).error());
    sql::Value v;
    if (kind == "time") {
      v = sql::Value::time(*number);
    } else if (kind == "date") {
      v = sql::Value::date(static_cast<int32_t>(*number));
    } else if (kind == "timestamp") {
      v = sql::Value::timestamp(*number);
    } else if (kind == "json") {
      Py_ssize_t len = 0;
      const char* text = PyUnicode_AsUTF8AndSize(a[1], &len);
      if (text == nullptr) return py_fail(PendingError::fetch());
      v = sql::Value::json(std::string_view(text, static_cast<size_t>(len)));
    } else if (kind == "jsonb") {
      v = sql::Value::jsonb(bytes());
    } else if (kind == "tsvector") {
      v = sql::Value::tsvector(bytes());
    } else if (kind == "interval") {
      int mo, d;
      long long us;
      if (!PyArg_ParseTuple(a[1], "iiL", &mo, &d, &us)) return py_fail(PendingError::fetch());
      v = sql::Value::interval(mo, d, us);
    } else {
      return py_fail(PyExc_ValueError, "unknown kind");
    }
    return value_to_py(v);
  });
}

// three(a, b, c, *, k): binding messages with several names.
const char* const kThreePos[] = {"a", "b", "c"};
const KeywordParam kThreeKw[] = {{"k", true}, {"opt", false}};
const ArgumentDescription kThree{nullptr, "three", kThreePos, 3, kThreeKw};
PyObject* three(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return run_entry([&]() -> ObjResult {
    PyObject* a[5];
    if (!bind_fastcall(kThree, args, nargs, kw, a)) return py_fail(PendingError::fetch());
    PyObject* t = PyTuple_New(5);
    for (int i = 0; i < 5; ++i) {
      PyObject* v = a[i] ? a[i] : Py_None;
      Py_INCREF(v);
      PyTuple_SET_ITEM(t, i, v);
    }
    return t;
  });
}

PyObject* internal_fault(PyObject*, PyObject*) {
  return run_entry([]() -> ObjResult { throw InternalFault("invariant broken on purpose"); });
}

// drop_on_native_thread(obj): a thread that never held the interpreter lock
// lets go of a reference; the drop waits for the next entry.
const ArgumentDescription kDrop{nullptr, "drop_on_native_thread", kObjPos, 1, {}};
PyObject* drop_on_native_thread(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return run_entry([&]() -> ObjResult {
    PyObject* a[1];
    if (!bind_fastcall(kDrop, args, nargs, kw, a)) return py_fail(PendingError::fetch());
    Py_INCREF(a[0]);
    PyObject* obj = a[0];
    without_gil([&] { std::thread([obj] { drop_reference(obj); }).join(); });
    Py_RETURN_NONE;
  });
}

// wait_cancelled(token): waits with the lock released until the token trips.
const char* const kTokenPos[] = {"token"};
const ArgumentDescription kWait{nullptr, "wait_cancelled", kTokenPos, 1, {}};
PyObject* wait_cancelled(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return run_entry([&]() -> ObjResult {
    PyObject* a[1];
    if (!bind_fastcall(kWait, args, nargs, kw, a)) return py_fail(PendingError::fetch());
    auto flag = cancel_flag_from_py(a[0]);
    if (!flag) return py_fail(std::move(flag).error().with_note("while processing 'token'"));
    without_gil([&] {
      while (!flag->is_cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    Py_RETURN_TRUE;
  });
}

// pin_zone_instant(seconds or None): the instant the time-zone tables of
// this module's engine read, instead of the clock.
const char* const kPinPos[] = {"seconds"};
const ArgumentDescription kPin{nullptr, "pin_zone_instant", kPinPos, 1, {}};
PyObject* pin_zone_instant(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return run_entry([&]() -> ObjResult {
    PyObject* a[1];
    if (!bind_fastcall(kPin, args, nargs, kw, a)) return py_fail(PendingError::fetch());
    if (a[0] == Py_None) {
      sql::pin_zone_scan_instant_for_testing(std::nullopt);
    } else {
      sql::pin_zone_scan_instant_for_testing(DZ_PY_TRY(take_int(a[0], "seconds")));
    }
    Py_RETURN_NONE;
  });
}

// trip_at_scan_poll(n): this module's system-table scans trip their cancel
// flag at their n-th poll from now (0 disarms).
const char* const kTripPos[] = {"n"};
const ArgumentDescription kTrip{nullptr, "trip_at_scan_poll", kTripPos, 1, {}};
PyObject* trip_at_scan_poll(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return run_entry([&]() -> ObjResult {
    PyObject* a[1];
    if (!bind_fastcall(kTrip, args, nargs, kw, a)) return py_fail(PendingError::fetch());
    sql::trip_cancel_at_scan_poll_for_testing(static_cast<uint64_t>(DZ_PY_TRY(take_int(a[0], "n"))));
    Py_RETURN_NONE;
  });
}

// arm_file_fault(action, n, repeat=1): the core's file layer fails ("eio")
// the n-th counted file operation from now (1-based), or nothing ("none").
// This module links its own copy of the engine, so the plan reaches only
// what runs through it: its `connect` and `Database` (the binding code of
// `_core`, compiled again here), never `_core`'s.
const char* const kArmPos[] = {"action", "n", "repeat"};
const ArgumentDescription kArm{nullptr, "arm_file_fault", kArmPos, 2, {}};
PyObject* arm_file_fault(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return run_entry([&]() -> ObjResult {
    PyObject* a[3];
    if (!bind_fastcall(kArm, args, nargs, kw, a)) return py_fail(PendingError::fetch());
    std::string action = DZ_PY_TRY(py_take_string(a[0]));
    long long n = DZ_PY_TRY(take_int(a[1], "n"));
    long long repeat = a[2] ? DZ_PY_TRY(take_int(a[2], "repeat")) : 1;
    core::FaultAction act = core::FaultAction::None;
    if (action == "eio") {
      act = core::FaultAction::FailWithEio;
    } else if (action != "none") {
      return py_fail(PyExc_ValueError, "unknown fault action");
    }
    core::arm_file_fault(act, static_cast<uint64_t>(n), static_cast<uint64_t>(repeat));
    Py_RETURN_NONE;
  });
}

PyObject* disarm_file_fault(PyObject*, PyObject*) {
  return run_entry([]() -> ObjResult {
    core::disarm_file_fault();
    Py_RETURN_NONE;
  });
}

PyObject* counted_file_operations(PyObject*, PyObject*) {
  return run_entry([]() -> ObjResult { return PyLong_FromUnsignedLongLong(core::counted_file_operations()); });
}

// integrity_dict(kinds, pages_checked): the integrity dict of a report
// holding one finding of each kind, in order.
const char* const kIntegrityPos[] = {"kinds", "pages_checked"};
const ArgumentDescription kIntegrity{nullptr, "integrity_dict", kIntegrityPos, 2, {}};
PyObject* integrity_dict(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return run_entry([&]() -> ObjResult {
    PyObject* a[2];
    if (!bind_fastcall(kIntegrity, args, nargs, kw, a)) return py_fail(PendingError::fetch());
    txn::IntegrityReport report;
    report.pages_checked = DZ_PY_TRY(py_take_u64(a[1]));
    const SequenceItems kinds = DZ_PY_TRY(py_take_sequence(a[0]));
    for (PyObject* item : kinds.items()) {
      const auto kind = static_cast<txn::IntegrityKind>(DZ_PY_TRY(py_take_u32(item)));
      report.findings.push_back(kind == txn::IntegrityKind::PageReadFailed
                                    ? txn::IntegrityIssue::read_failed(3, "Input/output error (os error 5)")
                                    : txn::IntegrityIssue::of(kind, {1, 2, 3, 4}));
    }
    return integrity_report_to_py(report);
  });
}

// hold_database(db, entered, release): takes a shared borrow of a Database,
// trips `entered`, and holds the borrow with the interpreter lock released
// until `release` trips (a statement in flight).
const char* const kHoldPos[] = {"db", "entered", "release"};
const ArgumentDescription kHold{nullptr, "hold_database", kHoldPos, 3, {}};
PyObject* hold_database(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return run_entry([&]() -> ObjResult {
    PyObject* a[3];
    if (!bind_fastcall(kHold, args, nargs, kw, a)) return py_fail(PendingError::fetch());
    std::string_view type_name = Py_TYPE(a[0])->tp_name;
    type_name.remove_prefix(type_name.rfind('.') + 1);
    if (type_name != "Database") return py_fail(PyExc_TypeError, "not a Database");
    auto entered = DZ_PY_TRY(cancel_flag_from_py(a[1]));
    auto release = DZ_PY_TRY(cancel_flag_from_py(a[2]));
    SharedBorrow b(borrow_counter<DatabaseState>(a[0]));
    if (!b.ok()) return py_fail(SharedBorrow::conflict());
    entered.cancel();
    without_gil([&] {
      while (!release.is_cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    Py_RETURN_NONE;
  });
}

// query_result(columns, rows): a QueryResult (of this module's copy of the
// class) holding the column names and the rows' values as parameters
// convert them.
const char* const kQueryResultPos[] = {"columns", "rows"};
const ArgumentDescription kQueryResult{nullptr, "query_result", kQueryResultPos, 2, {}};
PyObject* query_result(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return run_entry([&]() -> ObjResult {
    PyObject* a[2];
    if (!bind_fastcall(kQueryResult, args, nargs, kw, a)) return py_fail(PendingError::fetch());
    sql::QueryResult result;
    result.columns = DZ_PY_TRY(py_take_string_vec(a[0]));
    const SequenceItems rows = DZ_PY_TRY(py_take_sequence(a[1]));
    for (PyObject* row : rows.items()) {
      const SequenceItems values = DZ_PY_TRY(py_take_sequence(row));
      auto converted = DZ_PY_TRY(params_to_values(&values.items()));
      result.rows.push_back(std::move(*converted));
    }
    return wrap_query_result(std::move(result));
  });
}

// Takes the registry's tools as an agent does (leaving it empty) and calls
// one of them with the JSON arguments, the interpreter lock released as on
// the agent's thread: "ok: " and the output, or the error's display text.
const char* const kRunRegistryToolPos[] = {"registry", "name", "arguments"};
const ArgumentDescription kRunRegistryTool{nullptr, "run_registry_tool", kRunRegistryToolPos, 3, {}};

PyObject* run_registry_tool(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return run_entry([&]() -> ObjResult {
    PyObject* a[3];
    if (!bind_fastcall(kRunRegistryTool, args, nargs, kw, a)) return py_fail(PendingError::fetch());
    std::string name = DZ_PY_TRY(py_take_string(a[1]));
    std::string arguments = DZ_PY_TRY(py_take_string(a[2]));
    auto parsed = json::json_from_str(arguments);
    if (!parsed) return py_fail(PyExc_ValueError, "arguments are not JSON");
    ai::ToolTable table = DZ_PY_TRY(take_registry_tools(a[0]));
    std::string text = without_gil([&] {
      auto out = table.call(llm::ToolCall{"hook", name, *parsed});
      return out ? "ok: " + *out : out.error().display();
    });
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  });
}

// For the tools benchmark: takes the registry's tools and calls one of them
// `repeat` times as the agent would; the nanoseconds of each call, and the
// byte length of the last output (-1 after an error).
const char* const kTimeRegistryToolPos[] = {"registry", "name", "arguments", "repeat"};
const ArgumentDescription kTimeRegistryTool{nullptr, "time_registry_tool", kTimeRegistryToolPos, 4, {}};

PyObject* time_registry_tool(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return run_entry([&]() -> ObjResult {
    PyObject* a[4];
    if (!bind_fastcall(kTimeRegistryTool, args, nargs, kw, a)) return py_fail(PendingError::fetch());
    std::string name = DZ_PY_TRY(py_take_string(a[1]));
    std::string arguments = DZ_PY_TRY(py_take_string(a[2]));
    uint64_t repeat = DZ_PY_TRY(py_take_u64(a[3]));
    auto parsed = json::json_from_str(arguments);
    if (!parsed) return py_fail(PyExc_ValueError, "arguments are not JSON");
    ai::ToolTable table = DZ_PY_TRY(take_registry_tools(a[0]));
    llm::ToolCall call{"bench", name, *parsed};
    std::vector<int64_t> nanos;
    int64_t last_size = -1;
    without_gil([&] {
      for (uint64_t i = 0; i < repeat; ++i) {
        auto start = std::chrono::steady_clock::now();
        auto out = table.call(call);
        nanos.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
                            .count());
        last_size = out ? static_cast<int64_t>(out->size()) : -1;
      }
    });
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(nanos.size()));
    if (list == nullptr) return py_fail(PendingError::fetch());
    for (size_t i = 0; i < nanos.size(); ++i) PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), PyLong_FromLongLong(nanos[i]));
    return Py_BuildValue("(NL)", list, static_cast<long long>(last_size));
  });
}

// BorrowProbe: a shared method that holds its borrow with the lock released
// until released from Python, and an exclusive one.
struct Probe {
  std::atomic<bool> release{false};
  std::atomic<bool> inside{false};
};

const char* const kNoPos[] = {nullptr};
const ArgumentDescription kProbeNew{"BorrowProbe", "__new__", std::span<const char* const>(kNoPos, 0), 0, {}};
PyTypeObject* probe_type();

PyObject* probe_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return run_entry([&]() -> ObjResult {
    PyObject* s[1];
    if (!bind_tuple_dict(kProbeNew, args, kwargs, s)) return py_fail(PendingError::fetch());
    PyObject* obj = type->tp_alloc(type, 0);
    if (obj == nullptr) return py_fail(PendingError::fetch());
    auto* inst = reinterpret_cast<Instance<Probe>*>(obj);
    new (&inst->borrow) std::atomic<intptr_t>(0);
    new (&inst->value) Probe();
    return obj;
  });
}

void probe_dealloc(PyObject* self) { destroy_instance<Probe>(self); }

PyObject* probe_hold_shared(PyObject* self, PyObject*) {
  return run_entry([&]() -> ObjResult {
    SharedBorrow b(borrow_counter<Probe>(self));
    if (!b.ok()) return py_fail(SharedBorrow::conflict());
    Probe& p = native<Probe>(self);
    without_gil([&] {
      p.inside = true;
      while (!p.release.exchange(false)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      p.inside = false;
    });
    Py_RETURN_NONE;
  });
}

PyObject* probe_hold_exclusive(PyObject* self, PyObject*) {
  return run_entry([&]() -> ObjResult {
    ExclusiveBorrow b(borrow_counter<Probe>(self));
    if (!b.ok()) return py_fail(ExclusiveBorrow::conflict());
    Probe& p = native<Probe>(self);
    without_gil([&] {
      p.inside = true;
      while (!p.release.exchange(false)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      p.inside = false;
    });
    Py_RETURN_NONE;
  });
}

PyObject* probe_shared(PyObject* self, PyObject*) {
  return run_entry([&]() -> ObjResult {
    SharedBorrow b(borrow_counter<Probe>(self));
    if (!b.ok()) return py_fail(SharedBorrow::conflict());
    Py_RETURN_NONE;
  });
}

PyObject* probe_exclusive(PyObject* self, PyObject*) {
  return run_entry([&]() -> ObjResult {
    ExclusiveBorrow b(borrow_counter<Probe>(self));
    if (!b.ok()) return py_fail(ExclusiveBorrow::conflict());
    Py_RETURN_NONE;
  });
}

PyObject* probe_release(PyObject* self, PyObject*) {
  native<Probe>(self).release = true;
  Py_RETURN_NONE;
}

PyObject* probe_inside(PyObject* self, PyObject*) { return PyBool_FromLong(native<Probe>(self).inside.load()); }

PyMethodDef kProbeMethods[] = {
    {"hold_shared", probe_hold_shared, METH_NOARGS, nullptr},
    {"hold_exclusive", probe_hold_exclusive, METH_NOARGS, nullptr},
    {"shared", probe_shared, METH_NOARGS, nullptr},
    {"exclusive", probe_exclusive, METH_NOARGS, nullptr},
    {"release", probe_release, METH_NOARGS, nullptr},
    {"inside", probe_inside, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

const ClassSpec kProbeSpec{"BorrowProbe", "BorrowProbe()", "Borrow-counter probe.", sizeof(Instance<Probe>),
                           probe_new, nullptr, nullptr, probe_dealloc, kProbeMethods, nullptr};

PyTypeObject* probe_type() {
  static TypeCell cell(kProbeSpec);
  return cell.get();
}

// mcp_main_with_test_tools(argv): `mcp_main` with the test tools of the C++
// MCP tests appended to the tool registry.
const char* const kMcpMainPos[] = {"argv"};
const ArgumentDescription kMcpMain{nullptr, "mcp_main_with_test_tools", kMcpMainPos, 1, {}};
PyObject* mcp_main_with_test_tools(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return run_entry([&]() -> ObjResult {
    PyObject* a[1];
    if (!bind_fastcall(kMcpMain, args, nargs, kw, a)) return py_fail(PendingError::fetch());
    mcp::add_tools_for_testing(mcp::testing::make_test_tools);
    return run_mcp_main(a[0]);
  });
}

// mcp_rate_limit_run(per_minute, steps): the worker's limiter over
// (nanoseconds since the previous step, method) steps; per step None when the
// limiter was not asked, True when the call may run, else retryAfterMs.
const char* const kRateRunPos[] = {"per_minute", "steps"};
const ArgumentDescription kRateRun{nullptr, "mcp_rate_limit_run", kRateRunPos, 2, {}};
PyObject* mcp_rate_limit_run(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return run_entry([&]() -> ObjResult {
    PyObject* a[2];
    if (!bind_fastcall(kRateRun, args, nargs, kw, a)) return py_fail(PendingError::fetch());
    const long long per_minute = DZ_PY_TRY(take_int(a[0], "per_minute"));
    using Clock = std::chrono::steady_clock;
    Clock::time_point now{};
    mcp::ToolRateLimiter limiter(static_cast<uint32_t>(per_minute), now);
    PyObject* out = PyList_New(0);
    if (out == nullptr) return py_fail(PendingError::fetch());
    const Py_ssize_t n = PyList_Size(a[1]);
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* step = PyList_GetItem(a[1], i);
      now += std::chrono::nanoseconds(PyLong_AsLongLong(PyTuple_GetItem(step, 0)));
      const char* method = PyUnicode_AsUTF8(PyTuple_GetItem(step, 1));
      PyObject* verdict = Py_None;
      Py_INCREF(verdict);
      if (std::string_view(method) == "tools/call") {
        Py_DECREF(verdict);
        if (auto refusal = limiter.check(now)) {
          verdict = PyLong_FromString(refusal->as_object().find("retryAfterMs")->number_text().c_str(), nullptr, 10);
        } else {
          limiter.consume();
          verdict = Py_True;
          Py_INCREF(verdict);
        }
      }
      PyList_Append(out, verdict);
      Py_DECREF(verdict);
    }
    return out;
  });
}

// compiled_counters(): the counts of the compiled fast paths taken by this
// module's engine (its `connect`), by name.
PyObject* compiled_counters(PyObject*, PyObject*) {
  const sql::CompiledCounters& c = sql::compiled_counters();
  const std::pair<const char*, const std::atomic<uint64_t>*> fields[] = {
      {"result_cache_hits", &c.result_cache_hits},
      {"result_cache_stores", &c.result_cache_stores},
      {"key_lookups", &c.key_lookups},
      {"planned_scans", &c.planned_scans},
      {"scan_paths_planned", &c.scan_paths_planned},
      {"scan_paths_reused", &c.scan_paths_reused},
      {"covering_scans", &c.covering_scans},
      {"direct_covering_scans", &c.direct_covering_scans},
      {"join_runs", &c.join_runs},
      {"integer_probes", &c.integer_probes},
      {"projected_joins", &c.projected_joins},
      {"driving_filters", &c.driving_filters},
      {"join_cache_builds", &c.join_cache_builds},
      {"join_probes", &c.join_probes},
      {"join_key_tables", &c.join_key_tables},
      {"join_group_folds", &c.join_group_folds},
      {"join_group_walks", &c.join_group_walks},
      {"join_entry_counts", &c.join_entry_counts},
      {"compound_runs", &c.compound_runs},
      {"compound_cache_builds", &c.compound_cache_builds},
      {"general_runs", &c.general_runs},
      {"subquery_folds", &c.subquery_folds},
      {"subquery_scans", &c.subquery_scans},
      {"answer_parameter_scans", &c.answer_parameter_scans},
      {"correlated_runs", &c.correlated_runs},
      {"insert_runs", &c.insert_runs},
      {"update_key_runs", &c.update_key_runs},
      {"update_range_runs", &c.update_range_runs},
      {"delete_key_runs", &c.delete_key_runs},
      {"write_general_runs", &c.write_general_runs},
  };
  PyObject* out = PyDict_New();
  if (out == nullptr) return nullptr;
  for (const auto& [name, value] : fields) {
    PyObject* n = PyLong_FromUnsignedLongLong(value->load(std::memory_order_relaxed));
    if (n == nullptr || PyDict_SetItemString(out, name, n) < 0) {
      Py_XDECREF(n);
      Py_DECREF(out);
      return nullptr;
    }
    Py_DECREF(n);
  }
  return out;
}

// page_reads(): frames this module's engine has read from its files so far,
// the page tags those reads computed, the jobs handed to the thread pool's
// workers, and the point reads by key made on this thread; tests bound an
// operation's reads by the difference.
PyObject* page_reads(PyObject*, PyObject*) {
  return Py_BuildValue("{s:K,s:K,s:K,s:K}", "frames_read",
                       static_cast<unsigned long long>(storage::BufferPool::frames_read()), "read_tags_computed",
                       static_cast<unsigned long long>(storage::BufferPool::read_tags_computed()), "pool_jobs_shared",
                       static_cast<unsigned long long>(ThreadPool::jobs_shared()), "point_reads",
                       static_cast<unsigned long long>(txn::point_reads_on_this_thread()));
}

// source_bodies_merged(): the view and WITH item bodies the statements run
// on this thread have taken merged so far; tests bound a statement's work
// over views by the difference.
PyObject* source_bodies_merged(PyObject*, PyObject*) {
  return PyLong_FromUnsignedLongLong(sql::source_bodies_merged_on_this_thread());
}

// access_paths_planned(): the access paths planned on this thread so far;
// tests bound a statement's planning per call by the difference.
PyObject* access_paths_planned(PyObject*, PyObject*) {
  return PyLong_FromUnsignedLongLong(sql::access_paths_planned_on_this_thread());
}

// set_memory_budget(bytes): the budget of rows held whole for this
// module's engine; 0 restores the machine's default.
const char* const kBytesPos[] = {"bytes"};
const ArgumentDescription kSetBudget{nullptr, "set_memory_budget", kBytesPos, 1, {}};
PyObject* set_memory_budget(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return run_entry([&]() -> ObjResult {
    PyObject* a[1];
    if (!bind_fastcall(kSetBudget, args, nargs, kw, a)) return py_fail(PendingError::fetch());
    const long long bytes = DZ_PY_TRY(take_int(a[0], "bytes"));
    if (bytes < 0) return py_fail(PyExc_ValueError, "bytes must not be negative");
    sql::set_memory_budget_bytes(static_cast<uint64_t>(bytes));
    return PyLong_FromUnsignedLongLong(sql::memory_budget_bytes());
  });
}

// memory_budget_peak(reset=False): the largest charge one accumulation of
// held rows reached since the last reset; `reset` starts a new watch.
const char* const kResetPos[] = {"reset"};
const ArgumentDescription kBudgetPeak{nullptr, "memory_budget_peak", kResetPos, 0, {}};
PyObject* memory_budget_peak(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return run_entry([&]() -> ObjResult {
    PyObject* a[1] = {nullptr};
    if (!bind_fastcall(kBudgetPeak, args, nargs, kw, a)) return py_fail(PendingError::fetch());
    const uint64_t peak = sql::memory_budget_peak_bytes();
    if (a[0] != nullptr && PyObject_IsTrue(a[0]) == 1) sql::reset_memory_budget_peak();
    return PyLong_FromUnsignedLongLong(peak);
  });
}

// stream_join_aggregates(on): the switch of aggregates folded pair by pair
// over a join; off, the join's rows are built and grouped by the pipeline.
const char* const kOnPos[] = {"on"};
const ArgumentDescription kStreamJoin{nullptr, "stream_join_aggregates", kOnPos, 1, {}};
PyObject* stream_join_aggregates(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return run_entry([&]() -> ObjResult {
    PyObject* a[1];
    if (!bind_fastcall(kStreamJoin, args, nargs, kw, a)) return py_fail(PendingError::fetch());
    sql::select_road_switches().join_aggregate_stream.store(PyObject_IsTrue(a[0]) == 1, std::memory_order_relaxed);
    Py_RETURN_NONE;
  });
}

// fold_index_entries(on): the switch of aggregates folded from covering
// index entries; off, the entries' rows are built and grouped by the
// pipeline.
const ArgumentDescription kFoldEntries{nullptr, "fold_index_entries", kOnPos, 1, {}};
PyObject* fold_index_entries(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return run_entry([&]() -> ObjResult {
    PyObject* a[1];
    if (!bind_fastcall(kFoldEntries, args, nargs, kw, a)) return py_fail(PendingError::fetch());
    sql::select_road_switches().index_entry_fold.store(PyObject_IsTrue(a[0]) == 1, std::memory_order_relaxed);
    Py_RETURN_NONE;
  });
}

PyMethodDef kFunctions[] = {
    {"set_memory_budget", fastcall(set_memory_budget), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"memory_budget_peak", fastcall(memory_budget_peak), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"stream_join_aggregates", fastcall(stream_join_aggregates), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"fold_index_entries", fastcall(fold_index_entries), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"repr_f32", fastcall(repr_f32), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"repr_quoted", fastcall(repr_quoted), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"raise_category", fastcall(raise_category),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"raise_storage", fastcall(raise_storage),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"raise_sql", fastcall(raise_sql),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"sql_variant_names", sql_variant_names, METH_NOARGS, nullptr},
    {"json_roundtrip", fastcall(json_roundtrip),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"completion_request_roundtrip", fastcall(completion_request_roundtrip), METH_FASTCALL | METH_KEYWORDS,
     nullptr},
    {"py_llm_complete", fastcall(py_llm_complete), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"py_llm_count_tokens", fastcall(py_llm_count_tokens), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"json_from_text", fastcall(json_from_text),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"take", fastcall(take), METH_FASTCALL | METH_KEYWORDS,
     nullptr},
    {"l2_variant", fastcall(l2_variant),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"value_roundtrip", fastcall(value_roundtrip),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"read_value", fastcall(read_value),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"three", fastcall(three), METH_FASTCALL | METH_KEYWORDS,
     nullptr},
    {"internal_fault", internal_fault, METH_NOARGS, nullptr},
    {"compiled_counters", compiled_counters, METH_NOARGS, nullptr},
    {"page_reads", page_reads, METH_NOARGS, nullptr},
    {"source_bodies_merged", source_bodies_merged, METH_NOARGS, nullptr},
    {"access_paths_planned", access_paths_planned, METH_NOARGS, nullptr},
    {"drop_on_native_thread", fastcall(drop_on_native_thread),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"wait_cancelled", fastcall(wait_cancelled),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"arm_file_fault", fastcall(arm_file_fault), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"pin_zone_instant", fastcall(pin_zone_instant), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"trip_at_scan_poll", fastcall(trip_at_scan_poll), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"disarm_file_fault", disarm_file_fault, METH_NOARGS, nullptr},
    {"counted_file_operations", counted_file_operations, METH_NOARGS, nullptr},
    {"integrity_dict", fastcall(integrity_dict), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"hold_database", fastcall(hold_database), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"query_result", fastcall(query_result), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"mcp_main_with_test_tools", fastcall(mcp_main_with_test_tools), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"mcp_rate_limit_run", fastcall(mcp_rate_limit_run), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"run_registry_tool", fastcall(run_registry_tool), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"time_registry_tool", fastcall(time_registry_tool), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

int hooks_exec(PyObject* module) {
  PyObject* core = PyImport_ImportModule("dadidazod._core");
  if (core == nullptr) return -1;
  PyObject* token = PyObject_GetAttrString(core, "CancelToken");
  PyObject* registry = PyObject_GetAttrString(core, "ToolRegistry");
  PyObject* mock = PyObject_GetAttrString(core, "MockEmbedder");
  bool ok = token != nullptr && registry != nullptr && mock != nullptr && adopt_exception_classes(core);
  if (ok) adopt_cancel_token_type(token);
  if (ok) adopt_tool_registry_type(registry);
  // Regions of this module's databases bound to a `MockEmbedder` embed
  // natively, as they do through `_core`.
  if (ok) adopt_mock_embedder_type(mock);
  Py_XDECREF(token);
  Py_XDECREF(registry);
  Py_XDECREF(mock);
  Py_DECREF(core);
  if (!ok) return -1;
  PyTypeObject* probe = probe_type();
  if (probe == nullptr) return -1;
  Py_INCREF(probe);
  if (PyModule_AddObject(module, "BorrowProbe", reinterpret_cast<PyObject*>(probe)) < 0) {
    Py_DECREF(probe);
    return -1;
  }
  // The engine entry points whose file operations the fault plan reaches.
  PyTypeObject* database = database_type();
  if (database == nullptr) return -1;
  Py_INCREF(database);
  if (PyModule_AddObject(module, "Database", reinterpret_cast<PyObject*>(database)) < 0) {
    Py_DECREF(database);
    return -1;
  }
  // This module's own options class: `connect` below takes only it.
  PyTypeObject* options = database_options_type();
  if (options == nullptr) return -1;
  Py_INCREF(options);
  if (PyModule_AddObject(module, "DatabaseOptions", reinterpret_cast<PyObject*>(options)) < 0) {
    Py_DECREF(options);
    return -1;
  }
  PyObject* name = PyModule_GetNameObject(module);
  if (name == nullptr) return -1;
  PyObject* connect = PyCFunction_NewEx(&kConnectDef, module, name);
  Py_DECREF(name);
  if (connect == nullptr || PyModule_AddObject(module, "connect", connect) < 0) {
    Py_XDECREF(connect);
    return -1;
  }
  PyObject* count = PyLong_FromSize_t(storage::kStorageErrorVariantCount);
  return PyModule_AddObject(module, "STORAGE_VARIANTS", count);
}

PyModuleDef_Slot kSlots[] = {{Py_mod_exec, reinterpret_cast<void*>(hooks_exec)}, {0, nullptr}};
PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "_testhooks", "", 0, kFunctions, kSlots, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace dz::py

PyMODINIT_FUNC PyInit__testhooks(void) { return PyModuleDef_Init(&dz::py::kModule); }
