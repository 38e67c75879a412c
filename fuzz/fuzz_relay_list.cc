// A relay list to its entries, and each endpoint to "can't be built",
// "can't be sent" or a URL handed on; redaction is stable and touches
// nothing but user info.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/url_text.h"
#include "fuzz/fuzz_check.h"
#include "relay/url_check.h"
#include "settings/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrin;
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> entries = parseURLList(raw);
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string& e = entries[i];
    TAVRIN_FUZZ_CHECK(!e.empty() && e.back() != '/');
    TAVRIN_FUZZ_CHECK(e.find_first_of("\t\n,; ") == std::string::npos);
    for (size_t j = 0; j < i; ++j) TAVRIN_FUZZ_CHECK(entries[j] != e);
    for (const char* path : {"/api/nodes/register", "/mailbox?name=kel-0123456789ab"}) {
      Error err;
      EndpointCheck verdict = checkEndpoint(e + path, &err);
      TAVRIN_FUZZ_CHECK((verdict == EndpointCheck::Ok) == err.ok());
    }
    std::string shown = redactURL(e);
    TAVRIN_FUZZ_CHECK(redactURL(shown) == shown);
    if (e.find('@') == std::string::npos) TAVRIN_FUZZ_CHECK(shown == e);
  }
  Error err;
  EndpointCheck verdict = checkEndpoint(raw, &err);
  TAVRIN_FUZZ_CHECK((verdict == EndpointCheck::Ok) == err.ok());
  return 0;
}
