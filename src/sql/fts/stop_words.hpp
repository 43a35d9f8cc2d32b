#pragma once

#include <string_view>

namespace dz::sql::fts {

// Whether a normalised, lower-cased word is one of the 127 English stop words.
bool is_english_stop_word(std::string_view word);

}  // namespace dz::sql::fts
