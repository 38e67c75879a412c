// Every text written by the JSON writer reads back the same, with each byte
// that is not valid UTF-8 read back as U+FFFD.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/text.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrin;
  if (size == 0) return 0;
  JSONLayout layout = (data[0] & 1) ? JSONLayout::Indented : JSONLayout::Compact;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  std::string expected;
  for (size_t i = 0; i < text.size();) {
    uint32_t rune;
    bool valid;
    size_t len = decodeUTF8(text.substr(i), &rune, &valid);
    appendUTF8(&expected, rune);
    i += len;
  }

  std::vector<std::string> list = {std::string(text), "x"};
  std::string doc = encodeRecord({{"other", JSONValue::textList(list)},
                                  {"k", JSONValue::text(text)},
                                  {"n", JSONValue::integer(-1)}},
                                 layout);
  std::vector<std::string> values;
  Error err = readTextMembers(doc, {"k"}, &values);
  TAVRIN_FUZZ_CHECK(err.ok());
  TAVRIN_FUZZ_CHECK(values.size() == 1 && values[0] == expected);
  return 0;
}
