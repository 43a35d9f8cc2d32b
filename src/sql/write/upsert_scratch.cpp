#include "sql/write/upsert_scratch.hpp"

#include <stdexcept>

namespace dz::sql {

namespace {

struct Slot {
  bool borrowed = false;
  UpsertScratch scratch;
  Slot() { scratch.encoded.reserve(256); }
};

Slot& slot() {
  thread_local Slot s;
  return s;
}

}  // namespace

UpsertScratchBorrow::UpsertScratchBorrow() {
  Slot& s = slot();
  if (s.borrowed) throw std::logic_error("upsert scratch borrowed twice on one thread");
  s.borrowed = true;
  scratch_ = &s.scratch;
}

UpsertScratchBorrow::~UpsertScratchBorrow() { slot().borrowed = false; }

}  // namespace dz::sql
