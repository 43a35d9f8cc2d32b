// `.sync`, `.listen`, `.keygen` and `.nodeid`: the shell's side of
// replication. The decoded sync key lives in a buffer that wipes itself on
// every way out of a command.
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "cli/commands/catalog_patch_check.hpp"
#include "cli/commands/dot_command.hpp"
#include "cli/repl/statement_runner.hpp"
#include "sql/schema/schema.hpp"
#include "sync/session/session.hpp"
#include "sync/sync_key.hpp"
#include "sync/transport/socket_io.hpp"

namespace dz::cli {

namespace {

constexpr uint16_t kDefaultListenPort = 4248;

void say(Writer& out, std::string_view text) { (void)out.write(text); }

// Decimal 0 to 65535 with an optional leading "+".
std::optional<uint16_t> parse_port(std::string_view word) {
  std::string_view digits = word;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.front() == '+' || digits.front() == '-') return std::nullopt;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size() || value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

// The catalog may have changed under the connection.
bool reload_schema(sql::Connection& conn, Writer& out) {
  if (auto r = conn.refresh_schema(); !r) {
    say(out, fmt::format("Warning: failed to refresh schema: {}\n", r.error().display()));
    return false;
  }
  return true;
}

// The trees of the SQL catalog travel with the tables they describe; the
// summary is about the user's tables.
bool is_catalog_tree(std::string_view name) {
  return std::find(sql::kCatalogTrees.begin(), sql::kCatalogTrees.end(), name) != sql::kCatalogTrees.end();
}

// A session's failure as the shell prints it. The replication layer ends a
// session over its own refusals with a database error of its own kind,
// whose text would carry the "sync error: " label twice ("sync error:
// database error: sync error: ..."): it is said once.
std::string session_error_text(const storage::StorageError& error) {
  if (!error.is(storage::StorageError::Kind::Sync)) return error.display();
  std::string_view inner = error.text();
  constexpr std::string_view kOwnDatabaseError = "database error: sync error: ";
  while (inner.starts_with(kOwnDatabaseError)) inner.remove_prefix(kOwnDatabaseError.size());
  return fmt::format("sync error: {}", inner);
}

// Waits until a peer is waiting to be accepted; Ctrl-C (the SIGINT the
// shell's handler notes) ends the wait with "interrupted". The wait wakes
// every 250 ms, so an interrupt that lands just before it begins is seen.
Result<void, std::string> wait_for_peer(int listen_fd) {
  (void)take_shell_interrupt();  // an earlier Ctrl-C is not about this wait
  pollfd p{listen_fd, POLLIN, 0};
  while (true) {
    int n = ::poll(&p, 1, 250);
    int e = errno;
    if (take_shell_interrupt()) return fail(std::string("interrupted"));
    if (n > 0) return {};
    if (n < 0 && e != EINTR) return fail(os_error_text(e));
  }
}

void print_sync_summary(const std::vector<sync::SyncedTable>& tables, Writer& out) {
  uint64_t count = 0, total = 0;
  for (const auto& t : tables) {
    if (is_catalog_tree(t.name)) continue;
    say(out, fmt::format("  {}: {} entries\n", utf8_lossy(t.name), t.applied));
    ++count;
    total += t.applied;
  }
  if (count == 0) say(out, "No tables synced.\n");
  else say(out, fmt::format("Synced {} table(s), {} total entries.\n", count, total));
}

}  // namespace

bool cmd_sync(const Args& args, core::DatabaseHandle& db, sql::Connection& conn, Writer& out) {
  if (args.size() < 2) {
    say(out, "Usage: .sync HOST:PORT KEY\n");
    return false;
  }
  auto key = sync::decode_sync_key(args[1]);
  if (!key) {
    say(out, fmt::format("Error: {}\n", key.error()));
    return false;
  }
  say(out, fmt::format("Syncing to {}...\n", args[0]));
  auto synced = sync::sync_to_peer(db, args[0], *key);
  if (!synced) {
    say(out, fmt::format("Error: {}\n", session_error_text(synced.error())));
    return false;
  }
  print_sync_summary(*synced, out);
  return reload_schema(conn, out);
}

bool cmd_listen(const Args& args, core::DatabaseHandle& db, sql::Connection& conn, Writer& out) {
  if (args.empty()) {
    say(out, "Usage: .listen [PORT] KEY\n");
    return false;
  }
  uint16_t port = kDefaultListenPort;
  std::string_view key_text = args[0];
  if (args.size() >= 2) {
    auto parsed = parse_port(args[0]);
    if (!parsed) {
      say(out, fmt::format("Error: invalid port '{}'\n", args[0]));
      return false;
    }
    port = *parsed;
    key_text = args[1];
  }
  auto key = sync::decode_sync_key(key_text);
  if (!key) {
    say(out, fmt::format("Error: {}\n", key.error()));
    return false;
  }
  auto listener = sync::listen_on_port(port);
  if (!listener) {
    say(out, fmt::format("Error binding port {}: {}\n", port, listener.error().display()));
    return false;
  }
  auto local = sync::local_address_text(listener->get());
  if (!local) {
    say(out, fmt::format("Error binding port {}: {}\n", port, local.error().display()));
    return false;
  }
  // The writer flushes every write: a peer script can read the port
  // before the shell blocks in the accept.
  say(out, fmt::format("Listening on {}...\n", *local));
  if (auto waited = wait_for_peer(listener->get()); !waited) {
    say(out, fmt::format("Error accepting connection: {}\n", waited.error()));
    return false;
  }
  auto peer = sync::accept_one(listener->get());
  if (!peer) {
    say(out, fmt::format("Error accepting connection: {}\n", peer.error().display()));
    return false;
  }
  say(out, fmt::format("Connection from {}\n", peer->address));
  const CatalogPatchCheck catalog_check;
  sync::SessionOptions options;
  options.patch_check = &catalog_check;
  auto synced = sync::serve_sync_session(db, std::move(peer->fd), *key, options);
  if (!synced) {
    say(out, fmt::format("Error: {}\n", session_error_text(synced.error())));
    return false;
  }
  print_sync_summary(*synced, out);
  return reload_schema(conn, out);
}

bool cmd_keygen(Writer& out) {
  auto text = sync::generate_sync_key_text();
  if (!text) {
    say(out, fmt::format("Error: {}\n", text.error()));
    return false;
  }
  say(out, *text + "\n");
  secure_zero(text->data(), text->size());
  return true;
}

bool cmd_nodeid(core::DatabaseHandle& db, Writer& out) {
  auto id = db.node_id();
  if (!id) {
    say(out, fmt::format("Error: {}\n", id.error().display()));
    return false;
  }
  say(out, fmt::format("{:016x}\n", *id));
  return true;
}

}  // namespace dz::cli
