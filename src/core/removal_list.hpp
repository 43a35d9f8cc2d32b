// The files an operation has created for a new database, removed again
// unless the operation finished: newest first, each removal followed by a
// sync of its directory, failures ignored (the operation's own error is the
// one worth reporting).
#pragma once

#include <unistd.h>

#include <string>
#include <vector>

#include "storage/io/durable_file.hpp"

namespace dz::core {

class RemovalList {
 public:
  RemovalList() = default;
  RemovalList(const RemovalList&) = delete;
  RemovalList& operator=(const RemovalList&) = delete;
  ~RemovalList() {
    if (!armed_) return;
    for (auto it = paths_.rbegin(); it != paths_.rend(); ++it) {
      ::unlink(it->c_str());
      (void)storage::sync_directory(*it);
    }
  }
  void record(std::string path) { paths_.push_back(std::move(path)); }
  void disarm() { armed_ = false; }

 private:
  std::vector<std::string> paths_;
  bool armed_ = true;
};

}  // namespace dz::core
