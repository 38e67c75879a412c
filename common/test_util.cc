/*
 * Test helpers: ScopedTempDir makes a unique directory with mkdtemp and removes it with everything
 * in it when destroyed, and ScopedEnv records each variable's earlier state on set and puts it
 * back when destroyed.
 */
#include "common/test_util.h"

#include <unistd.h>

#include <filesystem>

namespace tavrin {

ScopedTempDir::ScopedTempDir() {
  const char* base = getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/tavrin-test-XXXXXX";
  char* made = mkdtemp(pattern.data());
  // If mkdtemp fails, Path stays empty and the destructor does nothing.
  if (made != nullptr) Path = made;
}

ScopedTempDir::~ScopedTempDir() {
  if (Path.empty()) return;
  std::error_code ec;
  // Tests may leave read-only folders behind; make them removable first.
  for (auto it = std::filesystem::recursive_directory_iterator(Path, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(Path, ec);
}

void ScopedEnv::set(const char* name, const char* value) {
  const char* old = getenv(name);
  Saved_.push_back({name, old != nullptr, old ? old : ""});
  if (value) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  // Going in reverse matters when one name is set twice: the first saved entry holds the real
  // earlier value and is restored last.
  for (auto it = Saved_.rbegin(); it != Saved_.rend(); ++it) {
    if (it->WasSet) {
      setenv(it->Name.c_str(), it->Value.c_str(), 1);
    } else {
      unsetenv(it->Name.c_str());
    }
  }
}

}  // namespace tavrin
