#include "relay/root_sources.h"

#include <curl/curl.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin {
namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

const char* nonEmptyEnv(const char* name) {
  const char* v = getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

// The description is only ever compared, never read: numbers go in as
// their bytes, which costs a tenth of their digits.
void appendNumber(std::string* out, uint64_t v) {
  out->append(reinterpret_cast<const char*>(&v), sizeof v);
}

// What a look at a file found: `rc` and errno from stat(2), and `st`. Each
// part starts with a letter of its kind and has a fixed length after it,
// or ends at a zero byte, so that no two looks read the same.
void appendStatus(std::string* out, int rc, int error, const struct stat& st) {
  if (rc != 0) {
    out->push_back('E');
    appendNumber(out, static_cast<uint64_t>(error));
    return;
  }
  out->push_back('S');
  // The change time too: a file made readable, or rewritten within the
  // clock's step with the same size, keeps its modification time.
  for (uint64_t v :
       {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
        static_cast<uint64_t>(st.st_size), static_cast<uint64_t>(st.st_mode),
        static_cast<uint64_t>(st.st_mtim.tv_sec), static_cast<uint64_t>(st.st_mtim.tv_nsec),
        static_cast<uint64_t>(st.st_ctim.tv_sec), static_cast<uint64_t>(st.st_ctim.tv_nsec)}) {
    appendNumber(out, v);
  }
}

void appendFileStatus(std::string* out, const std::string& path) {
  struct stat st {};
  const int rc = ::stat(path.c_str(), &st);
  appendStatus(out, rc, errno, st);
}

// A folder's own status tells an entry added, removed or renamed; only the
// entries' own tell a file rewritten in place, or one a link leads to, as
// the system's folder is made of links into other folders.
void appendFolder(std::string* out, const std::string& folder) {
  appendFileStatus(out, folder);
  Dir d(::opendir(folder.c_str()));
  if (!d) return;  // its status says why, or it is no folder
  std::vector<std::pair<std::string, uint64_t>> entries;
  errno = 0;
  while (const struct dirent* e = ::readdir(d.get())) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") entries.emplace_back(name, e->d_ino);
  }
  const int listError = errno;
  // In the order of names: the order of a listing may differ between two
  // listings of the same folder.
  std::sort(entries.begin(), entries.end());
  const int fd = ::dirfd(d.get());
  for (const auto& [name, inode] : entries) {
    out->push_back('N');
    out->append(name).push_back('\0');
    appendNumber(out, inode);
    struct stat st {};
    const int rc = ::fstatat(fd, name.c_str(), &st, 0);
    appendStatus(out, rc, errno, st);
  }
  if (listError != 0) {
    out->push_back('L');
    appendNumber(out, static_cast<uint64_t>(listError));
  }
}

}  // namespace

RootSources rootSourcesFromEnvironment() {
  RootSources r;
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  const char* named = nonEmptyEnv("SSL_CERT_FILE");
  const char* file = named != nullptr ? named : info->cainfo;
  if (file != nullptr) r.File = file;
  r.FileNamed = named != nullptr;
  const char* folders = nonEmptyEnv("SSL_CERT_DIR");
  if (folders == nullptr) folders = info->capath;
  if (folders != nullptr) r.Folders = folders;
  return r;
}

std::string describeRootSources(const RootSources& sources) {
  std::string out;
  if (!sources.File.empty()) {
    out.push_back('B');
    appendFileStatus(&out, sources.File);
  }
  std::string_view rest = sources.Folders;
  while (!rest.empty()) {
    const size_t colon = rest.find(':');
    const std::string folder(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (folder.empty()) continue;
    out.push_back('F');
    out.append(folder).push_back('\0');
    appendFolder(&out, folder);
  }
  return out;
}

}  // namespace tavrin
