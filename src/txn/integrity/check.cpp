// The integrity check of the whole file: the header, both commit slots and,
// for each sound slot, everything it reaches. It repairs nothing and never
// stops at a defect; only a running writer, an unusable header or
// cancellation end it with an error.
#include <array>
#include <exception>
#include <iterator>
#include <optional>
#include <thread>

#include "base/le.hpp"
#include "storage/io/file_header.hpp"
#include "txn/integrity/walk.hpp"
#include "txn/manager.hpp"

namespace dz::txn {

namespace CommitSlot = storage::CommitSlot;
using K = IntegrityKind;

namespace {

// Releases the writer role on every exit.
struct WriterRole {
  TxnManager& manager;
  ~WriterRole() { manager.release_writer(); }
};

Result<void, StorageError> check_header_fields(std::span<const uint8_t, storage::kHeaderSize> h) {
  const uint32_t magic = load_u32(&h[0]);
  if (magic != storage::kFileMagic) return fail(StorageError::invalid_magic(storage::kFileMagic, magic));
  const uint32_t version = load_u32(&h[4]);
  if (version != storage::kFileFormatVersion) return fail(StorageError::unsupported_version(version));
  if (load_u32(&h[8]) != storage::kFrameSize || load_u32(&h[12]) != storage::kPageBodySize ||
      load_u16(&h[16]) != 1 || load_u16(&h[18]) != 1) {
    return fail(StorageError(StorageErrorKind::DatabaseCorrupted));
  }
  return {};
}

}  // namespace

Result<IntegrityReport, StorageError> TxnManager::integrity_check(CancelFlag token) {
  auto cancelled = [&]() -> Result<void, StorageError> {
    if (token.is_cancelled()) return fail(StorageError(StorageErrorKind::Interrupted));
    return {};
  };
  DZ_CHECK(cancelled());
  DZ_CHECK(acquire_writer());
  WriterRole role{*this};
  std::array<uint8_t, storage::kHeaderSize> header{};
  DZ_CHECK(io_->read_at(0, header));
  DZ_CHECK(check_header_fields(header));
  const size_t active = header[storage::kActiveSlotByteOffset] & 1;
  const bool sealed_required =
      sealed_required_ || (header[storage::kSlotPolicyByteOffset] & storage::kSealedSlotsRequiredBit) != 0;
  std::array<CommitRecord, 2> slots;
  for (size_t s = 0; s < 2; ++s) {
    slots[s] = CommitSlot::decode(
        std::span<const uint8_t, storage::kCommitSlotSize>(&header[storage::commit_slot_offset(s)],
                                                           storage::kCommitSlotSize));
  }
  // Each slot's header findings, then (for a sound slot) its walk's, in
  // slot order; the walks themselves run side by side.
  std::array<IntegrityReport, 2> parts;
  std::array<std::optional<size_t>, 2> walked;
  size_t order = 0;
  for (size_t s : {active, 1 - active}) {
    DZ_CHECK(cancelled());
    IntegrityReport& part = parts[order++];
    const CommitRecord& slot = slots[s];
    const bool unknown_format = slot.seal_state == storage::SealState::UnknownFormat;
    const bool unknown_scheme = slot.merkle_scheme == storage::MerkleScheme::Unknown;
    const bool checksum = CommitSlot::checksum_ok(slot);
    const bool mac = slot.seal_state != storage::SealState::Sealed || unknown_scheme ||
                     CommitSlot::verify_mac(slot, mac_key_);
    if (unknown_format) {
      part.findings.push_back(IntegrityIssue::of(K::CommitSlotUnknownFormat, {s}));
    } else if (unknown_scheme) {
      part.findings.push_back(IntegrityIssue::of(K::CommitSlotUnknownMerkleScheme, {s}));
    } else if (!checksum) {
      part.findings.push_back(IntegrityIssue::of(K::CommitSlotChecksumMismatch, {s}));
    }
    if (!mac) part.findings.push_back(IntegrityIssue::of(K::CommitSlotMacMismatch, {s}));
    if (sealed_required && CommitSlot::downgrade_evidence(slot)) {
      part.findings.push_back(IntegrityIssue::of(K::CommitSlotDowngrade, {s}));
      continue;
    }
    // The findings above say what is wrong; whether the slot is walked is
    // the test the open applies when it chooses a slot.
    if (!CommitSlot::usable(slot, mac_key_, sealed_required) || slot.txn_id == 0) continue;
    if (slot.total_pages != slot.high_water_mark) {
      part.findings.push_back(
          IntegrityIssue::of(K::PageCountMetadataMismatch, {slot.total_pages, slot.high_water_mark}));
    }
    if (s != active && slot == slots[active]) continue;
    walked[order - 1] = s;
  }
  DZ_CHECK(cancelled());
  std::array<IntegrityReport, 2> walks;
  std::array<Result<void, StorageError>, 2> outcomes;
  auto walk = [&](size_t i) {
    integrity::SlotWalk w(*this, slots[*walked[i]], token, walks[i]);
    outcomes[i] = w.run();
  };
  if (walked[0] && walked[1]) {
    // The older slot shares most pages with the newer one but is checked on
    // its own; walking both at once keeps the file's second pass off the
    // critical path. Nothing is written, and the writer role keeps every
    // frame as it is for both.
    std::exception_ptr thrown;
    std::thread other([&] {
      try {
        walk(1);
      } catch (...) {
        thrown = std::current_exception();
      }
    });
    try {
      walk(0);
    } catch (...) {
      other.join();
      throw;
    }
    other.join();
    if (thrown) std::rethrow_exception(thrown);
  } else {
    for (size_t i = 0; i < 2; ++i) {
      if (walked[i]) walk(i);
    }
  }
  IntegrityReport report;
  for (size_t i = 0; i < 2; ++i) {
    auto& f = parts[i].findings;
    report.findings.insert(report.findings.end(), std::make_move_iterator(f.begin()), std::make_move_iterator(f.end()));
    if (!walked[i]) continue;
    DZ_CHECK(outcomes[i]);
    auto& w = walks[i].findings;
    report.findings.insert(report.findings.end(), std::make_move_iterator(w.begin()), std::make_move_iterator(w.end()));
    report.pages_checked += walks[i].pages_checked;
  }
  DZ_CHECK(cancelled());
  return report;
}

}  // namespace dz::txn
