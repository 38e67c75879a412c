// Reads a JSON object's text members, such as the key file's, or its members
// that are lists of texts, such as the status file's relays, by the node's
// matching rules.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tavrin {

// Nesting deeper than this many arrays and objects is an error.
constexpr size_t kMaxJSONNesting = 100000;

// Reads `document` as one JSON object whose members are matched to `keys`: exactly first,
// else by Unicode simple case folding; the last occurrence of a key wins (across letter
// case too); null counts as missing (leaves the earlier value); a matching member whose
// value is not a string is an error; members that match no key are skipped whatever their
// shape. `values` gets one entry per key ("" when missing). A bare null is an empty object.
//
// The whole document must be valid JSON with only space, tab, LF and CR around the value;
// a syntax error anywhere is reported before a wrong type. Escapes are decoded before
// matching and storing, and each byte that is not valid UTF-8 becomes U+FFFD. Errors name
// the fault and its byte offset; on error `values` is left empty.
Error readTextMembers(std::string_view document, const std::vector<std::string_view>& keys,
                      std::vector<std::string>* values);

// Reads `document` as readTextMembers does, but the members that match `keys` are arrays
// of texts: `lists` gets one entry per key, the texts in order (empty when missing; null
// counts as missing, as above). A matching member that is not an array, or an element
// that is not text, is an error. On error `lists` is left empty.
Error readTextListMembers(std::string_view document, const std::vector<std::string_view>& keys,
                          std::vector<std::vector<std::string>>* lists);

}  // namespace tavrin
