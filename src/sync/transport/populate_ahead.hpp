// Room for a large buffer written front to back in one pass, made up ahead
// of its writer by a thread of its own. Fresh memory costs its first writer
// a fault and the zeroing of every page it touches: about 1.3 ms a megabyte
// here, as much as the writer's own work on those bytes (the 23 MB payload
// of a million-row patch took its receiving thread some 25 ms of faults in
// a transfer of 47 ms, the initiator's walk as much again appending the
// same entries). The thread takes those faults while the writer works, two
// megabytes at a time; the bytes are left as they are.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

namespace dz::sync {

class PopulateAhead {
 public:
  // Room below this many bytes is made up by its writer.
  static constexpr size_t kMinBytes = size_t{4} << 20;

  // `room`: [begin, begin + bytes), allocated; it outlives this object.
  PopulateAhead(uint8_t* begin, size_t bytes);
  // Stops the thread, the room made up so far staying as it is.
  ~PopulateAhead();
  PopulateAhead(const PopulateAhead&) = delete;
  PopulateAhead& operator=(const PopulateAhead&) = delete;

  // Makes up the room as far as `end` bytes from its beginning (at most all
  // of it), ahead of a writer that has not reached that far.
  void reach(size_t end);

 private:
  void run();

  uint8_t* const begin_;
  const size_t bytes_;
  std::mutex mu_;
  std::condition_variable wake_;
  size_t target_ = 0;
  bool stopping_ = false;
  std::thread thread_;  // last: starts once the rest is made
};

}  // namespace dz::sync
