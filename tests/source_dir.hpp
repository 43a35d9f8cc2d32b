// The directory of a test's source file, for the data kept beside it.
// ccache compiles sources by paths relative to the build's top directory, so
// that worktrees share its hits; __FILE__ is then relative too, and would
// resolve only when the program runs from that directory. A relative path is
// looked for from the working directory, then from the program's own
// directory and each one above it.
#pragma once

#include <filesystem>
#include <system_error>

namespace dz::test_files {

// The answer is absolute, so it stays right after a test changes directory.
inline std::filesystem::path source_dir(const char* file) {
  namespace fs = std::filesystem;
  const fs::path source(file);
  std::error_code ec;
  if (source.is_absolute() || fs::exists(source, ec)) return fs::absolute(source, ec).lexically_normal().parent_path();
  const fs::path program = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    for (fs::path dir = program.parent_path(); dir.has_relative_path(); dir = dir.parent_path()) {
      if (fs::exists(dir / source, ec)) return (dir / source).lexically_normal().parent_path();
    }
  }
  return source.parent_path();
}

}  // namespace dz::test_files
