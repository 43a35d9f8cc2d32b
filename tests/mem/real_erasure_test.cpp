// Forgetting an encrypted atom destroys its content for good: after the
// forget and a close, its key slot holds a tombstone in both copies, and
// neither its wrapped key nor its text, payload or embedding occurs in any
// file of the database, raw or in any page frame decrypted with the
// database key (free and pending-free frames included), while a plaintext
// twin's text is found there. The warm caches of every engine that knew the
// atom are dropped, and no live zeroizing buffer holds its content any more;
// the captured blob still lies in a frame but opens under no key.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "core/key_file_io.hpp"
#include "json/json_reader.hpp"
#include "live_buffer_registry.hpp"
#include "mem/atoms/atom_operations.hpp"
#include "mem/sealed/forget.hpp"
#include "mem/sealed/sealed_ann_cache.hpp"
#include "mem/sealed/sealed_atom.hpp"
#include "mem/sealed/sealed_window.hpp"
#include "mem/sealed/verify.hpp"
#include "mem_builder.hpp"
#include "mem_fixture.hpp"
#include "storage/crypto/key_file.hpp"
#include "storage/crypto/page_cipher.hpp"
#include "storage/io/file_header.hpp"
#include "storage/page/page.hpp"

namespace dz::mem::testing {
namespace {

using M = EmbeddingMetric;
using Bytes = std::vector<uint8_t>;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes bytes_of(std::span<const float> v) {
  Bytes out(v.size() * 4);
  std::memcpy(out.data(), v.data(), out.size());
  return out;
}
bool contains(const Bytes& hay, const Bytes& needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}
Bytes read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string_view chars_of(const Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// One sealed-window search, which leaves the engine's cache of the region
// warm: built from a scan, every atom's content opened into it.
void warm_sealed_cache(MemoryEngine& e, std::span<const float> query) {
  RegionHandle region = e.resolve_region("e").value();
  auto c = e.connect().value();
  EngineLockGuard guard = e.lock_engine();
  SealedWindowRequest request;
  request.query = query;
  auto r = sealed_window_candidates(e, region, request, *c, guard, 8, CancelFlag());
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->candidates.size(), 2u);
}

class RealErasureTest : public MemTest {
 protected:
  // The body of every frame of the database file that authenticates under
  // the database key, whatever page it holds now.
  std::vector<Bytes> decrypted_frames() {
    const Bytes file = read_file(path_);
    storage::HeaderImage image{};
    std::copy_n(file.begin(), storage::kHeaderSize, image.begin());
    auto header = storage::FileHeader::decode(image);
    EXPECT_TRUE(header) << header.error().display();
    auto kf_image = core::read_key_file_image(builder(true).resolved_key_file_path());
    EXPECT_TRUE(kf_image);
    const std::string pass = "secret";
    auto kf = storage::KeyFile::open(*kf_image, std::span(reinterpret_cast<const uint8_t*>(pass.data()), pass.size()),
                                     header->file_id);
    EXPECT_TRUE(kf) << kf.error().display();
    const storage::PageMacState mac = storage::hmac_sha256_begin_with_u32(kf->keys.mac_key, kf->page_mac_domain);
    std::vector<Bytes> out;
    for (storage::PageId id = 0; storage::frame_offset(id) + storage::kFrameSize <= file.size(); ++id) {
      storage::FrameView frame(file.data() + storage::frame_offset(id), storage::kFrameSize);
      Bytes body(storage::kPageBodySize);
      if (storage::PageCipher::decrypt_page(kf->keys.data_key, mac, id, frame, storage::BodyMut(body.data(), body.size())))
        out.push_back(std::move(body));
    }
    return out;
  }
  // Every regular file under the scratch directory, raw.
  std::vector<std::pair<std::string, Bytes>> raw_files() {
    std::vector<std::pair<std::string, Bytes>> out;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_))
      if (entry.is_regular_file()) out.emplace_back(entry.path().filename().string(), read_file(entry.path()));
    return out;
  }
};

TEST_F(RealErasureTest, ForgottenContentIsNowhereAndItsKeyIsATombstone) {
  const std::string text = "zq-sealed-needle-text-4f1c9a";
  const std::string payload = "{\"zq_secret\":\"payload-needle-8e2d\"}";
  const std::vector<float> embedding = {3.1415927e7f, -2.7182817e-5f, 1.4142135e3f, -6.0221409e-3f,
                                        9.1093837e-1f, 6.6743015e4f,  -1.6021766e2f, 2.9979245e-8f};
  const std::string twin_text = "zq-plaintext-twin-text-77b3";

  std::shared_ptr<MemoryEngine> a = engine();
  ASSERT_TRUE(a->create_encrypted_region("e", E(8, M::Cosine, "m")));
  ASSERT_TRUE(a->create_region("p", E(8, M::Cosine, "m")));
  AtomInput in;
  in.kind = "fact";
  in.text = text;
  in.embedding = embedding;
  in.payload = *json::json_from_str(payload);
  const int64_t secret = remember(*a, "e", in, {}, nullptr).value();
  AtomInput other = in;
  other.text = "kept neighbour";
  other.payload = json::JsonValue::null();
  other.embedding = std::vector<float>(8, 0.5f);
  const int64_t kept = remember(*a, "e", other, {}, nullptr).value();
  ASSERT_TRUE(link(*a, "e", kept, secret, EdgeKind::Refines, 0.5f, nullptr));
  ASSERT_TRUE(link(*a, "e", secret, kept, EdgeKind::Causes, 0.5f, nullptr));
  AtomInput twin = other;
  twin.text = twin_text;
  ASSERT_TRUE(remember(*a, "p", twin, {}, nullptr));
  // A second engine on the same database; both hold a warm cache that knows
  // the atom.
  std::shared_ptr<MemoryEngine> b = engine();
  ASSERT_TRUE(b->attach_existing_region("e", E(8, M::Cosine, "m"), CancelFlag(), false));
  std::vector<std::shared_ptr<SealedCacheSlot>> slots;
  for (auto* e : {a.get(), b.get()}) {
    warm_sealed_cache(*e, embedding);
    auto handle = e->resolve_region("e");
    ASSERT_TRUE(handle && handle->cache_slot);
    auto* cache = region_cache(*handle->cache_slot);
    ASSERT_NE(cache, nullptr);
    EXPECT_TRUE(cache->indexes_atom(secret));
    slots.push_back(handle->cache_slot);
  }
  {
    StateBuilder sb(db_);
    sb.segment_record(1, 900);
    sb.segment_table(annseg_table_name(1, "memory_atoms_d8_cosine_enc"), 1);
  }
  // Control: the registry sees the content the warm caches hold.
  EXPECT_TRUE(live_buffers_hold(text));
  EXPECT_TRUE(live_buffers_hold("payload-needle-8e2d"));

  // Capture the blob, the binding and the wrapped key.
  auto c = conn();
  auto row = c->query("SELECT sealed, key_slot, key_gen FROM memory_atoms_d8_cosine_enc WHERE id = " +
                          std::to_string(secret), {});
  ASSERT_TRUE(row && row->rows.size() == 1);
  const Bytes blob(row->rows[0][0].as_bytes().begin(), row->rows[0][0].as_bytes().end());
  const auto slot = static_cast<uint32_t>(row->rows[0][1].as_integer());
  const auto gen = static_cast<uint64_t>(row->rows[0][2].as_integer());
  c.reset();
  auto record = db_->read_atom_key_slots(std::span(&slot, 1));
  ASSERT_TRUE(record && record->front());
  const Bytes wrapped(record->front()->wrapped_key.begin(), record->front()->wrapped_key.end());
  Bytes kept_wrapped;
  {
    auto kept_row = conn()->query("SELECT key_slot FROM memory_atoms_d8_cosine_enc WHERE id = " +
                                      std::to_string(kept), {});
    ASSERT_TRUE(kept_row && kept_row->rows.size() == 1);
    const auto kept_slot = static_cast<uint32_t>(kept_row->rows[0][0].as_integer());
    auto kept_record = db_->read_atom_key_slots(std::span(&kept_slot, 1));
    ASSERT_TRUE(kept_record && kept_record->front());
    kept_wrapped.assign(kept_record->front()->wrapped_key.begin(), kept_record->front()->wrapped_key.end());
  }
  const auto wrap_key = a->resolve_region("e")->atom_wrap_key;

  auto receipt = forget(*a, "e", std::vector<int64_t>{secret}, false);
  ASSERT_TRUE(receipt) << receipt.error().display();
  EXPECT_EQ(receipt->slots_erased, (std::vector<SlotErasure>{{slot, secret, gen, gen + 1}}));
  for (const auto& s : slots) EXPECT_EQ(s->cache, nullptr);
  const std::vector<std::pair<std::string, Bytes>> needles = {
      {"wrapped key", wrapped},
      {"text", bytes_of(text)},
      {"payload", bytes_of("payload-needle-8e2d")},
      {"embedding", bytes_of(embedding)},
  };
  // The deferred drops ran when the forget let go of the engine lock: with
  // both engines still open, no live buffer holds the content.
  for (const auto& [what, needle] : needles) EXPECT_FALSE(live_buffers_hold(chars_of(needle))) << what;
  a.reset();
  b.reset();
  for (const auto& [what, needle] : needles) EXPECT_FALSE(live_buffers_hold(chars_of(needle))) << what << " after close";
  const storage::Key32 store_mac = *db_->key_stores().mac_key();
  const std::string store_path = db_->key_stores().atom_store_path();
  db_.reset();

  // Both copies of the slot: a tombstone at the next generation, no owner,
  // no key, under a valid MAC.
  const Bytes store = read_file(store_path);
  for (uint8_t copy : {0, 1}) {
    SCOPED_TRACE(static_cast<int>(copy));
    ASSERT_GE(store.size(), core::slot_copy_offset(slot, copy) + core::kStoreBlockSize);
    auto decoded = core::slot_copy_valid(
        store_mac, std::span(store).subspan(core::slot_copy_offset(slot, copy), core::kStoreBlockSize));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->state, core::SlotState::Tombstone);
    EXPECT_EQ(decoded->owner, 0u);
    EXPECT_EQ(decoded->generation, gen + 1);
    EXPECT_TRUE(std::ranges::all_of(decoded->wrapped_key, [](uint8_t v) { return v == 0; }));
  }

  bool kept_key_found = false;  // control: a live key is found where the scan looks
  for (const auto& [name, bytes] : raw_files()) {
    for (const auto& [what, needle] : needles) EXPECT_FALSE(contains(bytes, needle)) << what << " in " << name;
    kept_key_found = kept_key_found || contains(bytes, kept_wrapped);
  }
  EXPECT_TRUE(kept_key_found);
  const std::vector<Bytes> frames = decrypted_frames();
  ASSERT_GT(frames.size(), 4u);
  bool twin_found = false, blob_found = false;
  for (const Bytes& body : frames) {
    for (const auto& [what, needle] : needles) EXPECT_FALSE(contains(body, needle)) << what << " in a frame";
    twin_found = twin_found || contains(body, bytes_of(twin_text));
    blob_found = blob_found || contains(body, blob);
  }
  EXPECT_TRUE(twin_found);
  // The old blob survives in a freed frame, but nothing opens it: its own
  // key is gone, and no live key of the store is its key.
  EXPECT_TRUE(blob_found);
  {
    reopen();
    std::vector<uint32_t> all;
    {
      auto lock = db_->key_stores().lock_atom_store();
      auto s = lock.open(false);
      ASSERT_TRUE(s);
      for (uint32_t i = 0; i < (*s)->slot_count(); ++i) all.push_back(i);
    }
    auto records = db_->read_atom_key_slots(all);
    ASSERT_TRUE(records);
    for (const auto& r : *records) {
      if (!r || r->state != core::SlotState::Live) continue;
      EXPECT_FALSE(open_sealed_atom(*wrap_key, r->wrapped_key, secret, blob));
    }
  }
}

}  // namespace
}  // namespace dz::mem::testing
