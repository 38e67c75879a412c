// The node's command line: the four options, their parser and the usage text.
#pragma once

#include <string>
#include <vector>

namespace tavrin {

// The option values as given; every one is empty or false when not given.
struct FlagValues {
  std::string KeyPath;
  bool PrintKey = false;
  std::string RelayURLs;
  std::string StatusPath;
};

enum class FlagOutcome { Parsed, Help, Rejected };

// Parses `args` (the arguments after the program name) up to the first
// argument that is not an option, a lone "-", or just after "--". On Parsed,
// `*values` holds the options (a repeated option keeps its last value) and
// `*message` is empty. On Help, `*message` is the usage text; on Rejected, the
// complaint line followed by the usage text; `*values` is then all defaults.
// `program` is argv[0] as invoked (only used in "Usage of %s:").
FlagOutcome parseFlags(const std::string& program, const std::vector<std::string>& args,
                       FlagValues* values, std::string* message);

// Returns the usage text: "Usage of `program`:" and two lines per option,
// each line ending in a newline.
std::string usageText(const std::string& program);

}  // namespace tavrin
