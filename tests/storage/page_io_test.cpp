#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <thread>

#include "fault_hook.hpp"
#include "storage/buffer/pool.hpp"
#include "storage/crypto/page_cipher.hpp"
#include "storage/io/memory_io.hpp"
#include "storage/io/mmap_io.hpp"
#include "storage/page/page.hpp"
#include "temp_dir.hpp"

namespace dz::storage {
namespace {

using testing::FaultRecorder;
using testing::TempDir;

std::unique_ptr<MmapIo> open_mmap(const std::string& path, uint64_t initial_size = 0) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0);
  if (initial_size) {
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(initial_size)), 0);
  }
  auto io = MmapIo::open(UniqueFd(fd));
  EXPECT_TRUE(io) << io.error().display();
  return std::move(*io);
}

// The same behaviour is expected of both back ends.
class BackEnds : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) {
      io_ = open_mmap(dir_.file("db"));
    } else {
      io_ = std::make_unique<MemoryIo>();
    }
  }
  bool mapped() const { return GetParam(); }
  TempDir dir_;
  std::unique_ptr<PageIo> io_;
};

TEST_P(BackEnds, ReadsPastTheEndFailAndWritesGrowExactly) {
  uint64_t start = *io_->len();
  EXPECT_EQ(start, mapped() ? 1048576u : 0u);
  std::array<uint8_t, kFrameSize> frame;
  uint64_t beyond = frame_offset(200);
  auto r = io_->read_page(beyond, frame);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), mapped() ? "I/O error: read past end of mapping"
                                           : "I/O error: read past end of memory");
  frame.fill(0x5A);
  ASSERT_TRUE(io_->write_page(beyond, frame));
  EXPECT_EQ(*io_->len(), beyond + kFrameSize);
  std::array<uint8_t, kFrameSize> back{};
  ASSERT_TRUE(io_->read_page(beyond, back));
  EXPECT_EQ(back, frame);

  std::vector<uint8_t> slot(240, 7);
  uint64_t far_byte = beyond + kFrameSize + 100;
  ASSERT_TRUE(io_->write_at_and_set_byte(far_byte, 9, 32, slot));
  EXPECT_EQ(*io_->len(), far_byte + 1);
  uint8_t b = 0;
  ASSERT_TRUE(io_->read_at(far_byte, std::span<uint8_t>(&b, 1)));
  EXPECT_EQ(b, 9);
  ASSERT_TRUE(io_->read_at(32, slot));
  EXPECT_EQ(slot, std::vector<uint8_t>(240, 7));

  // An empty batch grows nothing.
  ASSERT_TRUE(io_->write_pages({}));
  EXPECT_EQ(*io_->len(), far_byte + 1);
  ASSERT_TRUE(io_->sync());
}

TEST_P(BackEnds, RangeChecksComeFirst) {
  const std::string text = "I/O error: I/O range exceeds the addressable byte range";
  std::vector<FrameItem> batch(2);
  batch[0].offset = 512;
  batch[1].offset = 0x7FFFFFFFFFFFDFF0;
  auto r = io_->write_pages(batch);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), text);
  // Nothing of a refused batch is written.
  EXPECT_EQ(*io_->len(), mapped() ? 1048576u : 0u);
  std::array<uint8_t, 4> four{};
  EXPECT_EQ(io_->read_at(UINT64_MAX - 1, four).error().display(), text);
  EXPECT_EQ(io_->read_at(0x7FFFFFFFFFFFFFFC, four).error().display(), text);
  EXPECT_EQ(io_->write_at(0x7FFFFFFFFFFFFFFC, four).error().display(), text);
  EXPECT_EQ(io_->set_len(0x8000000000000000).error().display(), text);
  EXPECT_EQ(io_->write_at_and_set_byte(0x7FFFFFFFFFFFFFFF, 1, 0, four).error().display(), text);

  // The last acceptable frame offset passes the range check and fails later,
  // for want of space (simulated, so no huge file or buffer is made).
  if (!mapped()) return;
  FaultRecorder rec;
  rec.fail("ftruncate", EFBIG);
  batch[1].offset = 0x7FFFFFFFFFFFDFEF;
  auto big = io_->write_pages(batch);
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().display(), text);
}

TEST_P(BackEnds, SetLenTruncatesAndZeroExtends) {
  std::vector<uint8_t> data(10, 0xEE);
  ASSERT_TRUE(io_->write_at(100, data));
  ASSERT_TRUE(io_->set_len(105));
  EXPECT_EQ(*io_->len(), 105u);
  ASSERT_TRUE(io_->set_len(105));
  ASSERT_TRUE(io_->set_len(200));
  std::vector<uint8_t> back(100);
  ASSERT_TRUE(io_->read_at(100, back));
  EXPECT_EQ(std::count(back.begin(), back.end(), 0xEE), 5);
  EXPECT_EQ(std::count(back.begin(), back.end(), 0), 95);
  ASSERT_TRUE(io_->set_len(0));
  EXPECT_EQ(*io_->len(), 0u);
  FaultRecorder rec;
  ASSERT_TRUE(io_->sync());
  if (mapped()) {
    const auto& calls = rec.calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "fsync"), calls.end());
    EXPECT_EQ(std::find(calls.begin(), calls.end(), "msync"), calls.end());
  }
  ASSERT_TRUE(io_->write_at(0, data));
  EXPECT_EQ(*io_->len(), 10u);
}

// Collects what a piecewise read hands over.
class CollectedPieces final : public FramePieces {
 public:
  void take(std::span<const uint8_t> piece) override {
    EXPECT_FALSE(piece.empty());
    bytes.insert(bytes.end(), piece.begin(), piece.end());
  }
  std::vector<uint8_t> bytes;
};

TEST_P(BackEnds, ReadInPiecesHandsOverTheWholeFrameInOrder) {
  std::array<uint8_t, kFrameSize> frame;
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 7 + i / 251);
  ASSERT_TRUE(io_->write_page(frame_offset(3), frame));
  std::array<uint8_t, kFrameSize> back{};
  CollectedPieces pieces;
  ASSERT_TRUE(io_->read_page_in_pieces(frame_offset(3), back, pieces));
  EXPECT_EQ(back, frame);
  EXPECT_TRUE(std::equal(pieces.bytes.begin(), pieces.bytes.end(), frame.begin(), frame.end()));

  CollectedPieces beyond;
  auto r = io_->read_page_in_pieces(frame_offset(5000), back, beyond);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), io_->read_page(frame_offset(5000), back).error().display());
  EXPECT_TRUE(beyond.bytes.empty());
}

// The tag of a loaded page is computed piece by piece as the frame is read:
// a flipped bit anywhere it covers, or in the stored tag, still refuses the
// page, and the body is the one sealed.
TEST_P(BackEnds, LoadRefusesAFlipInAnyPieceOfTheFrame) {
  const Key32 data_key = random_key32();
  const PageMacState mac = hmac_sha256_begin_with_u32(random_key32(), 1);
  Page page = Page::create(4, PageType::Leaf, 2);
  for (size_t i = kPageHeaderSize; i < kPageBodySize; ++i) page.body[i] = static_cast<uint8_t>(i);
  page::update_checksum(page.bytes());
  std::array<uint8_t, kFrameSize> frame;
  PageCipher::encrypt_page(data_key, mac, 4, page.bytes(), frame);
  ASSERT_TRUE(io_->write_page(frame_offset(4), frame));
  auto read = BufferPool::read_verified(*io_, 4, frame_offset(4), data_key, mac);
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ((*read)->body, page.body);

  for (size_t byte : {size_t{0}, size_t{15}, size_t{16}, size_t{1023}, size_t{1024}, size_t{1025},
                      size_t{4000}, size_t{7167}, size_t{7168}, size_t{8175}, size_t{8176},
                      size_t{8191}, size_t{8192}, size_t{8207}}) {
    std::array<uint8_t, kFrameSize> bad = frame;
    bad[byte] ^= 0x10;
    ASSERT_TRUE(io_->write_page(frame_offset(4), bad));
    auto loaded = BufferPool::load_page(*io_, 4, frame_offset(4), data_key, mac);
    ASSERT_FALSE(loaded) << byte;
    EXPECT_EQ(loaded.error().kind(), StorageErrorKind::PageTampered) << byte;
  }
  ASSERT_TRUE(io_->write_page(frame_offset(4), frame));
  EXPECT_EQ(BufferPool::read_verified(*io_, 5, frame_offset(4), data_key, mac).error().kind(),
            StorageErrorKind::PageTampered);
  EXPECT_TRUE(BufferPool::load_page(*io_, 4, frame_offset(4), data_key, mac));
}

INSTANTIATE_TEST_SUITE_P(PageIo, BackEnds, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Mmap" : "Memory"; });

TEST(MmapIoTest, OpenKeepsLargeFilesAndSurvivesAFailedRemap) {
  TempDir dir;
  auto io = open_mmap(dir.file("big"), 3 * 1048576);
  EXPECT_EQ(*io->len(), 3u * 1048576);
  std::array<uint8_t, kFrameSize> frame;
  frame.fill(1);
  ASSERT_TRUE(io->write_page(frame_offset(10), frame));
  {
    FaultRecorder rec;
    rec.fail("mmap", ENOMEM);
    auto r = io->write_page(3 * 1048576, frame);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().io_error()->os_code, ENOMEM);
  }
  // The file grew but mapping failed: the back end maps the real length again.
  EXPECT_EQ(*io->len(), 3u * 1048576 + kFrameSize);
  std::array<uint8_t, kFrameSize> back{};
  ASSERT_TRUE(io->read_page(frame_offset(10), back));
  EXPECT_EQ(back, frame);
  ASSERT_TRUE(io->write_page(3 * 1048576, frame));
}

// Writes go through the descriptor: a full disk or a failing flush is an
// error value naming the OS error (never a signal from a mapped store), and
// what was written before stays readable.
TEST(MmapIoTest, WriteAndFlushFailuresAreErrors) {
  TempDir dir;
  auto io = open_mmap(dir.file("db"));
  std::array<uint8_t, kFrameSize> frame;
  frame.fill(7);
  ASSERT_TRUE(io->write_page(frame_offset(3), frame));
  struct Case {
    const char* call;
    int err;
    std::function<Result<void, StorageError>()> op;
  };
  std::array<uint8_t, kFrameSize> other;
  other.fill(9);
  std::vector<FrameItem> batch(2);
  batch[0].offset = frame_offset(3);
  batch[1].offset = frame_offset(4);
  const std::vector<Case> cases = {
      {"pwrite", ENOSPC, [&] { return io->write_page(frame_offset(3), other); }},
      {"pwrite", EIO, [&] { return io->write_pages(batch); }},
      {"pwrite", ENOSPC, [&] { return io->write_at_and_set_byte(100, 1, 0, std::span<const uint8_t>(other.data(), 64)); }},
      {"fdatasync", EIO, [&] { return io->sync(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    {
      FaultRecorder rec;
      rec.fail(c.call, c.err);
      auto r = c.op();
      ASSERT_FALSE(r);
      ASSERT_NE(r.error().io_error(), nullptr);
      EXPECT_EQ(r.error().io_error()->os_code, c.err);
    }
    std::array<uint8_t, kFrameSize> back{};
    ASSERT_TRUE(io->read_page(frame_offset(3), back));
    EXPECT_EQ(back, frame);
  }
  ASSERT_TRUE(io->write_page(frame_offset(3), other));
  ASSERT_TRUE(io->sync());
  std::array<uint8_t, kFrameSize> back{};
  ASSERT_TRUE(io->read_page(frame_offset(3), back));
  EXPECT_EQ(back, other);
}

// A commit stages its frames in one buffer in page order: a long run of
// frames next to each other both there and in the file goes out in one
// write, shorter runs and any other frame one by one, and every frame lands
// where its own write would put it. A failed write fails the batch with the
// OS error.
TEST(MmapIoTest, LongRunsOfAdjacentFramesGoOutInOneWrite) {
  TempDir dir;
  auto io = open_mmap(dir.file("db"));
  std::vector<std::array<uint8_t, kFrameSize>> staging(24);
  for (size_t i = 0; i < staging.size(); ++i) staging[i].fill(static_cast<uint8_t>(0x40 + i));
  // Pages 3-18 from staging 0-15 (one run of 16); page 20 from staging 16
  // (a gap in the file); pages 21-22 from staging 18 and 17 (memory out of
  // order); pages 23-25 from staging 19-21 (a short run); page 26 from
  // staging 0 again.
  std::vector<std::pair<uint32_t, size_t>> layout;
  for (uint32_t p = 3; p <= 18; ++p) layout.emplace_back(p, p - 3);
  for (auto pair : std::vector<std::pair<uint32_t, size_t>>{{20, 16}, {21, 18}, {22, 17}, {23, 19}, {24, 20}, {25, 21}, {26, 0}})
    layout.push_back(pair);
  std::vector<FrameRefItem> refs;
  for (auto [page, slot] : layout) refs.push_back({frame_offset(page), &staging[slot]});
  {
    FaultRecorder rec;
    ASSERT_TRUE(io->write_page_refs(refs));
    EXPECT_EQ(std::count(rec.calls().begin(), rec.calls().end(), std::string("pwrite")), 1 + 7);
  }
  for (auto [page, slot] : layout) {
    std::array<uint8_t, kFrameSize> back{};
    ASSERT_TRUE(io->read_page(frame_offset(page), back));
    EXPECT_EQ(back, staging[slot]) << "page " << page;
  }
  for (int nth : {0, 4}) {
    FaultRecorder rec;
    rec.fail("pwrite", EIO, nth);
    auto r = io->write_page_refs(refs);
    ASSERT_FALSE(r);
    ASSERT_NE(r.error().io_error(), nullptr);
    EXPECT_EQ(r.error().io_error()->os_code, EIO);
  }
}

TEST(MmapIoTest, ReadersNeverSeeATornFrameWhileTheFileGrows) {
  TempDir dir;
  std::shared_ptr<MmapIo> io = open_mmap(dir.file("db"));
  Key32 data_key, mac_key;
  random_bytes(data_key.span());
  random_bytes(mac_key.span());
  PageMacState mac = hmac_sha256_begin_with_u32(mac_key, 1);
  auto seal = [&](PageId id, uint8_t fill, std::array<uint8_t, kFrameSize>& frame) {
    std::array<uint8_t, kPageBodySize> body;
    body.fill(fill);
    PageCipher::encrypt_page(data_key, mac, id, body, frame);
  };
  // Pages 0..3 exist from the start; the writer rewrites them and appends.
  for (PageId id = 0; id < 4; ++id) {
    std::array<uint8_t, kFrameSize> frame;
    seal(id, 0, frame);
    ASSERT_TRUE(io->write_page(frame_offset(id), frame));
  }
  std::atomic<PageId> published{4};
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&, t] {
      std::array<uint8_t, kFrameSize> frame;
      std::array<uint8_t, kPageBodySize> body;
      uint64_t n = static_cast<uint64_t>(t);
      while (!done.load()) {
        PageId id = static_cast<PageId>(n++ % published.load());
        if (!io->read_page(frame_offset(id), frame) ||
            !PageCipher::decrypt_page(data_key, mac, id, frame, body)) {
          failures.fetch_add(1);
        }
      }
    });
  }
  for (PageId id = 4; id < 300; ++id) {
    std::vector<FrameItem> batch(2);
    seal(id, static_cast<uint8_t>(id), batch[0].frame);
    batch[0].offset = frame_offset(id);
    seal(id % 4, static_cast<uint8_t>(id), batch[1].frame);
    batch[1].offset = frame_offset(id % 4);
    ASSERT_TRUE(io->write_pages(batch));
    published.store(id + 1);
  }
  done.store(true);
  for (auto& r : readers) r.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(*io->len(), std::max<uint64_t>(1048576, frame_offset(300)));
}

}  // namespace
}  // namespace dz::storage
