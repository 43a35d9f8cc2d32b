// An index kept between bench runs as its persisted segment, so that a
// search bench does not pay the build each run.
#pragma once

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "vector/ann.hpp"
#include "vector/segment.hpp"

namespace dz::vector::bench {

// The index of `base` (n points) from the segment at `cache` when it is
// usable, else from `build`, then written there. An empty `cache` always
// builds.
inline AnnIndex load_or_build(const std::string& cache, const std::vector<float>& base, size_t n,
                              const std::function<AnnIndex()>& build) {
  if (!cache.empty()) {
    std::ifstream in(cache, std::ios::binary);
    if (in) {
      std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (auto parts = decode_ann_segment(bytes, nullptr)) {
        auto ix = AnnIndex::from_parts_with_vectors(std::move(*parts), orvex::ZeroizedFloats(std::vector<float>(base)), n);
        if (ix) {
          std::printf("index loaded from %s\n", cache.c_str());
          return std::move(*ix);
        }
      }
      std::printf("cached segment %s unusable, rebuilding\n", cache.c_str());
    }
  }
  const auto t0 = std::chrono::steady_clock::now();
  AnnIndex ix = build();
  std::printf("index built in %.1f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  if (!cache.empty()) {
    auto seg = encode_ann_segment(ix, nullptr).value();
    std::ofstream(cache, std::ios::binary).write(reinterpret_cast<const char*>(seg.data()), std::streamsize(seg.size()));
  }
  return ix;
}

}  // namespace dz::vector::bench
