/*
 * Turns the text of a graph file into typed records in two passes. rapidjson first sends events to
 * TreeBuilder, which builds a tree of values that remember their byte offsets; Reader then walks
 * the tree and fills a GraphFile, stopping at the first mismatch. The tree survives a syntax
 * error, so a type error found ahead of the broken spot is reported instead of it. Positions turns
 * offsets into line and column for both kinds of error. parse_graph_file runs these steps in
 * order, while Factor::resolve is used separately, once object values are known.
 */
#include "graph/json_structs.hpp"

#include <fmt/format.h>
#include <rapidjson/error/error.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>

namespace varek_core {

using varek_types::CmTypes;
using varek_types::Err;
using varek_types::Result;
using varek_types::Tag;

// The sign is tested before each cast, because casting -1 to uint64_t would give 2^64 - 1 and pass
// as a huge count. Tags not listed, Isize and non-integers among them, end in the default and give
// nullopt.
std::optional<uint64_t> non_negative_integer(const CmTypes& v) {
  switch (v.tag()) {
    case Tag::I8: case Tag::I16: case Tag::I32: case Tag::I64:
      if (v.as_i64() < 0) return std::nullopt;
      return static_cast<uint64_t>(v.as_i64());
    case Tag::I128:
      if (v.as_i128() < 0) return std::nullopt;
      return static_cast<uint64_t>(v.as_i128());
    case Tag::U8: case Tag::U16: case Tag::U32: case Tag::U64: case Tag::Usize:
      return v.as_u64();
    case Tag::U128:
      return static_cast<uint64_t>(v.as_u128());
    default:
      return std::nullopt;
  }
}

// A literal number returns at once without any lookup. "$workers" is compared before the names are
// searched, so an object registered under that name is never consulted. Indexes held in names must
// lie within objects, since the subscript is unchecked. Values after the first are ignored: an
// object holding 4, 9 resolves to 4.
Result<uint64_t> Factor::resolve(const ObjectList& objects, const ObjectNames& names, uint64_t workers) const {
  if (const uint64_t* n = std::get_if<uint64_t>(&value)) return *n;
  const std::string& name = std::get<std::string>(value);
  if (name == "$workers") return workers;
  auto it = names.find(name);
  if (it == names.end()) return Err{fmt::format("Variable '{}' not found or does not contain a number", name)};
  const auto& values = objects[it->second];
  if (values.empty()) return Err{fmt::format("Object '{}' holds no values", name)};
  if (auto n = non_negative_integer(values.front())) return *n;
  return Err{fmt::format("Variable '{}' found but does not contain a valid number", name)};
}

namespace {

// ---------------------------------------------------------------------------
// Positioned tree of the document.
//
// The typed reading below walks this tree in document order, so the first
// error it meets is the one a streaming reader would report. When the text
// has a syntax error the tree holds everything read before it; containers
// that were never closed are marked incomplete, and reaching one reports the
// syntax error.

struct JVal;
// JVal holds a vector of JMember and JMember holds a JVal by value, so one of them has to be
// declared ahead of its definition.
struct JMember;

// One value of the document. kind selects which payload field is meaningful; the others keep their
// defaults. Scalars are stored once they are read in full, so complete is false just for arrays
// and objects whose closing bracket has not been reached, and end is then still 0.
struct JVal {
  enum class Kind : uint8_t { Null, Bool, UInt, Int, Float, Str, Arr, Obj } kind = Kind::Null;
  bool complete = true;
  size_t begin = 0;  // offset of the first character
  size_t end = 0;    // offset just after the last character (complete values)
  bool b = false;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;
  std::string s;
  std::vector<JVal> items;
  std::vector<JMember> members;
};

// A key with its value. The entry is created when the key is read, so has_val stays false if the
// text breaks off or goes wrong before the value.
struct JMember {
  std::string key;
  size_t key_end = 0;
  bool has_val = false;
  JVal val;
};

bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

size_t skip_ws(std::string_view t, size_t i) {
  while (i < t.size() && is_ws(t[i])) ++i;
  return i;
}

// Line (from 1) and column (bytes since the last line break) of the text
// consumed up to offset i.
struct Positions {
  explicit Positions(std::string_view t) {
    for (size_t i = 0; i < t.size(); ++i)
      if (t[i] == '\n') breaks.push_back(i);
  }
  std::string at(std::string_view msg, size_t i) const {
    auto it = std::lower_bound(breaks.begin(), breaks.end(), i);
    size_t line = 1 + static_cast<size_t>(it - breaks.begin());
    size_t col = it == breaks.begin() ? i : i - (*(it - 1) + 1);
    return fmt::format("{} at line {} column {}", msg, line, col);
  }
  std::vector<size_t> breaks;
};

// The check in open refuses the 128th nested container, so 127 levels are accepted. Parsing is
// iterative, but destroying nested JVal values recurses, and this limit bounds that depth.
constexpr size_t kMaxDepth = 128;

std::string escape_debug(const std::string& s) {
  std::string d = CmTypes::String(s).debug_text();  // String("...")
  // Drops the 7 characters of String( and the final parenthesis but keeps the quotes: String("ab")
  // has 12 characters, and the 4 from index 7 are "ab" with its quotes.
  return d.substr(7, d.size() - 8);
}

// Writes the shortest digits that read back as the same double, without an exponent, and adds ".0"
// to whole numbers so that they still look like floats in a message: 5 becomes 5.0. The longest
// finite double needs fewer than 330 characters in this form, so the buffer suffices.
std::string float_text(double v) {
  if (!std::isfinite(v)) return fmt::format("{}", v);
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string s(buf, ec == std::errc() ? end : buf);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

// Handler for rapidjson's event interface. Returning false from a method stops the parse. Offsets
// come from the stream's current position, so the stream passed in must be the one being parsed.
class TreeBuilder {
 public:
  TreeBuilder(std::string_view text, rapidjson::MemoryStream& is) : text_(text), is_(is) {}

  std::optional<JVal> root;
  // Set when a handler method itself stops the parse. rapidjson then reports just a termination
  // code, so parse_graph_file looks here first for the real message.
  std::optional<std::pair<std::string, size_t>> own_error;  // message, position offset

  bool Null() { return scalar(JVal::Kind::Null); }
  bool Bool(bool b) {
    JVal* v = scalar_val(JVal::Kind::Bool);
    v->b = b;
    return true;
  }
  // Numbers arrive through RawNumber because the parse uses kParseNumbersAsStringsFlag; these
  // overloads exist to satisfy the handler interface.
  bool Int(int) { return true; }
  bool Uint(unsigned) { return true; }
  bool Int64(int64_t) { return true; }
  bool Uint64(uint64_t) { return true; }
  bool Double(double) { return true; }
  // Picks the kind from the spelling. 7 is UInt, -7 is Int, and 7.0 or 7e0 is Float. An integer
  // that does not fit 64 bits falls through to Float as well: 18446744073709551616 is one past the
  // UInt range. As a result, Int always holds a negative number.
  bool RawNumber(const char* str, rapidjson::SizeType len, bool) {
    std::string_view n(str, len);
    JVal* v = scalar_val(JVal::Kind::UInt);
    if (n.find_first_of(".eE") == std::string_view::npos) {
      if (n.front() != '-') {
        auto [p, ec] = std::from_chars(n.data(), n.data() + n.size(), v->u);
        if (ec == std::errc()) return true;
      } else {
        // -0 is not an integer to a typed reader; it stays a float.
        auto [p, ec] = std::from_chars(n.data(), n.data() + n.size(), v->i);
        if (ec == std::errc() && v->i != 0) {
          v->kind = JVal::Kind::Int;
          return true;
        }
      }
    }
    v->kind = JVal::Kind::Float;
    // strtod needs a terminated string, which a string_view does not promise, hence the copy.
    v->f = std::strtod(std::string(n).c_str(), nullptr);
    if (!std::isfinite(v->f)) {
      own_error = {"number out of range", is_.Tell()};
      return false;
    }
    return true;
  }
  bool String(const char* str, rapidjson::SizeType len, bool) {
    JVal* v = scalar_val(JVal::Kind::Str);
    v->s.assign(str, len);
    return true;
  }
  bool StartObject() { return open(JVal::Kind::Obj); }
  bool StartArray() { return open(JVal::Kind::Arr); }
  bool Key(const char* str, rapidjson::SizeType len, bool) {
    JMember m;
    m.key.assign(str, len);
    m.key_end = is_.Tell();
    stack_.back()->members.push_back(std::move(m));
    last_end_ = is_.Tell();
    return true;
  }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool EndArray(rapidjson::SizeType) { return close(); }

 private:
  // Stores a finished or just opened value where it belongs: as the root, as the next array item,
  // or as the value of the last key. The returned pointer stays good until the parent's vector
  // grows, which cannot happen while the value is open, because additions go to the innermost open
  // container.
  JVal* place(JVal v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &*root;
    }
    JVal* top = stack_.back();
    if (top->kind == JVal::Kind::Arr) {
      top->items.push_back(std::move(v));
      return &top->items.back();
    }
    JMember& m = top->members.back();
    m.val = std::move(v);
    m.has_val = true;
    return &m.val;
  }
  // The event carries no start offset, so it is recovered by skipping separators from the end of
  // the previous token. In {"a": 12} the key ends at offset 4, the colon and space are skipped,
  // and the number gets begin 6 and end 8.
  JVal* scalar_val(JVal::Kind k) {
    size_t begin = last_end_;
    while (begin < text_.size() && (is_ws(text_[begin]) || text_[begin] == ',' || text_[begin] == ':')) ++begin;
    JVal v;
    v.kind = k;
    v.begin = begin;
    v.end = is_.Tell();
    last_end_ = v.end;
    return place(std::move(v));
  }
  bool scalar(JVal::Kind k) {
    scalar_val(k);
    return true;
  }
  bool open(JVal::Kind k) {
    // The reader calls StartObject/StartArray and EndObject/EndArray before
    // taking the bracket, so the stream still points at it.
    if (stack_.size() + 1 >= kMaxDepth) {
      own_error = {"recursion limit exceeded", is_.Tell() + 1};
      return false;
    }
    JVal v;
    v.kind = k;
    v.complete = false;
    v.begin = is_.Tell();
    last_end_ = is_.Tell() + 1;
    // The pointer must be to the stored value, not the local v, because later events add children
    // to it and close marks it complete.
    stack_.push_back(place(std::move(v)));
    return true;
  }
  bool close() {
    JVal* v = stack_.back();
    v->complete = true;
    v->end = is_.Tell() + 1;
    last_end_ = v->end;
    stack_.pop_back();
    return true;
  }

  std::string_view text_;
  rapidjson::MemoryStream& is_;
  // Open containers, outermost first. Each points into its parent's storage, or into root, so the
  // builder must not be moved or copied during a parse.
  std::vector<JVal*> stack_;
  // Offset just after the last token seen. Every event that consumes a token has to update it, or
  // the next scalar would get a wrong begin.
  size_t last_end_ = 0;
};

// Message and position offset for a syntax error found by the reader.
std::pair<std::string, size_t> syntax_message(rapidjson::ParseErrorCode code, size_t off, std::string_view t) {
  const bool eof = off >= t.size();
  // The offending character counts as consumed, so the position is one past it; at the end of the
  // text there is none to count.
  const size_t at = eof ? t.size() : off + 1;
  char c = eof ? '\0' : t[off];
  // Steps back over white space to find the last meaningful character before the error. For "[1,
  // ]" the error is at offset 4 and prev is the comma, which gives "trailing comma" at column 5.
  size_t p = off;
  while (p > 0 && is_ws(t[p - 1])) --p;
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
      // Finds the start of a run of letters to recognise a misspelt literal. In "trux" the reader
      // stops at offset 3, the run starts at the t, and the message is "expected ident" rather
      // than "expected value".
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
      // For a bad escape the reader gives the offset of the backslash, so adding 2 includes the
      // character after it, capped at the end of the text.
      return {"invalid escape", std::min(off + 2, t.size())};
    case kParseErrorStringUnicodeSurrogateInvalid:
      return {"lone leading surrogate in hex escape", std::min(off + 2, t.size())};
    case kParseErrorStringEscapeInvalid:
      // This code can also stand for a raw control character inside a string; the byte at the
      // offset tells the two cases apart.
      if (static_cast<unsigned char>(c) < 0x20 && !eof && c != '\\') return {ctrl, at};
      return {"invalid escape", std::min(off + 2, t.size())};
    case kParseErrorStringMissQuotationMark:
      // The reader takes a NUL byte for the end of input, so this error before the real end means
      // a raw NUL inside the string.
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

// Decodes each sequence and rejects stray or missing continuation bytes, overlong forms,
// surrogates and values above 0x10FFFF. The bytes E2 82 AC decode to 0x20AC and pass; C0 80
// decodes to 0, below the two-byte minimum of 0x80, and fails.
bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t n;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) { n = 1; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { n = 2; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { n = 3; cp = c & 0x07; }
    else return false;
    // The last continuation byte would be at i + n, so a sequence cut off by the end of the text
    // is refused before any read past it.
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Typed reading.

class Reader {
 public:
  Reader(std::string_view text, const Positions& pos, std::optional<std::string> syntax)
      : text_(text), pos_(pos), syntax_(std::move(syntax)) {}

  std::string error;

  // Returns false so that callers can write "return fail(...)". Callers stop at the first false,
  // which keeps the earliest error from being overwritten.
  bool fail(std::string_view msg, size_t at) {
    error = pos_.at(msg, at);
    return false;
  }
  // Reports the parser's error when the walk reaches a place where the tree breaks off.
  bool syntax() {
    error = syntax_ ? *syntax_ : std::string("EOF while parsing a value");
    return false;
  }
  static std::string unexpected(const JVal& v) {
    switch (v.kind) {
      case JVal::Kind::Null: return "null";
      case JVal::Kind::Bool: return fmt::format("boolean `{}`", v.b);
      case JVal::Kind::UInt: return fmt::format("integer `{}`", v.u);
      case JVal::Kind::Int: return fmt::format("integer `{}`", v.i);
      case JVal::Kind::Float: return fmt::format("floating point `{}`", float_text(v.f));
      case JVal::Kind::Str: return "string " + escape_debug(v.s);
      case JVal::Kind::Arr: return "sequence";
      case JVal::Kind::Obj: return "map";
    }
    return "value";
  }
  // A scalar is consumed before its type is checked; a container is not.
  bool invalid_type(const JVal& v, std::string_view expected) {
    bool container = v.kind == JVal::Kind::Arr || v.kind == JVal::Kind::Obj;
    return fail(fmt::format("invalid type: {}, expected {}", unexpected(v), expected), container ? v.begin : v.end);
  }
  // Errors raised after a whole value was read point past the white space that follows it.
  size_t after(const JVal& v) const { return skip_ws(text_, v.end); }

  // No check of complete is needed for a string or an integer. An unclosed array or object found
  // here is already a type error, reported at its opening bracket.
  bool read(const JVal& v, std::string& out) {
    if (v.kind != JVal::Kind::Str) return invalid_type(v, "a string");
    out = v.s;
    return true;
  }
  bool read(const JVal& v, uint64_t& out) {
    if (v.kind == JVal::Kind::UInt) {
      out = v.u;
      return true;
    }
    // A negative number has the right type but a bad value, so it gets its own message. Floats,
    // including integers too large for 64 bits, are type errors.
    if (v.kind == JVal::Kind::Int) return fail(fmt::format("invalid value: integer `{}`, expected usize", v.i), v.end);
    return invalid_type(v, "usize");
  }
  bool read(const JVal& v, Factor& out) {
    // A Factor is matched after its whole value has been read, so a broken container reports the
    // syntax error rather than a mismatch. A negative or fractional number matches neither form.
    if (!v.complete) return syntax();
    if (v.kind == JVal::Kind::UInt) {
      out = Factor::number(v.u);
      return true;
    }
    if (v.kind == JVal::Kind::Str) {
      out = Factor::variable(v.s);
      return true;
    }
    return fail("data did not match any variant of untagged enum Factor", after(v));
  }
  template <class T>
  bool read(const JVal& v, std::optional<T>& out) {
    // An explicit null leaves the field empty, the same result as leaving the member out of an
    // object.
    if (v.kind == JVal::Kind::Null) {
      out.reset();
      return true;
    }
    T t{};
    if (!read(v, t)) return false;
    out = std::move(t);
    return true;
  }
  template <class T>
  bool read(const JVal& v, std::vector<T>& out) {
    if (v.kind != JVal::Kind::Arr) return invalid_type(v, "a sequence");
    out.clear();
    for (const JVal& item : v.items) {
      T t{};
      if (!read(item, t)) return false;
      out.push_back(std::move(t));
    }
    // Checked after the items, so a bad item ahead of the break is reported first.
    if (!v.complete) return syntax();
    return true;
  }

  bool read(const JVal& v, ConditionJson& o);
  bool read(const JVal& v, PredJson& o);
  bool read(const JVal& v, ArgJson& o);
  bool read(const JVal& v, LoopJson& o);
  bool read(const JVal& v, NodeConditionJson& o);
  bool read(const JVal& v, NodeJson& o);
  bool read(const JVal& v, ArgInit& o);
  bool read(const JVal& v, InitJson& o);
  bool read(const JVal& v, IndexFunctionJson& o);
  bool read(const JVal& v, NetworkConfigJson& o);
  bool read(const JVal& v, GraphFile& o);

  // In an object, Optional and Defaulted members may both be missing. In an array just Defaulted
  // ones may, and an Optional one must be written as null.
  enum class Presence : uint8_t { Required, Optional, Defaulted };
  struct Field {
    std::string_view name;
    Presence presence;
    // Captures the Reader and a reference to the destination, so a Field must not outlive either.
    // Here the fields live just for one call of record.
    std::function<bool(const JVal&)> read;
    std::string_view alias = {};
  };
  template <class T>
  Field req(std::string_view name, T& dst, std::string_view alias = {}) {
    return Field{name, Presence::Required, [this, &dst](const JVal& v) { return read(v, dst); }, alias};
  }
  template <class T>
  Field opt(std::string_view name, std::optional<T>& dst) {
    return Field{name, Presence::Optional, [this, &dst](const JVal& v) { return read(v, dst); }};
  }
  template <class T>
  Field def(std::string_view name, T& dst) {
    return Field{name, Presence::Defaulted, [this, &dst](const JVal& v) { return read(v, dst); }};
  }

  // A record: a JSON object, or an array of the members' values in declaration order.
  bool record(const JVal& v, std::string_view type, std::initializer_list<Field> fields_il) {
    std::vector<Field> fields(fields_il);
    if (v.kind == JVal::Kind::Obj) {
      std::vector<bool> seen(fields.size(), false);
      for (const JMember& m : v.members) {
        size_t idx = fields.size();
        for (size_t k = 0; k < fields.size(); ++k) {
          if (m.key == fields[k].name || (!fields[k].alias.empty() && m.key == fields[k].alias)) {
            idx = k;
            break;
          }
        }
        if (idx == fields.size()) {  // ignored member
          // Unknown names are accepted, but if the text breaks inside the ignored value, the walk
          // cannot go past it.
          if (!m.has_val || !m.val.complete) return syntax();
          continue;
        }
        // A field's name and its alias share one slot, so giving both is a duplicate, reported
        // under the main name.
        if (seen[idx]) return fail(fmt::format("duplicate field `{}`", fields[idx].name), skip_ws(text_, m.key_end));
        seen[idx] = true;
        if (!m.has_val) return syntax();
        if (!fields[idx].read(m.val)) return false;
      }
      // Must come before the search for missing fields; otherwise a cut-off object would be blamed
      // for members that were never reached.
      if (!v.complete) return syntax();
      for (size_t k = 0; k < fields.size(); ++k) {
        if (!seen[k] && fields[k].presence == Presence::Required)
          return fail(fmt::format("missing field `{}`", fields[k].name), v.end);
      }
      return true;
    }
    if (v.kind == JVal::Kind::Arr) {
      size_t i = 0;
      for (size_t k = 0; k < fields.size(); ++k) {
        if (i < v.items.size()) {
          if (!fields[k].read(v.items[i])) return false;
          ++i;
          continue;
        }
        if (!v.complete) return syntax();
        if (fields[k].presence == Presence::Defaulted) continue;
        // k is the number of values found plus any defaulted fields skipped. The array ["a", "0"]
        // read as PredJson stops at group_by with "invalid length 2, expected struct PredJson with
        // 3 elements".
        return fail(fmt::format("invalid length {}, expected struct {} with {} elements", k, type, fields.size()),
                    v.end);
      }
      if (i < v.items.size()) return fail("trailing characters", v.items[i].begin + 1);
      if (!v.complete) return syntax();
      return true;
    }
    return invalid_type(v, fmt::format("struct {}", type));
  }

 private:
  std::string_view text_;
  const Positions& pos_;
  std::optional<std::string> syntax_;
};

// In this and the following overloads the order of the list is part of the file format, because
// the array form assigns values by position. Moving an entry changes the meaning of such arrays.
bool Reader::read(const JVal& v, ConditionJson& o) {
  return record(v, "ConditionJson",
                {req("operation", o.operation), req("value", o.value), req("value_type", o.value_type)});
}
bool Reader::read(const JVal& v, PredJson& o) {
  return record(v, "PredJson", {req("name", o.name), req("indexes", o.indexes), opt("group_by", o.group_by)});
}
bool Reader::read(const JVal& v, ArgJson& o) {
  return record(v, "ArgJson",
                {req("type", o.type), opt("value", o.value), opt("condition", o.condition),
                 opt("predecessor", o.predecessor)});
}
bool Reader::read(const JVal& v, LoopJson& o) {
  return record(v, "LoopJson", {req("name", o.name), opt("factor", o.factor)});
}
bool Reader::read(const JVal& v, NodeConditionJson& o) {
  return record(v, "NodeConditionJson",
                {req("function", o.function), req("args", o.args), req("operation", o.operation),
                 req("value", o.value), req("value_type", o.value_type)});
}
bool Reader::read(const JVal& v, NodeJson& o) {
  return record(v, "NodeJson",
                {req("name", o.name), opt("factor", o.factor), req("function", o.function), opt("loop", o.loop),
                 opt("loop_args", o.loop_args), req("args", o.args), opt("group_size", o.group_size),
                 opt("condition", o.condition), opt("priority", o.priority), opt("use_workers", o.use_workers)});
}
bool Reader::read(const JVal& v, ArgInit& o) {
  return record(v, "ArgInit", {req("type", o.type), req("value", o.value)});
}
bool Reader::read(const JVal& v, InitJson& o) {
  return record(v, "InitJson",
                {req("name", o.name), opt("factor", o.factor), req("args", o.args), opt("function", o.function)});
}
bool Reader::read(const JVal& v, IndexFunctionJson& o) {
  return record(v, "IndexFunctionJson", {req("function", o.function), req("args", o.args)});
}
bool Reader::read(const JVal& v, NetworkConfigJson& o) {
  return record(v, "NetworkConfigJson",
                {req("socket_type", o.socket_type), req("num_sockets", o.num_sockets),
                 req("packet_length", o.packet_length), req("frame_packets", o.frame_packets, "stream_packets"),
                 def("buffer_depth", o.buffer_depth), req("address", o.address), req("start_port", o.start_port),
                 req("extract_packet_func", o.extract_packet_func), req("id_function", o.id_function),
                 req("index_function", o.index_function)});
}
bool Reader::read(const JVal& v, GraphFile& o) {
  return record(v, "GraphFile",
                {def("initializations", o.initializations), req("nodes", o.nodes), opt("post_nodes", o.post_nodes),
                 opt("network_config", o.network_config)});
}

}  // namespace

// Encoding is checked first because the parse flags do not ask rapidjson to validate it.
Result<GraphFile> parse_graph_file(std::string_view text) {
  if (!valid_utf8(text)) return Err{std::string("stream did not contain valid UTF-8")};
  Positions pos(text);

  rapidjson::MemoryStream is(text.data(), text.size());
  TreeBuilder builder(text, is);
  rapidjson::Reader reader;
  // Iterative parsing keeps deep nesting off the call stack. Stopping when the root is done leaves
  // text after it to the check at the end, so type errors come first. Numbers as strings let
  // RawNumber see the exact spelling.
  constexpr unsigned kFlags =
      rapidjson::kParseIterativeFlag | rapidjson::kParseStopWhenDoneFlag | rapidjson::kParseNumbersAsStringsFlag;
  rapidjson::ParseResult pr = reader.Parse<kFlags>(is, builder);

  std::optional<std::string> syntax;
  if (pr.IsError()) {
    if (builder.own_error) {
      syntax = pos.at(builder.own_error->first, builder.own_error->second);
    } else {
      auto [msg, at] = syntax_message(pr.Code(), pr.Offset(), text);
      syntax = pos.at(msg, at);
    }
  }
  if (!builder.root) return Err{syntax ? *syntax : pos.at("EOF while parsing a value", text.size())};

  Reader r(text, pos, syntax);
  GraphFile file;
  if (!r.read(*builder.root, file)) return Err{std::move(r.error)};
  // A syntax error fails the load even if the typed walk returned true.
  if (syntax) return Err{*syntax};

  // The root is complete at this point, so its end offset is valid. White space may follow it; the
  // first other character is an error.
  size_t rest = skip_ws(text, builder.root->end);
  if (rest < text.size()) return Err{pos.at("trailing characters", rest + 1)};
  return file;
}

}  // namespace varek_core
