// Temporary key files left behind by processes that died while replacing the
// key file ("{key file}.tmp.{pid}.{n}", the atomic write's sibling). The key
// file's lock holder sweeps them: only names of exactly that form, only
// regular files, and only when no process with that id runs any more.
#pragma once

#include <string>

namespace dz::core {

// Removes the leftovers beside `key_file_path`. Best effort: a directory
// that cannot be listed or a file that cannot be removed stays as it is.
// Requires: the caller holds the database's file lock.
void remove_stale_key_file_temps(const std::string& key_file_path);

}  // namespace dz::core
