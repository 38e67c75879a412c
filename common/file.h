// Whole-file reads and writes, and creation of parent directories.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace tavrin {

enum class ReadStatus { Okay, NotFound, Failed };

// Reads the whole file at `path` into `contents`. Returns NotFound when no
// file exists at the path (and `err` says so), Failed for any other fault,
// a file larger than `limit` bytes among them (a device such as /dev/zero
// would otherwise be read without end).
ReadStatus readWholeFile(const std::string& path, std::string* contents, Error* err,
                         size_t limit = 1 << 20);

// Creates the missing parent directories of `path` with mode 0700 (under
// the umask); existing ones are left as they are. Fails when one can't be
// made or a non-directory stands in the way.
Error makeParentDirs(const std::string& path);

// Writes all of `data` to the descriptor `fd`, retrying short and
// interrupted writes. Returns 0, or the errno of the failure.
int writeAll(int fd, std::string_view data);

// Opens `path` for writing (created 0600 under the umask if absent, else
// truncated, following a symbolic link), writes `contents` and closes it.
// With `makeParents`, missing parent directories are made as by
// makeParentDirs when the first open finds them missing.
Error writeWholeFile(const std::string& path, std::string_view contents,
                     bool makeParents = false);

}  // namespace tavrin
