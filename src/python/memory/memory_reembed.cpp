// `Memory.reembed_region` and its `ReembedReport`.
#include "mem/maint/reembed_run.hpp"
#include "python/class_builder.hpp"
#include "python/memory/memory_handle.hpp"
#include "python/memory/py_embedder.hpp"
#include "python/memory/repr_text.hpp"

namespace dz::py {

namespace {

using Report = mem::ReembedReport;

template <class Read>
PyObject* read_report(PyObject* self, Read&& read) {
  return run_entry([&]() -> ObjResult {
    SharedBorrow b(borrow_counter<Report>(self));
    if (!b.ok()) return py_fail(SharedBorrow::conflict());
    PyObject* out = read(native<Report>(self));
    if (out == nullptr) return py_fail(PendingError::fetch());
    return out;
  });
}

PyObject* rr_migrated(PyObject* s, void*) {
  return read_report(s, [](const Report& r) { return PyLong_FromUnsignedLongLong(r.atoms_migrated); });
}
PyObject* rr_model(PyObject* s, void*) {
  return read_report(s, [](const Report& r) {
    return PyUnicode_DecodeUTF8(r.model_id.data(), static_cast<Py_ssize_t>(r.model_id.size()), "replace");
  });
}
PyObject* rr_rebuilt(PyObject* s, void*) { return read_report(s, [](const Report& r) { return PyBool_FromLong(r.ann_rebuilt); }); }
PyObject* rr_rewoven(PyObject* s, void*) {
  return read_report(s, [](const Report& r) { return PyLong_FromUnsignedLongLong(r.similarity_edges_rewoven); });
}
PyObject* rr_cleared(PyObject* s, void*) {
  return read_report(s, [](const Report& r) { return PyLong_FromUnsignedLongLong(r.similarity_edges_cleared); });
}
PyObject* rr_repr(PyObject* s) {
  return read_report(s, [](const Report& r) {
    std::string out = "ReembedReport(atoms_migrated=" + std::to_string(r.atoms_migrated) + ", model_id=";
    append_quoted(out, r.model_id);
    out += std::string(", ann_rebuilt=") + (r.ann_rebuilt ? "true" : "false") +
           ", similarity_edges_rewoven=" + std::to_string(r.similarity_edges_rewoven) +
           ", similarity_edges_cleared=" + std::to_string(r.similarity_edges_cleared) + ")";
    return PyUnicode_DecodeUTF8(out.data(), static_cast<Py_ssize_t>(out.size()), "replace");
  });
}
void rr_dealloc(PyObject* s) { destroy_instance<Report>(s); }

PyGetSetDef kReportGetSet[] = {
    {"atoms_migrated", rr_migrated, nullptr, nullptr, nullptr},
    {"model_id", rr_model, nullptr, nullptr, nullptr},
    {"ann_rebuilt", rr_rebuilt, nullptr, nullptr, nullptr},
    {"similarity_edges_rewoven", rr_rewoven, nullptr, nullptr, nullptr},
    {"similarity_edges_cleared", rr_cleared, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
const ClassSpec kReportSpec{"ReembedReport", nullptr,
                            "Report from `Memory.reembed_region`: what the migration did, and did not do.",
                            sizeof(Instance<Report>), nullptr, rr_repr, nullptr, rr_dealloc, nullptr, kReportGetSet};
TypeCell g_report(kReportSpec);

const char* const kPos[] = {"name", "embedder"};
const ArgumentDescription kArgs{"Memory", "reembed_region", kPos, 2, {}};

}  // namespace

PyTypeObject* reembed_report_type() { return g_report.get(); }

PyObject* memory_reembed_region(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return memory_method<2>(kArgs, self, args, nargs, kw, [&](mem::MemoryEngine& engine, PyObject** a) -> ObjResult {
    const std::string name = DZ_PY_TRY(region_arg(a[0], "name"));
    std::shared_ptr<mem::Embedder> embedder = DZ_PY_TRY(embedder_from_py(a[1]));
    Report report = DZ_PY_TRY(
        from_engine(without_gil([&] { return mem::reembed_region(engine, name, std::move(embedder)); })));
    PyTypeObject* type = g_report.get();
    if (type == nullptr) return py_fail(PendingError::fetch());
    PyObject* obj = make_instance(type, std::move(report));
    if (obj == nullptr) return py_fail(PendingError::fetch());
    return obj;
  });
}

}  // namespace dz::py
