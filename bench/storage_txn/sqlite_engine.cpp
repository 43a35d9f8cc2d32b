#include "sqlite_engine.hpp"

#include "sqlite_api.hpp"

namespace bench {

namespace {

// A fixed raw key: the x'…' form skips SQLCipher's passphrase derivation.
constexpr const char* kRawKeyPragma =
    "PRAGMA key = \"x'2DD29CA851E7B56E4697B0E1F08507293D761A05CE4D1B628663F411A8086D99'\"";

const char* sync_word(Sync s) {
  switch (s) {
    case Sync::Full: return "FULL";
    case Sync::Normal: return "NORMAL";
    case Sync::Off: return "OFF";
  }
  return "FULL";
}

class SqliteEngine final : public Engine {
 public:
  SqliteEngine(const SqliteFlavour& flavour, const OpenSpec& spec)
      : api_(SqliteApi::load(flavour.library)) {
    int flags = SQLITE_OPEN_READWRITE | (spec.create ? SQLITE_OPEN_CREATE : 0);
    if (api_.open_v2(spec.path.c_str(), &db_, flags, nullptr) != SQLITE_OK) fail("open");
    if (flavour.cipher) {
      exec(kRawKeyPragma);
      exec("PRAGMA cipher_page_size = 8192");
    } else if (spec.create) {
      exec("PRAGMA page_size = 8192");
    }
    exec("PRAGMA journal_mode = WAL");
    exec(std::string("PRAGMA synchronous = ") + sync_word(spec.sync));
    exec("PRAGMA cache_size = " + std::to_string(spec.cache_pages));
    if (spec.create) exec("CREATE TABLE t(k INTEGER PRIMARY KEY, v BLOB)");
    begin_ = prepare("BEGIN");
    commit_ = prepare("COMMIT");
    insert_ = prepare("INSERT INTO t(k, v) VALUES(?, ?)");
    get_ = prepare("SELECT v FROM t WHERE k = ?");
    scan_ = prepare("SELECT v FROM t");
  }

  ~SqliteEngine() override {
    for (sqlite3_stmt* s : {begin_, commit_, insert_, get_, scan_}) api_.finalize(s);
    api_.close_v2(db_);
  }

  void begin() override { run(begin_); }
  void commit() override { run(commit_); }

  void insert(uint64_t key, std::span<const uint8_t> value) override {
    api_.bind_int64(insert_, 1, static_cast<sqlite3_int64>(key));
    api_.bind_blob(insert_, 2, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
    run(insert_);
  }

  bool get(uint64_t key, std::vector<uint8_t>& value) override {
    api_.bind_int64(get_, 1, static_cast<sqlite3_int64>(key));
    int rc = api_.step(get_);
    bool found = rc == SQLITE_ROW;
    if (found) {
      auto* p = static_cast<const uint8_t*>(api_.column_blob(get_, 0));
      value.assign(p, p + api_.column_bytes(get_, 0));
      rc = api_.step(get_);
    }
    if (rc != SQLITE_DONE) fail("point lookup");
    api_.reset(get_);
    return found;
  }

  uint64_t scan_value_bytes() override {
    uint64_t bytes = 0;
    uint8_t mix = 0;
    int rc;
    while ((rc = api_.step(scan_)) == SQLITE_ROW) {
      auto* p = static_cast<const uint8_t*>(api_.column_blob(scan_, 0));
      int n = api_.column_bytes(scan_, 0);
      if (n > 0) mix ^= p[0];
      bytes += static_cast<uint64_t>(n);
    }
    if (rc != SQLITE_DONE) fail("scan");
    api_.reset(scan_);
    sink_ = mix;
    return bytes;
  }

  std::string query_text(const std::string& sql) {
    sqlite3_stmt* s = prepare(sql);
    std::string out;
    if (api_.step(s) == SQLITE_ROW && api_.column_text(s, 0) != nullptr) {
      out = reinterpret_cast<const char*>(api_.column_text(s, 0));
    }
    api_.finalize(s);
    return out;
  }

 private:
  [[noreturn]] void fail(const std::string& what) {
    fatal(api_.library + ": " + what + ": " + (db_ ? api_.errmsg(db_) : "no connection"));
  }
  void exec(const std::string& sql) {
    if (api_.exec(db_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) fail(sql);
  }
  sqlite3_stmt* prepare(const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    if (api_.prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) fail(sql);
    return s;
  }
  void run(sqlite3_stmt* s) {
    if (api_.step(s) != SQLITE_DONE) fail("step");
    api_.reset(s);
  }

  const SqliteApi& api_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* begin_ = nullptr;
  sqlite3_stmt* commit_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* get_ = nullptr;
  sqlite3_stmt* scan_ = nullptr;
  volatile uint8_t sink_ = 0;
};

}  // namespace

std::unique_ptr<Engine> open_sqlite(const SqliteFlavour& flavour, const OpenSpec& spec) {
  return std::make_unique<SqliteEngine>(flavour, spec);
}

std::string sqlite_version(const SqliteFlavour& flavour, const std::string& scratch_path) {
  std::string line = SqliteApi::load(flavour.library).libversion();
  if (flavour.cipher) {
    OpenSpec spec{scratch_path, 16, Sync::Full, true};
    SqliteEngine probe(flavour, spec);
    std::string cipher = probe.query_text("PRAGMA cipher_version");
    if (cipher.empty()) fatal(flavour.library + " does not answer PRAGMA cipher_version");
    line += ", cipher " + cipher + ", provider " + probe.query_text("PRAGMA cipher_provider");
  }
  return line;
}

}  // namespace bench
