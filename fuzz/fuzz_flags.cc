// An argument vector (arguments split at NUL bytes) to values, complaint or usage.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "settings/flags.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrin;
  std::vector<std::string> args;
  std::string current;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(current);
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  if (size > 0) args.push_back(current);

  FlagValues values;
  std::string message;
  const std::string usage = usageText("prog");
  switch (parseFlags("prog", args, &values, &message)) {
    case FlagOutcome::Parsed:
      TAVRIN_FUZZ_CHECK(message.empty());
      break;
    case FlagOutcome::Help:
      TAVRIN_FUZZ_CHECK(message == usage);
      break;
    case FlagOutcome::Rejected: {
      TAVRIN_FUZZ_CHECK(message.size() > usage.size());
      TAVRIN_FUZZ_CHECK(message.compare(message.size() - usage.size(), usage.size(), usage) == 0);
      std::string complaint = message.substr(0, message.size() - usage.size());
      TAVRIN_FUZZ_CHECK(complaint.back() == '\n');
      TAVRIN_FUZZ_CHECK(complaint.rfind("flag provided but not defined: -", 0) == 0 ||
                        complaint.rfind("flag needs an argument: -", 0) == 0 ||
                        complaint.rfind("invalid boolean value \"", 0) == 0 ||
                        complaint.rfind("bad flag syntax: ", 0) == 0);
      break;
    }
  }
  return 0;
}
