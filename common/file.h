// Whole-file reads and writes, and creation of parent directories.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tavrin {

enum class ReadStatus { Okay, NotFound, Failed };

// Reads the whole file at `path` into `contents`. Returns NotFound when no
// file exists at the path (and `err` says so), Failed for any other fault,
// a file larger than `limit` bytes among them (a device such as /dev/zero
// would otherwise be read without end).
ReadStatus readWholeFile(const std::string& path, std::string* contents, Error* err,
                         size_t limit = 1 << 20);

// Creates the missing parent directories of `path` with mode `mode` (0700
// unless told, under the umask); existing ones are left as they are. Fails
// when one can't be made or a non-directory stands in the way. With `made`,
// appends the path of each directory made, outermost first.
Error makeParentDirs(const std::string& path, std::vector<std::string>* made = nullptr,
                     mode_t mode = 0700);

// Syncs the directory at `path`, so that the names made in it outlast a
// power loss. A directory this process may not read (it can't be opened)
// and a file system that syncs no directories (EINVAL) are left as they
// are; any other failure is returned.
Error syncDir(const std::string& path);

// Writes all of `data` to the descriptor `fd`, retrying short and
// interrupted writes. Returns 0, or the errno of the failure.
int writeAll(int fd, std::string_view data);

// Opens `path` for writing (created with `newMode`, 0600 unless told, under
// the umask if absent, else truncated, following a symbolic link), writes
// `contents` and closes it. With `makeParents`, missing parent directories
// are made as by makeParentDirs, with `dirMode`, when the first open finds
// them missing.
Error writeWholeFile(const std::string& path, std::string_view contents, bool makeParents = false,
                     mode_t newMode = 0600, mode_t dirMode = 0700);

// Creates the file at `path` holding `contents`, never seen in part: it is
// written and synced under a temporary name beside `path`, then linked to
// `path`, which fails when anything stands there, a dangling symbolic link
// included. Then `*existed` is true and nothing is changed. Where the file
// system makes no hard links, the file is created exclusively at `path` and
// written there, so a racing reader may see it part-written; a failed write
// removes it. A new file is 0600 under the umask; the caller syncs the folder.
Error createWholeFile(const std::string& path, std::string_view contents, bool* existed);

// Follows the chain of symbolic links at `path` (links among its folders are
// left to the kernel) and sets `target` to the path it ends at, which need
// not exist; `path` itself when it is no link. A relative link is read from
// the link's folder. Fails when a link can't be read, after 40 links, and
// for a link of the kernel's own (in /proc), whose text names no path.
Error resolveSymlinks(const std::string& path, std::string* target);

// Writes `contents` to a new file beside the one at `path` and renames it
// over that one, so that a reader sees the old file or the new one, whole,
// and a crash leaves one of them. A symbolic link at `path` stays: the
// file at its end is replaced. A new file is made `newMode` (under the umask);
// an existing one keeps its mode and, where allowed, its owner. With
// `makeParents`, missing parent directories of a `path` that is no link
// are made as by makeParentDirs, with `dirMode`. What is no regular file (a
// device, a FIFO), and a file that can't be replaced (its folder takes no
// new file, or it is a mount point), is written in place by writeWholeFile
// instead.
Error replaceWholeFile(const std::string& path, std::string_view contents, bool makeParents = false,
                       mode_t newMode = 0600, mode_t dirMode = 0700);

}  // namespace tavrin
