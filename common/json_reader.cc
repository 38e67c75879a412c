#include "common/json_reader.h"

#include <algorithm>
#include <cstdint>

#include "common/secret.h"
#include "common/text.h"
#include "common/unicode_casefold.h"

// Hand-written: no JSON library matches names, repeats and nulls by exactly these rules.

namespace tavrin {
namespace {

constexpr size_t kNoKey = SIZE_MAX;

enum class Kind { Object, Array, Text, Number, Boolean, Null, Invalid };

// The kind of value that starts with `c`.
Kind kindAt(char c) {
  switch (c) {
    case '{': return Kind::Object;
    case '[': return Kind::Array;
    case '"': return Kind::Text;
    case 't': case 'f': return Kind::Boolean;
    case 'n': return Kind::Null;
    case '-': return Kind::Number;
    default: return c >= '0' && c <= '9' ? Kind::Number : Kind::Invalid;
  }
}

const char* kindName(Kind kind) {
  switch (kind) {
    case Kind::Object: return "an object";
    case Kind::Array: return "an array";
    case Kind::Text: return "text";
    case Kind::Number: return "a number";
    case Kind::Boolean: return "a boolean";
    case Kind::Null: return "null";
    case Kind::Invalid: break;
  }
  return "invalid";
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The first of `keys` that is `name`, else the first that equals it after
// case folding, else kNoKey.
size_t matchKey(const std::vector<std::string_view>& keys, std::string_view name) {
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == name) return i;
  }
  for (size_t i = 0; i < keys.size(); ++i) {
    if (equalFold(keys[i], name)) return i;
  }
  return kNoKey;
}

// Walks the document byte by byte. Containers are tracked on an explicit
// stack, so hostile nesting costs memory bounded by kMaxJSONNesting, never
// the call stack.
struct Scanner {
  std::string_view In;
  size_t Pos = 0;
  std::string Scratch;  // texts that are read only to be skipped

  bool atEnd() const { return Pos >= In.size(); }
  bool at(char c) const { return Pos < In.size() && In[Pos] == c; }

  void skipSpace() {
    while (Pos < In.size() &&
           (In[Pos] == ' ' || In[Pos] == '\t' || In[Pos] == '\n' || In[Pos] == '\r')) {
      ++Pos;
    }
  }

  // The error for the byte at Pos, where `want` was expected.
  Error unexpected(const char* want) const {
    if (atEnd()) return errorf("json: document ends early at offset %zu", Pos);
    auto c = static_cast<unsigned char>(In[Pos]);
    if (c >= 0x20 && c < 0x7F) {
      return errorf("json: unexpected '%c' at offset %zu, want %s", c, Pos, want);
    }
    return errorf("json: unexpected byte 0x%02x at offset %zu, want %s", c, Pos, want);
  }

  Error consume(char c, const char* want) {
    if (!at(c)) return unexpected(want);
    ++Pos;
    return {};
  }

  Error skipLiteral(const char* word, const char* want) {
    for (const char* p = word; *p != '\0'; ++p) {
      if (Error err = consume(*p, want); !err.ok()) return err;
    }
    return {};
  }

  Error skipDigits() {
    if (atEnd() || !isDigit(In[Pos])) return unexpected("a digit");
    while (Pos < In.size() && isDigit(In[Pos])) ++Pos;
    return {};
  }

  Error skipNumber() {
    if (at('-')) ++Pos;
    if (at('0')) {
      ++Pos;
    } else if (Error err = skipDigits(); !err.ok()) {
      return err;
    }
    if (at('.')) {
      ++Pos;
      if (Error err = skipDigits(); !err.ok()) return err;
    }
    if (at('e') || at('E')) {
      ++Pos;
      if (at('+') || at('-')) ++Pos;
      if (Error err = skipDigits(); !err.ok()) return err;
    }
    return {};
  }

  Error readHex4(uint32_t* unit) {
    *unit = 0;
    for (int i = 0; i < 4; ++i) {
      int v = atEnd() ? -1 : hexValue(In[Pos]);
      if (v < 0) return unexpected("a hex digit");
      *unit = *unit << 4 | static_cast<uint32_t>(v);
      ++Pos;
    }
    return {};
  }

  // REQUIRES: In[Pos] is the backslash of an escape.
  Error readEscape(std::string* out) {
    ++Pos;
    if (atEnd()) return unexpected("an escape letter");
    char c = In[Pos];
    switch (c) {
      case '"': case '\\': case '/': out->push_back(c); break;
      case 'b': out->push_back('\b'); break;
      case 'f': out->push_back('\f'); break;
      case 'n': out->push_back('\n'); break;
      case 'r': out->push_back('\r'); break;
      case 't': out->push_back('\t'); break;
      case 'u': break;
      default: return unexpected("an escape letter");
    }
    ++Pos;
    if (c != 'u') return {};
    uint32_t unit;
    if (Error err = readHex4(&unit); !err.ok()) return err;
    if (unit >= 0xD800 && unit <= 0xDBFF && In.substr(Pos, 2) == "\\u") {
      // Joined only with a low half; anything else after it is read anew,
      // so its own faults are reported where they are.
      size_t afterHigh = Pos;
      Pos += 2;
      uint32_t low;
      Error err = readHex4(&low);
      if (err.ok() && low >= 0xDC00 && low <= 0xDFFF) {
        appendUTF8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        return {};
      }
      Pos = afterHigh;
    }
    appendUTF8(out, unit);  // a lone surrogate half comes out as U+FFFD
    return {};
  }

  // The most bytes the text at Pos can decode to: three for each byte up to
  // its closing quote (an invalid byte becomes U+FFFD). REQUIRES: In[Pos]
  // is '"'.
  size_t decodedBound() const {
    size_t i = Pos + 1;
    while (i < In.size() && In[i] != '"') i += In[i] == '\\' ? 2 : 1;
    return 3 * (std::min(i, In.size()) - Pos);
  }

  // Appends the decoded text to `out`. REQUIRES: In[Pos] is '"'.
  Error readText(std::string* out) {
    ++Pos;
    for (;;) {
      if (atEnd()) return unexpected("'\"'");
      auto c = static_cast<unsigned char>(In[Pos]);
      if (c == '"') {
        ++Pos;
        return {};
      }
      if (c == '\\') {
        if (Error err = readEscape(out); !err.ok()) return err;
        continue;
      }
      if (c < 0x20) return errorf("json: control byte 0x%02x in text at offset %zu", c, Pos);
      if (c < 0x80) {
        out->push_back(static_cast<char>(c));
        ++Pos;
        continue;
      }
      uint32_t rune;
      bool valid;
      size_t len = decodeUTF8(In.substr(Pos), &rune, &valid);
      if (valid) {
        out->append(In.substr(Pos, len));
      } else {
        appendUTF8(out, kReplacementChar);
      }
      Pos += len;
    }
  }

  // Reads a member's name and the colon after it, with the space around.
  Error readMemberName(std::string* name) {
    skipSpace();
    if (!at('"')) return unexpected("a member name");
    name->clear();
    if (Error err = readText(name); !err.ok()) return err;
    skipSpace();
    if (Error err = consume(':', "':'"); !err.ok()) return err;
    skipSpace();
    return {};
  }

  // Checks one value of any shape and steps over it. `depth` counts the
  // containers already open around it.
  Error skipValue(size_t depth) {
    std::string open;  // '[' or '{' for each container entered here
    for (;;) {
      skipSpace();
      if (atEnd()) return unexpected("a value");
      char c = In[Pos];
      Error err;
      switch (kindAt(c)) {
        case Kind::Object:
        case Kind::Array:
          if (depth + open.size() >= kMaxJSONNesting) {
            return errorf("json: nesting deeper than %zu at offset %zu", kMaxJSONNesting, Pos);
          }
          ++Pos;
          skipSpace();
          if (at(c == '[' ? ']' : '}')) {
            ++Pos;
            break;
          }
          open.push_back(c);
          if (c == '{') err = readMemberName(&Scratch);
          if (!err.ok()) return err;
          continue;  // on to the first element
        case Kind::Text:
          Scratch.clear();
          err = readText(&Scratch);
          break;
        case Kind::Number:
          err = skipNumber();
          break;
        case Kind::Boolean:
          err = c == 't' ? skipLiteral("true", "literal true")
                         : skipLiteral("false", "literal false");
          break;
        case Kind::Null:
          err = skipLiteral("null", "literal null");
          break;
        case Kind::Invalid:
          return unexpected("a value");
      }
      if (!err.ok()) return err;
      // A value is complete: close the containers it completes, then go on
      // to the next element, if any.
      for (;;) {
        if (open.empty()) return {};
        skipSpace();
        bool inArray = open.back() == '[';
        if (at(inArray ? ']' : '}')) {
          ++Pos;
          open.pop_back();
          continue;
        }
        if (!at(',')) return unexpected(inArray ? "',' or ']'" : "',' or '}'");
        ++Pos;
        if (!inArray) err = readMemberName(&Scratch);
        if (!err.ok()) return err;
        break;
      }
    }
  }

  // Reads an array of texts into `list` (emptied first). An element that is
  // not text goes to `typeErr`, named after `key`, and is skipped, so that a
  // later syntax error still comes first. REQUIRES: In[Pos] is '['.
  Error readTextList(std::string_view key, std::vector<std::string>* list, Error* typeErr) {
    list->clear();
    ++Pos;
    skipSpace();
    if (at(']')) {
      ++Pos;
      return {};
    }
    for (;;) {
      skipSpace();
      size_t valueAt = Pos;
      Kind kind = atEnd() ? Kind::Invalid : kindAt(In[Pos]);
      if (kind == Kind::Text) {
        list->emplace_back();
        if (Error err = readText(&list->back()); !err.ok()) return err;
      } else {
        if (Error err = skipValue(2); !err.ok()) return err;
        if (typeErr->ok()) {
          *typeErr = errorf("json: %.*s at offset %zu holds %s, not text",
                            static_cast<int>(key.size()), key.data(), valueAt, kindName(kind));
        }
      }
      skipSpace();
      if (at(']')) {
        ++Pos;
        return {};
      }
      if (Error err = consume(',', "',' or ']'"); !err.ok()) return err;
    }
  }

  // Reads the top object, handing each member that matches `keys` and is of
  // kind `want` to `readMatched(key)`, which reads its value; the other
  // members are checked and skipped. The first matching member of another
  // kind (null aside) goes to `typeErr`, so that a later syntax error still
  // comes first. REQUIRES: In[Pos] is '{'.
  template <typename ReadMatched>
  Error readMembers(const std::vector<std::string_view>& keys, Kind want, Error* typeErr,
                    ReadMatched&& readMatched) {
    ++Pos;
    skipSpace();
    if (at('}')) {
      ++Pos;
      return {};
    }
    std::string name;
    for (;;) {
      if (Error err = readMemberName(&name); !err.ok()) return err;
      size_t key = matchKey(keys, name);
      size_t valueAt = Pos;
      Kind kind = atEnd() ? Kind::Invalid : kindAt(In[Pos]);
      if (key != kNoKey && kind == want) {
        if (Error err = readMatched(key); !err.ok()) return err;
      } else {
        if (Error err = skipValue(1); !err.ok()) return err;
        if (key != kNoKey && kind != Kind::Null && typeErr->ok()) {
          *typeErr = errorf("json: %.*s at offset %zu is %s, not %s",
                            static_cast<int>(keys[key].size()), keys[key].data(), valueAt,
                            kindName(kind), want == Kind::Text ? "text" : kindName(want));
        }
      }
      skipSpace();
      if (at('}')) {
        ++Pos;
        return {};
      }
      if (Error err = consume(',', "',' or '}'"); !err.ok()) return err;
    }
  }
};

// Reads `document` as one object, with `readTop(scanner, typeErr)` reading
// its members; the rest of the document's rules are checked here.
template <typename ReadTop>
Error readDocument(std::string_view document, ReadTop&& readTop) {
  Scanner s;
  s.In = document;
  s.skipSpace();
  if (s.atEnd()) return errorf("json: document is empty");
  Kind top = kindAt(document[s.Pos]);
  Error typeErr;
  Error err = top == Kind::Object ? readTop(&s, &typeErr) : s.skipValue(0);
  if (!err.ok()) return err;
  s.skipSpace();
  if (!s.atEnd()) return s.unexpected("end of document");
  if (top != Kind::Object && top != Kind::Null) {
    return errorf("json: document is %s, not an object", kindName(top));
  }
  return typeErr;
}

}  // namespace

Error readTextMembers(std::string_view document, const std::vector<std::string_view>& keys,
                      std::vector<std::string>* values) {
  values->clear();
  std::vector<std::string> found(keys.size());
  // Whatever is not handed over is wiped, on every path.
  struct Wipe {
    std::vector<std::string>* Values;
    ~Wipe() {
      for (std::string& v : *Values) wipeString(&v);
    }
  } wipe{&found};
  Error err = readDocument(document, [&](Scanner* s, Error* typeErr) {
    return s->readMembers(keys, Kind::Text, typeErr, [&](size_t key) {
      // A value may be a secret (the key file's private key): its room is
      // made once, before it is read, so that no growing copy of it is left
      // in freed memory, and an earlier value is wiped first.
      std::string& slot = found[key];
      wipeString(&slot);
      slot.reserve(s->decodedBound());
      return s->readText(&slot);
    });
  });
  if (!err.ok()) return err;
  values->swap(found);  // the buffers change hands, no text is copied
  return {};
}

Error readTextListMembers(std::string_view document, const std::vector<std::string_view>& keys,
                          std::vector<std::vector<std::string>>* lists) {
  lists->clear();
  std::vector<std::vector<std::string>> found(keys.size());
  Error err = readDocument(document, [&](Scanner* s, Error* typeErr) {
    return s->readMembers(keys, Kind::Array, typeErr, [&](size_t key) {
      return s->readTextList(keys[key], &found[key], typeErr);
    });
  });
  if (!err.ok()) return err;
  lists->swap(found);
  return {};
}

}  // namespace tavrin
