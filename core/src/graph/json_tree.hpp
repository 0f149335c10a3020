#pragma once
// The positioned tree of a JSON document, as read by the graph file reader.
//
// Every value remembers where it starts and ends in the text, so the typed
// reading that walks the tree afterwards can report its errors at the
// position a streaming reader would. When the text has a syntax error the
// tree holds everything read before it: containers that were never closed
// are marked incomplete, and the syntax error is reported by whoever reaches
// one of them first.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varek_core {

struct JMember;

struct JVal {
  enum class Kind : uint8_t { Null, Bool, UInt, Int, Float, Str, Arr, Obj } kind = Kind::Null;
  bool complete = true;  // false: a container whose closing bracket was never read
  size_t begin = 0;      // offset of the first character
  size_t end = 0;        // offset just after the last character (complete values)
  bool b = false;
  uint64_t u = 0;  // UInt: integers from 0 to 2^64-1
  int64_t i = 0;   // Int: negative integers from -2^63
  double f = 0;    // Float: numbers with a fraction or an exponent, -0, integers beyond 64 bits
  std::string s;
  std::vector<JVal> items;       // Arr
  std::vector<JMember> members;  // Obj, in document order
};

struct JMember {
  std::string key;
  size_t key_end = 0;    // offset just after the key's closing quote
  bool has_val = false;  // false: the text ended (or broke) before the value
  JVal val;
};

inline bool is_json_space(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// The first offset at or after i that is not JSON white space.
inline size_t skip_json_space(std::string_view text, size_t i) {
  while (i < text.size() && is_json_space(text[i])) ++i;
  return i;
}

// Line (from 1) and column (bytes since the last line break) of the text
// consumed up to an offset, appended to a message.
class TextPositions {
 public:
  explicit TextPositions(std::string_view text);
  // "{msg} at line L column C".
  std::string at(std::string_view msg, size_t offset) const;

 private:
  std::vector<size_t> breaks_;  // offsets of the line breaks
};

struct JsonTree {
  std::optional<JVal> root;                 // absent when the text holds no value at all
  std::optional<std::string> syntax_error;  // positioned message of the first syntax error
};

// Reads the first JSON value of `text` into a tree; what follows the value is
// left to the caller. The text must be valid UTF-8. Containers nest at most
// 127 deep.
JsonTree read_json_tree(std::string_view text, const TextPositions& positions);

// Whether the whole text is well-formed UTF-8 (no overlong forms, surrogates
// or code points beyond U+10FFFF).
bool is_valid_utf8(std::string_view text);

}  // namespace varek_core
