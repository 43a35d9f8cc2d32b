// Temporary files left behind by processes that died while replacing a file
// or writing a copy ("{file}.tmp.{pid}.{n}", the atomic write's sibling): the
// key file's replacements, which its lock holder sweeps, and the files of a
// backup or compaction, which the next copy to the same target sweeps. Only
// names of exactly that form, only regular files, and only when no process
// with that id runs any more.
#pragma once

#include <cstddef>
#include <string>

namespace dz::core {

// Removes the leftovers beside `path`; how many went. Best effort: a
// directory that cannot be listed or a file that cannot be removed stays as
// it is.
// Requires: for a key file, the caller holds the database's file lock.
size_t remove_stale_temps(const std::string& path);

}  // namespace dz::core
