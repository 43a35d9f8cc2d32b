#include "mcp/server/memory/atom_read_limits.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "json/json_writer.hpp"
#include "mem/engine/memory_sql.hpp"

namespace dz::mcp::memory {

namespace {

// What a stored row holds beside its kind, text, payload and vector (ids,
// scores, times, value headers, the seal's nonce and tag), with room to
// spare: about 160 bytes today.
constexpr uint64_t kRowColumnsReserve = 512;

uint64_t add_saturating(uint64_t a, uint64_t b) {
  uint64_t out;
  return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<uint64_t>::max() : out;
}

// The smallest per-item limit among the budgets in force on this thread.
std::optional<uint64_t> per_item_limit_in_force() {
  std::optional<uint64_t> limit;
  auto lower = [&](const std::shared_ptr<txn::ReadBudget>& budget) {
    if (budget) limit = std::min(limit.value_or(budget->per_value_limit), budget->per_value_limit);
  };
  lower(mem::read_limit_current(mem::ReadLimitKind::RowsRead));
  lower(mem::read_limit_current(mem::ReadLimitKind::ReturnedItems));
  lower(sql::innermost_read_budget());
  return limit;
}

}  // namespace

ReadableAtomCheck::ReadableAtomCheck(const ToolContext& context) : limit_(per_item_limit_in_force()) {
  if (!limit_) return;
  // A region that does not resolve fails in the engine with its own error.
  auto region = context.engine->resolve_region(mem::ascii_lowercase(context.region));
  if (!region) return;
  row_extra_ = 4 * static_cast<uint64_t>(region->dim) + kRowColumnsReserve;
  sealed_ = region->encrypted();
}

ArgResult<void> ReadableAtomCheck::check(const mem::AtomInput& atom) const {
  if (!limit_) return {};
  const uint64_t payload_charge = mem::json_charged_size(atom.payload, std::numeric_limits<uint64_t>::max());
  const uint64_t charge = add_saturating(atom.kind.size() + atom.text.size(), payload_charge);
  // JSONB never takes more than the charge; sealed JSON text may (escapes).
  uint64_t stored_payload = payload_charge;
  if (sealed_ && !atom.payload.is_null()) {
    auto text = json::render_json(atom.payload);
    if (text) stored_payload = std::max<uint64_t>(stored_payload, text->size());
  }
  const uint64_t stored =
      add_saturating(add_saturating(atom.kind.size() + atom.text.size(), stored_payload), row_extra_);
  if (stored <= *limit_) return {};
  return fail("atom would take " + std::to_string(stored) + " bytes to read back (" + std::to_string(charge) +
              " of them kind, text and payload), more than the per-item read limit of " + std::to_string(*limit_) +
              " bytes");
}

WholeAtomReads::WholeAtomReads() : request_(mem::read_limit_current(mem::ReadLimitKind::RowsRead)) {
  if (!request_) return;
  start_ = request_->remaining.load();
  whole_ = std::make_shared<mem::ReadLimitBudget>();
  whole_->remaining.store(start_);
  whole_->per_value_limit = start_;  // no item can take more than is left anyway
  memory_scope_.emplace(mem::ReadLimitKind::RowsRead, whole_);
  sql_scope_.emplace(whole_);
}

WholeAtomReads::~WholeAtomReads() {
  if (!request_) return;
  sql_scope_.reset();
  memory_scope_.reset();
  const uint64_t left = whole_->remaining.load();
  const uint64_t used = start_ > left ? start_ - left : 0;
  uint64_t old = request_->remaining.load();
  while (!request_->remaining.compare_exchange_weak(old, old > used ? old - used : 0)) {
  }
}

}  // namespace dz::mcp::memory
