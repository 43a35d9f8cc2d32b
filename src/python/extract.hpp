// Reading typed values out of Python objects. Each extractor borrows the
// object; failures come back as pending errors carrying the interpreter's
// exception or the fixed messages below.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/secure.hpp"
#include "python/pending_error.hpp"

namespace dz::py {

PyResult<bool> py_take_bool(PyObject* obj);
PyResult<double> py_take_f64(PyObject* obj);
PyResult<int64_t> py_take_i64(PyObject* obj);
PyResult<uint64_t> py_take_u64(PyObject* obj);
PyResult<uint32_t> py_take_u32(PyObject* obj);
PyResult<std::string> py_take_string(PyObject* obj);
PyResult<std::vector<std::string>> py_take_string_vec(PyObject* obj);
// The words of a command line as the operating system gave them: Python
// decodes argv with the file-system encoding and keeps the bytes it cannot
// decode as lone surrogates, which the same encoding turns back into those
// bytes (where a plain UTF-8 encode raises).
PyResult<std::vector<std::string>> py_take_os_string_vec(PyObject* obj);
PyResult<std::vector<float>> py_take_f32_vec(PyObject* obj);
// A passphrase: the str's UTF-8 bytes copied straight into a buffer that is
// wiped when released, so no plain copy of the secret is left behind.
PyResult<SecretBuffer> py_take_secret(PyObject* obj);

// The items of a sequence (never a str) as new references, released with
// the holder.
class SequenceItems {
 public:
  SequenceItems() = default;
  SequenceItems(SequenceItems&& o) noexcept : items_(std::move(o.items_)) {}
  SequenceItems& operator=(SequenceItems&&) = delete;
  ~SequenceItems();
  void push(PyObject* owned) { items_.push_back(owned); }
  const std::vector<PyObject*>& items() const { return items_; }

 private:
  std::vector<PyObject*> items_;
};
PyResult<SequenceItems> py_take_sequence(PyObject* obj);

// The usage a Python LLM object reported: both token counts, and the cost
// when it is a finite non-negative number. Never fails: problems make the
// whole usage (or the cost) absent.
struct PyUsage {
  uint32_t input_tokens;
  uint32_t output_tokens;
  std::optional<double> cost_usd;
};
std::optional<uint32_t> py_dict_get_opt_u32(PyObject* dict, const char* key);
std::optional<PyUsage> usage_from_py(PyObject* obj);

// Parameter-conversion errors.
PendingError int_param_overflow_error();
PendingError utcoffset_not_timedelta_error();
// "{name} contains non-finite values (NaN or inf)" at the first NaN or inf.
PyResult<void> check_finite_f32(const char* name, const std::vector<float>& values);

}  // namespace dz::py
