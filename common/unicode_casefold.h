// Unicode simple case folding, for matching names without regard to letter
// case. The table in unicode_casefold.cc is made by make_unicode_casefold.py.
#pragma once

#include <cstdint>
#include <string_view>

namespace tavrin {

// Returns the simple case folding of `rune` (CaseFolding status C and S):
// 'K' and U+212A KELVIN SIGN give 'k'; U+017F LONG S gives 's'. Code points
// without a folding, and values that are no code point, come back unchanged.
uint32_t simpleFold(uint32_t rune);

// Reports whether `a` and `b` hold the same number of code points and each
// pair folds to the same. A byte that is not part of valid UTF-8 counts as
// U+FFFD.
bool equalFold(std::string_view a, std::string_view b);

}  // namespace tavrin
