// Every page of a database's committed file as its decrypted bytes, for
// tests that compare two files page by page. A page freed and never written
// again reads as an error, kept as its text so that both sides compare it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fixture.hpp"

namespace dz::txn::test {

inline std::vector<std::vector<uint8_t>> page_images(Db& db) {
  std::vector<std::vector<uint8_t>> out;
  const CommitRecord rec = db.mgr->commit_record();
  for (PageId id = 0; id < rec.high_water_mark; ++id) {
    auto frame = db.mgr->read_frame(id);
    if (!frame) {
      const std::string text = frame.error().display();
      out.emplace_back(text.begin(), text.end());
      continue;
    }
    auto bytes = (*frame)->bytes();
    out.emplace_back(bytes.begin(), bytes.end());
  }
  return out;
}

}  // namespace dz::txn::test
