#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace controller {

// Replaces path with the bytes through a temporary file beside it and a
// rename, so readers see the old content or the new, never a part; with sync
// the bytes are on the disk before the rename, so that after a power loss
// the file holds the old content or the new. Throws std::runtime_error.
void write_file_atomically(const std::string& path, const char* bytes, std::size_t length,
                           bool sync = true);

// Removes the temporary files beside path that a program no longer running
// left, and returns their names.
std::vector<std::string> remove_stale_temporaries(const std::string& path);

}  // namespace controller
