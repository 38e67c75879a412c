// Where the trusted roots come from, and how they look on disk: what the
// relay client compares to tell that a root was added, removed or rewritten
// without reading a certificate. For the relay client's own files.
#pragma once

#include <string>

namespace tavrin {

// The sources of the trusted roots, as the environment names them.
struct RootSources {
  std::string File;        // a bundle; "" for none
  bool FileNamed = false;  // by SSL_CERT_FILE, so it must be there
  std::string Folders;     // hashed folders, colon-separated; "" for none
};

// Returns the bundle named by SSL_CERT_FILE, else the HTTP client's built-in
// one, and the folders named by SSL_CERT_DIR, else its built-in folder.
RootSources rootSourcesFromEnvironment();

// Returns a text that changes whenever what `sources` hold may have changed:
// the status of the bundle and of each folder (device, inode, size, mode,
// modification and change times, links followed), and for each entry of a
// folder, by name, its name, its own inode and the status of the file it
// leads to, through any links. A file rewritten in place, a link's target
// rewritten, an entry added, removed or renamed over all show. Reads no
// certificate; a source that can't be looked at is described by its error.
std::string describeRootSources(const RootSources& sources);

}  // namespace tavrin
