#include "damage.hpp"

#include "base/le.hpp"
#include "storage/crypto/page_cipher.hpp"
#include "storage/page/branch_node.hpp"
#include "storage/page/leaf_node.hpp"

namespace dz::txn::test {

namespace page = storage::page;
using storage::BodyMut;
using storage::CommitRecord;

std::array<uint8_t, storage::kFrameSize> read_raw(Db& db, PageId id) {
  std::array<uint8_t, storage::kFrameSize> frame{};
  EXPECT_TRUE(db.io->read_at(storage::frame_offset(id), frame).has_value());
  return frame;
}

void patch_page(Db& db, PageId id, const std::function<void(BodyMut)>& change,
                bool keep_checksum) {
  auto frame = read_raw(db, id);
  Page body;
  auto state = storage::hmac_sha256_begin_with_u32(mac_key(), kMacDomain);
  ASSERT_TRUE(storage::PageCipher::decrypt_page(data_key(), state, id, frame, body.bytes()).has_value());
  change(body.bytes());
  if (!keep_checksum) page::update_checksum(body.bytes());
  storage::PageCipher::encrypt_page_with_keys(data_key(), mac_key(), kMacDomain, id, body.bytes(), frame);
  ASSERT_TRUE(db.io->write_at(storage::frame_offset(id), frame).has_value());
}

Page body_of(Db& db, PageId id) {
  auto pg = db.mgr->read_frame(id);
  EXPECT_TRUE(pg.has_value());
  return pg ? **pg : Page{};
}

storage::HeaderImage header_of(Db& db) {
  storage::HeaderImage h{};
  EXPECT_TRUE(db.io->read_at(0, h).has_value());
  return h;
}

size_t active_slot(Db& db) { return header_of(db)[storage::kActiveSlotByteOffset] & 1; }

CommitRecord slot_record(Db& db, size_t s) {
  storage::HeaderImage h = header_of(db);
  return storage::CommitSlot::decode(std::span<const uint8_t, storage::kCommitSlotSize>(
      &h[storage::commit_slot_offset(s)], storage::kCommitSlotSize));
}

void write_slot_image(Db& db, size_t s, const storage::SlotImage& image) {
  ASSERT_TRUE(db.io->write_at(storage::commit_slot_offset(s), image).has_value());
}

void patch_slots(Db& db, const std::function<void(CommitRecord&)>& change) {
  CommitRecord r = slot_record(db, active_slot(db));
  change(r);
  storage::CommitSlot::seal(r, mac_key());
  for (size_t s : {0, 1}) write_slot_image(db, s, storage::CommitSlot::encode(r));
}

Layout build(SyncMode mode) {
  Layout l;
  l.db = Db::create(mode, 256);
  Db& db = l.db;
  for (int round = 0; round < 2; ++round) {
    WriteTxn w = db.write();
    if (round == 0) {
      EXPECT_TRUE(w.create_table("t").has_value());
      EXPECT_TRUE(w.create_table("u").has_value());
    }
    for (uint64_t i = 0; i < 20; ++i) EXPECT_TRUE(w.table_insert("t", be64(i), pattern(30, i + round)).has_value());
    if (round == 0) {
      EXPECT_TRUE(w.table_insert("t", be64(100), pattern(20000, 7)).has_value());
    }
    for (uint64_t i = 0; i < 200; ++i) {
      if (round == 0 || i % 50 == 0) {
        EXPECT_TRUE(w.table_insert("u", be64(i), pattern(100, i + round)).has_value());
      }
    }
    EXPECT_TRUE(std::move(w).commit().has_value());
  }
  const size_t a = active_slot(db);
  auto h = header_of(db);
  storage::SlotImage image;
  std::copy_n(&h[storage::commit_slot_offset(a)], storage::kCommitSlotSize, image.begin());
  write_slot_image(db, 1 - a, image);
  l.record = db.mgr->commit_record();
  ReadTxn snap = db.mgr->begin_read();
  l.t_leaf = snap.resolve_table("t")->root_page;
  l.u_root = snap.resolve_table("u")->root_page;
  Page t = body_of(db, l.t_leaf);
  for (size_t i = 0; i < page::cell_count(t.bytes()); ++i) {
    storage::LeafCell c = storage::leaf_node::read_cell(t.bytes(), i);
    if (c.kind != storage::ValueKind::Overflow) continue;
    l.chain_cell = i;
    for (PageId p = load_u32(c.value.data()); p != 0; p = page::link(body_of(db, p).bytes())) l.chain.push_back(p);
  }
  Page u = body_of(db, l.u_root);
  for (size_t i = 0; i < page::cell_count(u.bytes()); ++i) {
    storage::BranchCell c = storage::branch_node::read_cell(u.bytes(), i);
    l.u_children.push_back(c.child);
    l.u_keys.emplace_back(c.key.begin(), c.key.end());
  }
  l.u_children.push_back(page::link(u.bytes()));
  return l;
}

}  // namespace dz::txn::test
