#include "python/admin_dicts.hpp"

#include "core/audit/verify.hpp"
#include "storage/io/commit_slot.hpp"
#include "txn/integrity/issue.hpp"

namespace dz::py {

namespace {

// A new dict filled item by item. Each `set` takes over its value (NULL
// after a failed creation); after the first failure the rest are released
// unused and `finish` returns that failure.
class DictBuilder {
 public:
  DictBuilder() : dict_(PyDict_New()) {}
  ~DictBuilder() { Py_XDECREF(dict_); }
  DictBuilder(const DictBuilder&) = delete;
  DictBuilder& operator=(const DictBuilder&) = delete;

  void set(const char* key, PyObject* value) {
    if (dict_ == nullptr || failed_ || value == nullptr) {
      Py_XDECREF(value);
      failed_ = true;
      return;
    }
    if (PyDict_SetItemString(dict_, key, value) != 0) failed_ = true;
    Py_DECREF(value);
  }
  ObjResult finish() {
    if (failed_ || dict_ == nullptr) return py_fail(PendingError::fetch());
    return std::exchange(dict_, nullptr);
  }

 private:
  PyObject* dict_;
  bool failed_ = false;
};

bool is_tampering(txn::IntegrityKind kind) {
  const auto k = static_cast<uint8_t>(kind);
  return k <= 4 || k == 6 || k == 7;
}

}  // namespace

ObjResult stats_to_py(const storage::CommitRecord& r) {
  DictBuilder d;
  d.set("tree_depth", PyLong_FromUnsignedLong(r.tree_depth));
  d.set("entry_count", PyLong_FromUnsignedLongLong(r.entry_count));
  d.set("total_pages", PyLong_FromUnsignedLong(r.total_pages));
  d.set("high_water_mark", PyLong_FromUnsignedLong(r.high_water_mark));
  d.set("merkle_root", PyBytes_FromStringAndSize(reinterpret_cast<const char*>(r.merkle_root.data()),
                                                 static_cast<Py_ssize_t>(r.merkle_root.size())));
  return d.finish();
}

ObjResult integrity_report_to_py(const txn::IntegrityReport& report) {
  PyObject* errors = PyList_New(0);
  if (errors == nullptr) return py_fail(PendingError::fetch());
  uint64_t tampered = 0;
  for (const txn::IntegrityIssue& issue : report.findings) {
    const bool t = is_tampering(issue.kind);
    tampered += t;
    const std::string message = issue.display();
    DictBuilder finding;
    finding.set("kind", PyUnicode_FromString(issue.code()));
    finding.set("message", PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
    finding.set("tampered", PyBool_FromLong(t));
    auto item = finding.finish();
    if (!item) {
      Py_DECREF(errors);
      return py_fail(std::move(item).error());
    }
    const int rc = PyList_Append(errors, *item);
    Py_DECREF(*item);
    if (rc != 0) {
      Py_DECREF(errors);
      return py_fail(PendingError::fetch());
    }
  }
  DictBuilder d;
  d.set("ok", PyBool_FromLong(report.findings.empty()));
  d.set("pages_checked", PyLong_FromUnsignedLongLong(report.pages_checked));
  d.set("error_count", PyLong_FromSize_t(report.findings.size()));
  d.set("tampered_count", PyLong_FromUnsignedLongLong(tampered));
  d.set("errors", errors);
  return d.finish();
}

ObjResult chain_verification_to_py(const core::audit::ChainVerification& v) {
  DictBuilder d;
  d.set("entries_verified", PyLong_FromUnsignedLongLong(v.entries_verified));
  d.set("chain_valid", PyBool_FromLong(v.chain_valid));
  d.set("chain_break_at", v.break_at ? PyLong_FromUnsignedLongLong(*v.break_at) : Py_NewRef(Py_None));
  return d.finish();
}

}  // namespace dz::py
