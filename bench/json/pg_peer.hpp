// The PostgreSQL side of the benchmarks that compare with a server: a libpq
// connection to the throwaway server that with_postgres.sh starts (its
// connection string in DZ_BENCH_PG), bulk loading through COPY, and warm,
// repeated timing of one query measured at the client.
#pragma once

#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace dz_bench {

class PgPeer {
 public:
  // The server named by DZ_BENCH_PG; null (after saying so) when unset.
  static std::unique_ptr<PgPeer> from_env() {
    const char* info = std::getenv("DZ_BENCH_PG");
    if (info == nullptr || *info == '\0') {
      std::printf("PostgreSQL peer: DZ_BENCH_PG not set (run through with_postgres.sh); peer figures skipped\n");
      return nullptr;
    }
    PGconn* c = PQconnectdb(info);
    if (PQstatus(c) != CONNECTION_OK) die(std::string("connect: ") + PQerrorMessage(c));
    return std::unique_ptr<PgPeer>(new PgPeer(c));
  }
  ~PgPeer() { PQfinish(conn_); }
  PgPeer(const PgPeer&) = delete;
  PgPeer& operator=(const PgPeer&) = delete;

  void exec(const std::string& sql) {
    PGresult* r = PQexec(conn_, sql.c_str());
    const auto st = PQresultStatus(r);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) fail_with(r, sql);
    PQclear(r);
  }

  // Sends each line (columns already joined by tabs and escaped with
  // copy_text) through `COPY ... FROM STDIN`.
  void copy_lines(const std::string& copy_sql, const std::vector<std::string>& lines) {
    PGresult* r = PQexec(conn_, copy_sql.c_str());
    if (PQresultStatus(r) != PGRES_COPY_IN) fail_with(r, copy_sql);
    PQclear(r);
    std::string chunk;
    for (const std::string& line : lines) {
      chunk += line;
      chunk += '\n';
      if (chunk.size() > (1u << 20)) flush(chunk);
    }
    flush(chunk);
    if (PQputCopyEnd(conn_, nullptr) != 1) die(std::string("copy end: ") + PQerrorMessage(conn_));
    r = PQgetResult(conn_);
    if (PQresultStatus(r) != PGRES_COMMAND_OK) fail_with(r, copy_sql);
    PQclear(r);
    while ((r = PQgetResult(conn_)) != nullptr) PQclear(r);
  }

  // Runs a query and fetches all its rows; how many there were.
  size_t fetch_all(const std::string& sql) {
    PGresult* r = PQexec(conn_, sql.c_str());
    if (PQresultStatus(r) != PGRES_TUPLES_OK) fail_with(r, sql);
    const size_t n = static_cast<size_t>(PQntuples(r));
    PQclear(r);
    return n;
  }

  // The first column of the first row, as text.
  std::string value(const std::string& sql, const std::vector<std::string>& params = {}) {
    std::vector<const char*> p;
    for (const auto& s : params) p.push_back(s.c_str());
    PGresult* r = PQexecParams(conn_, sql.c_str(), static_cast<int>(p.size()), nullptr, p.data(), nullptr, nullptr, 0);
    if (PQresultStatus(r) != PGRES_TUPLES_OK) fail_with(r, sql);
    std::string out = PQntuples(r) > 0 && !PQgetisnull(r, 0, 0) ? PQgetvalue(r, 0, 0) : "";
    PQclear(r);
    return out;
  }

  // One warm-up run, then the median wall time of `reps` runs; `result`
  // receives the query's value.
  double time_value(const std::string& sql, const std::vector<std::string>& params, int reps, std::string* result) {
    *result = value(sql, params);
    std::vector<double> t;
    for (int i = 0; i < reps; ++i) {
      auto start = std::chrono::steady_clock::now();
      *result = value(sql, params);
      t.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
  }

 private:
  explicit PgPeer(PGconn* c) : conn_(c) {}

  [[noreturn]] static void die(const std::string& what) {
    std::fprintf(stderr, "PostgreSQL peer: %s\n", what.c_str());
    std::exit(1);
  }
  [[noreturn]] void fail_with(PGresult* r, const std::string& sql) {
    std::string msg = PQresultErrorMessage(r);
    PQclear(r);
    die(sql.substr(0, 200) + ": " + msg);
  }
  void flush(std::string& chunk) {
    if (!chunk.empty() && PQputCopyData(conn_, chunk.data(), static_cast<int>(chunk.size())) != 1)
      die(std::string("copy data: ") + PQerrorMessage(conn_));
    chunk.clear();
  }

  PGconn* conn_;
};

// A value written as one column of COPY's text format.
inline std::string copy_text(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace dz_bench
