/*
 * Picks a message and a report position for a RapidJSON error from its code and the text near its
 * offset. The end of the text is told apart first, since most codes then become an "EOF while
 * parsing" message. Otherwise the character at the offset and the last non-space one before it
 * decide. No state is kept; read_json_tree hands the result to TextPositions::at for line and
 * column.
 */
#include "graph/json_syntax_errors.hpp"

#include <algorithm>
#include <cctype>

#include "graph/json_tree.hpp"

namespace varek_core {

JsonSyntaxError describe_syntax_error(rapidjson::ParseErrorCode code, size_t off, std::string_view t) {
  const bool eof = off >= t.size();
  // Positions count consumed characters, the faulty one included: "[1,]" with off 3 has prev ','
  // and gives "trailing comma" at 4.
  const size_t at = eof ? t.size() : off + 1;
  char c = eof ? '\0' : t[off];
  size_t p = off;
  while (p > 0 && is_json_space(t[p - 1])) --p;
  char prev = p > 0 ? t[p - 1] : '\0';
  const char* ctrl = "control character (\\u0000-\\u001F) found while parsing a string";
  using namespace rapidjson;
  switch (code) {
    case kParseErrorDocumentEmpty:
      return {eof ? "EOF while parsing a value" : "expected value", at};
    case kParseErrorValueInvalid: {
      if (eof) return {prev == '[' ? "EOF while parsing a list" : "EOF while parsing a value", at};
      if ((c == ']' || c == '}') && prev == ',') return {"trailing comma", at};
      if (off > 0 && t[off - 1] == '-') return {"invalid number", at};
      // A broken literal is reported at the letter that failed, so step back to its start: "trux"
      // with off 3 gives s = 0 and 't', hence "expected ident".
      size_t s = off;
      while (s > 0 && std::isalpha(static_cast<unsigned char>(t[s - 1]))) --s;
      if (s < off && (t[s] == 't' || t[s] == 'f' || t[s] == 'n')) return {"expected ident", at};
      return {"expected value", at};
    }
    case kParseErrorObjectMissName:
      if (eof) return {"EOF while parsing an object", at};
      return {c == '}' && prev == ',' ? "trailing comma" : "key must be a string", at};
    case kParseErrorObjectMissColon:
      return {eof ? "EOF while parsing an object" : "expected `:`", at};
    case kParseErrorObjectMissCommaOrCurlyBracket:
      return {eof ? "EOF while parsing an object" : "expected `,` or `}`", at};
    case kParseErrorArrayMissCommaOrSquareBracket:
      return {eof ? "EOF while parsing a list" : "expected `,` or `]`", at};
    case kParseErrorStringUnicodeEscapeInvalidHex:
      // RapidJSON gives the offset of the backslash, so the position also takes in the character
      // after it, capped at the text's end.
      return {"invalid escape", std::min(off + 2, t.size())};
    case kParseErrorStringUnicodeSurrogateInvalid:
      return {"lone leading surrogate in hex escape", std::min(off + 2, t.size())};
    case kParseErrorStringEscapeInvalid:
      // Without the cast, bytes from 0x80 up would be negative where char is signed and pass as
      // control characters.
      if (static_cast<unsigned char>(c) < 0x20 && !eof && c != '\\') return {ctrl, at};
      return {"invalid escape", std::min(off + 2, t.size())};
    case kParseErrorStringMissQuotationMark:
      return {eof ? "EOF while parsing a string" : ctrl, at};
    case kParseErrorStringInvalidEncoding:
      return {"invalid unicode code point", at};
    case kParseErrorNumberTooBig:
      return {"number out of range", at};
    case kParseErrorNumberMissFraction:
    case kParseErrorNumberMissExponent:
      return {eof ? "EOF while parsing a value" : "invalid number", at};
    case kParseErrorDocumentRootNotSingular:
      return {"trailing characters", at};
    default:
      return {eof ? "EOF while parsing a value" : "expected value", at};
  }
}

}  // namespace varek_core
