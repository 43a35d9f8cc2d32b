// The truncation check must judge the commit the open serves. Over every
// pairing of slot forms, with sealed slots required by the file's policy
// bit, by the caller or by neither, and with either slot active (with and
// without an unfinished commit), a cut file must be said to lack a page of
// the slot the open chooses, and nothing where the open refuses the file:
// there the open's own error names what is wrong.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/le.hpp"
#include "core/truncation_check.hpp"
#include "core_test_util.hpp"
#include "storage/io/file_header.hpp"
#include "storage/io/memory_io.hpp"
#include "storage/page/page.hpp"
#include "txn/manager.hpp"

namespace dz::core {
namespace {

using namespace testing;
using storage::CommitRecord;
using storage::SlotImage;

enum class Form { Sealed, WrongMac, BadChecksum, Legacy, TornLegacy, UnknownFormat, UnknownScheme };
constexpr Form kForms[] = {Form::Sealed,     Form::WrongMac,      Form::BadChecksum,  Form::Legacy,
                           Form::TornLegacy, Form::UnknownFormat, Form::UnknownScheme};

const char* name_of(Form f) {
  switch (f) {
    case Form::Sealed: return "sealed";
    case Form::WrongMac: return "wrong MAC";
    case Form::BadChecksum: return "bad checksum";
    case Form::Legacy: return "legacy";
    case Form::TornLegacy: return "torn legacy";
    case Form::UnknownFormat: return "unknown format";
    case Form::UnknownScheme: return "unknown scheme";
  }
  return "?";
}

// A commit whose only written page is `root` (distinct per slot, so the
// page named tells which slot was judged), decoded from the image `form`
// gives it.
CommitRecord slot_of(Form form, uint64_t txn_id, storage::PageId root, const storage::Key32& mac) {
  CommitRecord r;
  r.txn_id = txn_id;
  r.root_page = root;
  r.tree_depth = 1;
  r.merkle_scheme = storage::MerkleScheme::Blake3;
  r.total_pages = r.high_water_mark = 8;
  r.key_check.fill(0x3C);
  storage::CommitSlot::seal(r, form == Form::WrongMac ? filled_key(0x77) : mac);
  if (form == Form::Legacy || form == Form::TornLegacy) {
    r.seal_state = storage::SealState::Legacy;
    r.slot_mac = {};
  }
  SlotImage image = storage::CommitSlot::encode(r);
  switch (form) {
    case Form::BadChecksum:
    case Form::TornLegacy: image[76] ^= 1; break;
    case Form::UnknownFormat: store_u16(&image[222], 0x1234); break;
    case Form::UnknownScheme: store_u16(&image[14], 2); break;
    default: break;
  }
  return storage::CommitSlot::decode(image);
}

TEST(TruncationCheck, JudgesTheSlotTheOpenServes) {
  const storage::Key32 data = filled_key(0x10);
  const storage::Key32 mac = filled_key(0x20);
  constexpr storage::PageId kRoots[2] = {3, 5};
  // Cut to the header alone (both roots missing), and to frames 0..3 (slot
  // 0's root present, slot 1's missing).
  const uint64_t lengths[] = {storage::kHeaderSize, storage::frame_offset(4)};
  for (Form f0 : kForms) {
    for (Form f1 : kForms) {
      for (uint8_t policy : {0, 1}) {
        for (bool caller_requires : {false, true}) {
          for (uint8_t active_byte : {0, 1, 2, 3}) {
            SCOPED_TRACE(std::string(name_of(f0)) + " / " + name_of(f1) + ", policy " + std::to_string(policy) +
                         (caller_requires ? ", required by the caller" : "") + ", active byte " +
                         std::to_string(active_byte));
            storage::FileHeader header;
            header.slots = {slot_of(f0, 10, kRoots[0], mac), slot_of(f1, 11, kRoots[1], mac)};
            header.file_id = 99;
            header.active_slot_byte = active_byte;
            header.slot_policy_byte = policy;
            const storage::HeaderImage image = header.encode();
            // The truncation check sees the header as the open of a file
            // decodes it.
            const storage::FileHeader read = *storage::FileHeader::decode(image);
            const bool sealed_required = read.sealed_slots_required() || caller_requires;

            auto io = std::make_unique<storage::MemoryIo>();
            ASSERT_TRUE(io->write_at(0, image));
            auto opened = txn::TxnManager::open(std::move(io), data, mac, 1, 16, txn::SyncMode::Full, caller_requires);
            for (uint64_t length : lengths) {
              SCOPED_TRACE("cut to " + std::to_string(length) + " bytes");
              const auto missing = page_past_end(read.slots, read.active_slot_byte, sealed_required, mac, length);
              if (!opened) {
                EXPECT_EQ(missing, std::nullopt) << "the open refuses: " << opened.error().display();
                continue;
              }
              const storage::PageId served_root = (*opened)->commit_record().root_page;
              if (storage::frame_offset(served_root) + storage::kFrameSize > length)
                EXPECT_EQ(missing, served_root);
              else
                EXPECT_EQ(missing, std::nullopt);
            }
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace dz::core
