#include "mcp/cli/start_up.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/builder.hpp"
#include "mcp/cli/interrupt_stop.hpp"
#include "mcp/protocol/white_space.hpp"
#include "mcp/server/diagnostics.hpp"
#include "mcp/server/stdio.hpp"
#include "mem/embed/mock_embedder.hpp"
#include "mem/engine/memory_engine.hpp"
#include "storage/io/standard_streams.hpp"

namespace dz::mcp {

namespace {

// A region the server creates gets the mock embedder's default shape.
constexpr uint16_t kNewRegionDim = 256;
constexpr mem::EmbeddingMetric kNewRegionMetric = mem::EmbeddingMetric::Cosine;

std::string_view metric_display(mem::EmbeddingMetric metric) {
  switch (metric) {
    case mem::EmbeddingMetric::Cosine: return "Cosine";
    case mem::EmbeddingMetric::L2: return "L2";
    case mem::EmbeddingMetric::Inner: return "InnerProduct";
  }
  return "Cosine";
}

core::DatabaseBuilder database_builder(const McpCliConfig& config, const SecretBuffer& passphrase) {
  core::DatabaseBuilder builder(config.db);
  builder.passphrase(passphrase.span());
  builder.argon2_profile(core::Argon2Profile::Iot);
  builder.region_keys(config.region_mode_encrypted);
  return builder;
}

std::string open_failure(const McpCliConfig& config, const std::string& text) {
  return "open database " + config.db + ": " + text;
}

}  // namespace

std::optional<std::string> mcp_cli_main(const McpCliConfig& config, std::optional<SecretBuffer> passphrase,
                                        int in_fd, int out_fd) {
  // Before the interrupt pipe or any file is opened: a closed standard
  // input's descriptor would otherwise go to the pipe, read as the client's
  // input that never ends.
  storage::fill_closed_standard_streams();
  // From here on Ctrl-C is ours: during start-up it is kept for the server,
  // which then ends at once.
  const SigintStop interrupt;
  if (trim_white_space(config.db).empty()) return "--db needs a non-empty path";
  if (trim_white_space(config.region).empty()) return "--region needs a non-empty name";
  if (!passphrase) return "set VANTREL_KEY to the database passphrase";
  if (passphrase->empty()) return "VANTREL_KEY must not be empty";

  // Only a path that does not exist is created: any other failure to look
  // at it (permissions, a broken mount) must not end in a new empty
  // database beside the one the user meant.
  struct stat st;
  std::shared_ptr<core::DatabaseHandle> database;
  if (::stat(config.db.c_str(), &st) == 0) {
    auto opened = database_builder(config, *passphrase).open();
    if (!opened) return open_failure(config, opened.error().display());
    database = std::move(*opened);
  } else if (errno != ENOENT) {
    return open_failure(config, std::strerror(errno));
  }

  if (config.embedder != "mock")
    return "embedder '" + config.embedder +
           "' needs a build with semantic-embedding support (or model download support to fetch it); this build has "
           "only the mock embedder";

  if (!database) {
    auto created = database_builder(config, *passphrase).create();
    if (!created) return open_failure(config, created.error().display());
    database = std::move(*created);
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(config.db, ec);
    diagnostic("created new database " + (ec ? config.db : absolute.string()));
  }
  passphrase.reset();  // wiped on release

  auto opened_engine = mem::MemoryEngine::open(std::move(database));
  if (!opened_engine) return "open memory engine: " + opened_engine.error().display();
  std::shared_ptr<mem::MemoryEngine> engine = std::move(*opened_engine);

  // An existing region keeps its own shape; the mock embedder adopts it.
  auto identity = engine->region(config.region);
  if (!identity) return "inspect region '" + config.region + "': " + identity.error().display();
  const uint16_t dim = *identity ? (*identity)->dim : kNewRegionDim;
  const mem::EmbeddingMetric metric = *identity ? (*identity)->metric : kNewRegionMetric;
  auto embedder = std::make_shared<mem::MockEmbedder>(dim, metric);
  diagnostic("WARNING mock embedder (dim=" + std::to_string(dim) + ", metric=" + std::string(metric_display(metric)) +
             ") - keyword-only recall, not semantic. This build has only the mock embedder; semantic recall needs a "
             "build with semantic-embedding support.");

  if (config.region_mode_encrypted) {
    auto attached = engine->create_encrypted_region(config.region, embedder);
    if (!attached) return "attach encrypted region '" + config.region + "': " + attached.error().display();
  } else {
    auto attached = engine->create_region(config.region, embedder);
    if (!attached) return "attach region '" + config.region + "': " + attached.error().display();
  }
  diagnostic("serving region '" + config.region + "' (" + (config.region_mode_encrypted ? "encrypted" : "plaintext") +
             ", embedder=" + config.embedder + ") from " + config.db + " (MCP stdio)");

  std::shared_ptr<core::DatabaseHandle> served_database = engine->database();
  const ServerContext context{std::move(served_database), config.region, config.allow_protected_memory_erasure,
                              std::move(engine)};
  const StdioServerOptions options{10485760, config.tool_rate_limit, config.allow_protected_memory_erasure};
  auto served = serve_stdio(context, options, in_fd, out_fd, interrupt.fd());
  if (!served) {
    if (served.error().kind == StdioError::Kind::Io) return "serve: " + served.error().text;
    return served.error().text;
  }
  return std::nullopt;
}

}  // namespace dz::mcp
