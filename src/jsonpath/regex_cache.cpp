#include "jsonpath/regex_cache.hpp"

#include <re2/re2.h>

#include <string_view>
#include <unordered_map>

namespace dz::jsonpath {

namespace {

// Bounds on what one thread keeps: the cache is emptied when it is full, and
// long patterns are compiled every time.
constexpr size_t kMaxPatterns = 64;
constexpr size_t kMaxPatternText = 4096;

struct Cache {
  std::unordered_map<std::string, std::shared_ptr<const re2::RE2>> compiled;  // key: options byte + pattern
};

thread_local Cache t_cache;

std::shared_ptr<const re2::RE2> compile(const std::string& pattern, bool case_sensitive, bool dot_nl) {
  RE2::Options options;
  options.set_log_errors(false);
  options.set_max_mem(8 << 20);
  options.set_case_sensitive(case_sensitive);
  options.set_dot_nl(dot_nl);
  return std::make_shared<const re2::RE2>(pattern, options);
}

}  // namespace

std::shared_ptr<const re2::RE2> compile_like_regex(const std::string& pattern, bool case_sensitive, bool dot_nl) {
  if (pattern.size() > kMaxPatternText) return compile(pattern, case_sensitive, dot_nl);
  std::string key;
  key.reserve(pattern.size() + 1);
  key.push_back(static_cast<char>('0' + (case_sensitive ? 1 : 0) + (dot_nl ? 2 : 0)));
  key += pattern;
  if (auto it = t_cache.compiled.find(key); it != t_cache.compiled.end()) return it->second;
  auto re = compile(pattern, case_sensitive, dot_nl);
  if (!re->ok()) return re;
  if (t_cache.compiled.size() >= kMaxPatterns) t_cache.compiled.clear();
  t_cache.compiled.emplace(std::move(key), re);
  return re;
}

}  // namespace dz::jsonpath
