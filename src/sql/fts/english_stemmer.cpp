#include "sql/fts/english_stemmer.hpp"

#include <libstemmer.h>

#include <cstdlib>
#include <memory>
#include <new>

namespace dz::sql::fts {
namespace {

struct StemmerDeleter {
  void operator()(sb_stemmer* s) const { sb_stemmer_delete(s); }
};

sb_stemmer* thread_stemmer() {
  thread_local std::unique_ptr<sb_stemmer, StemmerDeleter> stemmer(sb_stemmer_new("english", "UTF_8"));
  if (!stemmer) throw std::bad_alloc();  // the algorithm is built in: only memory can fail
  return stemmer.get();
}

}  // namespace

std::string english_stem(std::string_view word) {
  sb_stemmer* s = thread_stemmer();
  const sb_symbol* out =
      sb_stemmer_stem(s, reinterpret_cast<const sb_symbol*>(word.data()), static_cast<int>(word.size()));
  if (out == nullptr) throw std::bad_alloc();
  return std::string(reinterpret_cast<const char*>(out), static_cast<size_t>(sb_stemmer_length(s)));
}

}  // namespace dz::sql::fts
