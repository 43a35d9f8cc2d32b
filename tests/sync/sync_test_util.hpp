// Helpers of the replication tests: byte strings, a connected loopback TCP
// pair, and small databases filled through raw table writes.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/builder.hpp"
#include "core/database.hpp"
#include "core/in_memory.hpp"
#include "sync/transport/socket_io.hpp"
#include "txn/write_txn.hpp"
#include "txn/write_visit.hpp"

namespace dz::sync::testing {

using Bytes = std::vector<uint8_t>;
using TableModel = std::map<Bytes, Bytes>;

inline Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline std::span<const uint8_t> span_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

inline Bytes hex(std::string_view h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// Two ends of one loopback TCP connection.
struct SocketPair {
  UniqueFd a;  // the connecting end
  UniqueFd b;  // the accepted end
};

inline SocketPair loopback_pair() {
  auto listener = listen_on_port(0);
  EXPECT_TRUE(listener);
  auto local = *local_address_text(listener->get());
  const std::string port = local.substr(local.rfind(':') + 1);
  auto a = connect_with_timeout(*parse_socket_address("127.0.0.1:" + port), std::chrono::milliseconds(2000));
  EXPECT_TRUE(a);
  auto b = accept_one(listener->get());
  EXPECT_TRUE(b);
  return {std::move(*a), std::move(b->fd)};
}

inline core::DatabaseBuilder memory_builder() {
  core::DatabaseBuilder b("");
  b.argon2_profile(storage::Argon2Profile::Iot).passphrase(span_of("secret"));
  return b;
}

inline std::shared_ptr<core::DatabaseHandle> memory_db() {
  auto h = core::create_in_memory(memory_builder());
  EXPECT_TRUE(h) << (h ? "" : h.error().display());
  return *h;
}

// Writes `rows` (an empty value deletes) into `table`, creating it.
inline void write_rows(core::DatabaseHandle& db, std::string_view table, const TableModel& rows,
                       const std::vector<Bytes>& deletes = {}) {
  auto w = db.begin_write();
  ASSERT_TRUE(w) << w.error().display();
  if (auto c = w->create_table(table); !c) {
    ASSERT_TRUE(c.error().is(storage::StorageError::Kind::TableAlreadyExists));
  }
  for (const auto& [k, v] : rows) ASSERT_TRUE(w->table_insert(table, k, v));
  for (const auto& k : deletes) ASSERT_TRUE(w->table_delete(table, k));
  ASSERT_TRUE(std::move(*w).commit());
}

// The table as stored, read through a write transaction that is dropped.
inline TableModel read_table(core::DatabaseHandle& db, std::string_view table) {
  TableModel out;
  auto w = db.begin_write();
  EXPECT_TRUE(w) << w.error().display();
  auto r = w->table_for_each(table, [&](txn::ByteView k, txn::ByteView v) -> Result<void, storage::StorageError> {
    out.emplace(Bytes(k.begin(), k.end()), Bytes(v.begin(), v.end()));
    return {};
  });
  if (!r) {
    EXPECT_TRUE(r.error().is(storage::StorageError::Kind::TableNotFound)) << r.error().display();
  }
  return out;
}

inline std::vector<std::string> table_names(core::DatabaseHandle& db) {
  auto names = db.table_names();
  EXPECT_TRUE(names);
  return *names;
}

}  // namespace dz::sync::testing
