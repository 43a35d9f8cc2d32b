#include "python/database_options.hpp"

#include <string>

#include "core/builder.hpp"
#include "python/binding.hpp"
#include "python/class_builder.hpp"
#include "python/extract.hpp"

namespace dz::py {

namespace {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

template <class E>
struct Choice {
  std::string_view name;
  E value;
};

template <class E, size_t N>
PyResult<E> pick(std::string_view text, const Choice<E> (&choices)[N], const char* option, const char* allowed) {
  const std::string lower = ascii_lower(text);
  for (const Choice<E>& c : choices)
    if (lower == c.name) return c.value;
  return py_fail(PyExc_ValueError, std::string("unknown ") + option + " '" + lower + "' (" + allowed + ")");
}

using txn::SyncMode;
using storage::Argon2Profile;
using storage::KdfId;

constexpr Choice<SyncMode> kSyncModes[] = {{"full", SyncMode::Full}, {"normal", SyncMode::Normal}, {"off", SyncMode::Off}};
constexpr Choice<KdfId> kKdfs[] = {{"argon2id", KdfId::Argon2id}, {"pbkdf2", KdfId::Pbkdf2},
                                   {"pbkdf2hmacsha256", KdfId::Pbkdf2}};
constexpr Choice<Argon2Profile> kProfiles[] = {
    {"iot", Argon2Profile::Iot}, {"desktop", Argon2Profile::Desktop}, {"server", Argon2Profile::Server}};

// A text option: absent or None leaves it absent.
PyResult<std::optional<std::string>> optional_text(const char* param, PyObject* obj) {
  if (obj == nullptr || obj == Py_None) return std::optional<std::string>();
  return std::optional<std::string>(DZ_PY_TRY(for_param(param, py_take_string(obj))));
}

const KeywordParam kKeywords[] = {{"secure_delete", false}, {"cache_size", false},        {"sync_mode", false},
                                  {"kdf", false},           {"pbkdf2_iterations", false}, {"argon2_profile", false}};
const ArgumentDescription kNewArgs{"DatabaseOptions", "__new__", {}, 0, kKeywords};

PyResult<DatabaseOptionsValue> options_from_args(PyObject* const* a) {
  DatabaseOptionsValue v;
  if (a[0] != nullptr) v.secure_delete = DZ_PY_TRY(for_param("secure_delete", py_take_bool(a[0])));
  if (a[1] != nullptr && a[1] != Py_None) v.cache_size = DZ_PY_TRY(for_param("cache_size", py_take_u64(a[1])));
  auto sync_mode = DZ_PY_TRY(optional_text("sync_mode", a[2]));
  auto kdf = DZ_PY_TRY(optional_text("kdf", a[3]));
  if (a[4] != nullptr && a[4] != Py_None)
    v.pbkdf2_iterations = DZ_PY_TRY(for_param("pbkdf2_iterations", py_take_u32(a[4])));
  auto profile = DZ_PY_TRY(optional_text("argon2_profile", a[5]));
  if (sync_mode) v.sync_mode = DZ_PY_TRY(parse_sync_mode(*sync_mode));
  if (kdf) v.kdf = DZ_PY_TRY(parse_kdf(*kdf));
  if (profile) v.argon2_profile = DZ_PY_TRY(parse_argon2_profile(*profile));
  return v;
}

PyObject* options_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return run_entry([&]() -> ObjResult {
    PyObject* slots[6];
    if (!bind_tuple_dict(kNewArgs, args, kwargs, slots)) return py_fail(PendingError::fetch());
    DatabaseOptionsValue value = DZ_PY_TRY(options_from_args(slots));
    PyObject* obj = make_instance(type, value);
    if (obj == nullptr) return py_fail(PendingError::fetch());
    return obj;
  });
}

void options_dealloc(PyObject* self) { destroy_instance<DatabaseOptionsValue>(self); }

const ClassSpec kSpec{
    "DatabaseOptions",
    "DatabaseOptions(*, secure_delete=False, cache_size=None, sync_mode=None, kdf=None, pbkdf2_iterations=None, "
    "argon2_profile=None)",
    "Create-time security/durability knobs for [`connect`] (all optional):\n"
    "\n"
    "- `secure_delete`: overwrite freed pages with zeros once no reader can reach\n"
    "  them (default False).\n"
    "- `cache_size`: pages (8 KiB each) the page cache holds (default 256).\n"
    "- `sync_mode`: \"full\" (default) makes each commit durable before it returns;\n"
    "  \"normal\" may lose the last commit to a power failure; \"off\" never syncs, so\n"
    "  one may lose or damage recent commits (for data that can be rebuilt).\n"
    "- `kdf`: how a new key file derives the key from the passphrase, \"argon2id\"\n"
    "  (default) or \"pbkdf2\".\n"
    "- `pbkdf2_iterations`: PBKDF2's iteration count, 600000 (default and least) to\n"
    "  10000000.\n"
    "- `argon2_profile`: Argon2id's memory and time cost, \"iot\" (19 MiB),\n"
    "  \"desktop\" (default, 64 MiB) or \"server\" (128 MiB).\n"
    "\n"
    "`kdf`, `pbkdf2_iterations` and `argon2_profile` matter only when a file is\n"
    "created: an existing one is opened with what its key file records.",
    sizeof(Instance<DatabaseOptionsValue>),
    options_new,
    nullptr,
    nullptr,
    options_dealloc,
    nullptr,
    nullptr,
};

}  // namespace

PyResult<SyncMode> parse_sync_mode(std::string_view text) {
  return pick(text, kSyncModes, "sync_mode", "full|normal|off");
}
PyResult<KdfId> parse_kdf(std::string_view text) { return pick(text, kKdfs, "kdf", "argon2id|pbkdf2"); }
PyResult<Argon2Profile> parse_argon2_profile(std::string_view text) {
  return pick(text, kProfiles, "argon2_profile", "iot|desktop|server");
}

void apply_database_options(const DatabaseOptionsValue& options, core::DatabaseBuilder& builder) {
  builder.secure_delete(options.secure_delete);
  if (options.cache_size) builder.cache_size(*options.cache_size);
  if (options.pbkdf2_iterations) builder.pbkdf2_iterations(*options.pbkdf2_iterations);
  if (options.kdf) builder.kdf(*options.kdf);
  if (options.sync_mode) builder.sync_mode(*options.sync_mode);
  if (options.argon2_profile) builder.argon2_profile(*options.argon2_profile);
}

PyTypeObject* database_options_type() {
  static TypeCell cell(kSpec);
  return cell.get();
}

PyResult<DatabaseOptionsValue> database_options_from_py(PyObject* obj) {
  PyTypeObject* type = database_options_type();
  if (type == nullptr) return py_fail(PendingError::fetch());
  if (obj == nullptr || Py_TYPE(obj) != type) return py_fail(not_instance_error(obj, "DatabaseOptions"));
  SharedBorrow borrow(borrow_counter<DatabaseOptionsValue>(obj));
  if (!borrow.ok()) return py_fail(SharedBorrow::conflict());
  return native<DatabaseOptionsValue>(obj);
}

}  // namespace dz::py
