// The operations the benchmark times, over one database file of one engine.
// Keys are integers (8-byte big-endian keys in our engine, the integer
// primary key in SQLite); every failure ends the run with a message, since
// a benchmark that carries on past an error prints meaningless figures.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace bench {

enum class Sync : uint8_t { Full, Normal, Off };

struct OpenSpec {
  std::string path;
  size_t cache_pages = 0;  // pages of 8 KiB
  Sync sync = Sync::Full;
  bool create = false;
};

class Engine {
 public:
  virtual ~Engine() = default;
  virtual void begin() = 0;
  virtual void insert(uint64_t key, std::span<const uint8_t> value) = 0;
  virtual void commit() = 0;
  // One read transaction; false when the key is absent.
  virtual bool get(uint64_t key, std::vector<uint8_t>& value) = 0;
  // One read transaction over every row; the value bytes seen.
  virtual uint64_t scan_value_bytes() = 0;
};

[[noreturn]] void fatal(const std::string& what);

}  // namespace bench
