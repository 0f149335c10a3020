/*
 * Builds a positioned tree from RapidJSON's parse events and turns the first syntax error into a
 * message with line and column. The reader and TreeBuilder share one stream, so the builder can
 * ask for the current offset during each event. Open containers sit on a stack, and each new value
 * goes into the top one or becomes the root. An error raised by the builder takes precedence over
 * RapidJSON's code, and the partial tree is returned either way.
 */
#include "graph/json_tree.hpp"

#include <fmt/format.h>
#include <rapidjson/encodings.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "graph/json_syntax_errors.hpp"

namespace varek_core {

TextPositions::TextPositions(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\n') breaks_.push_back(i);
}

std::string TextPositions::at(std::string_view msg, size_t offset) const {
  auto it = std::lower_bound(breaks_.begin(), breaks_.end(), offset);
  size_t line = 1 + static_cast<size_t>(it - breaks_.begin());
  size_t col = it == breaks_.begin() ? offset : offset - (*(it - 1) + 1);
  return fmt::format("{} at line {} column {}", msg, line, col);
}

namespace {

constexpr size_t kMaxDepth = 128;

// RapidJSON reader handler that builds the tree. Numbers arrive as text
// (kParseNumbersAsStringsFlag) so that integers and floats are told apart the
// way a typed reader does.
class TreeBuilder {
 public:
  TreeBuilder(std::string_view text, rapidjson::MemoryStream& is) : text_(text), is_(is) {}

  std::optional<JVal> root;
  // Set just before a handler returns false, because RapidJSON then reports only that parsing was
  // terminated.
  std::optional<std::pair<std::string, size_t>> own_error;  // message, position offset

  bool Null() { return scalar(JVal::Kind::Null); }
  bool Bool(bool b) {
    JVal* v = scalar_val(JVal::Kind::Bool);
    v->b = b;
    return true;
  }
  // The handler interface requires these five, but with numbers delivered as strings the reader
  // calls RawNumber instead.
  bool Int(int) { return true; }
  bool Uint(unsigned) { return true; }
  bool Int64(int64_t) { return true; }
  bool Uint64(uint64_t) { return true; }
  bool Double(double) { return true; }
  bool RawNumber(const char* str, rapidjson::SizeType len, bool) {
    std::string_view n(str, len);
    JVal* v = scalar_val(JVal::Kind::UInt);
    if (n.find_first_of(".eE") == std::string_view::npos) {
      if (n.front() != '-') {
        // An integer that does not fit falls through to Float: 18446744073709551616 is one past
        // the uint64_t range.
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
    // strtod needs a terminated string, which a view does not promise, hence the copy. Overflow
    // gives infinity and is refused below; by then the value is already in the tree.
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
  // Each key is appended without a lookup, so duplicates stay in the tree. The member has no value
  // until place fills it.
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
  // Stores the value and returns its address. Addresses on stack_ stay valid because an open
  // container is the last element of its parent, which gets no further element, and so cannot
  // reallocate, until the child is closed.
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
  // RapidJSON reports a scalar after consuming it, so its start is found by skipping separators
  // from the previous token's end. In "[1, 22]" the 1 ends at 2, so 22 begins at 4 and ends at 6.
  JVal* scalar_val(JVal::Kind k) {
    size_t begin = last_end_;
    while (begin < text_.size() && (is_json_space(text_[begin]) || text_[begin] == ',' || text_[begin] == ':'))
      ++begin;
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
      // Raised when 127 containers are already open; the refused one is not placed in the tree.
      own_error = {"recursion limit exceeded", is_.Tell() + 1};
      return false;
    }
    JVal v;
    v.kind = k;
    v.complete = false;
    v.begin = is_.Tell();
    // Must move past the bracket, or the search for the first child's start would stop on the
    // bracket itself.
    last_end_ = is_.Tell() + 1;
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
  std::vector<JVal*> stack_;
  size_t last_end_ = 0;
};

// Output stream for RapidJSON's encoding validator, which copies what it checks.
struct DiscardOutput {
  void Put(char) {}
};

}  // namespace

JsonTree read_json_tree(std::string_view text, const TextPositions& positions) {
  rapidjson::MemoryStream is(text.data(), text.size());
  TreeBuilder builder(text, is);
  rapidjson::Reader reader;
  // The iterative flag keeps nesting off the call stack, and stopping when done leaves text after
  // the first value unread.
  constexpr unsigned kFlags =
      rapidjson::kParseIterativeFlag | rapidjson::kParseStopWhenDoneFlag | rapidjson::kParseNumbersAsStringsFlag;
  rapidjson::ParseResult pr = reader.Parse<kFlags>(is, builder);

  JsonTree tree;
  if (pr.IsError()) {
    if (builder.own_error) {
      tree.syntax_error = positions.at(builder.own_error->first, builder.own_error->second);
    } else {
      JsonSyntaxError e = describe_syntax_error(pr.Code(), pr.Offset(), text);
      tree.syntax_error = positions.at(e.message, e.position);
    }
  }
  tree.root = std::move(builder.root);
  return tree;
}

bool is_valid_utf8(std::string_view text) {
  rapidjson::MemoryStream is(text.data(), text.size());
  DiscardOutput sink;
  // Each call consumes one code point. The loop is bounded by length, so an embedded NUL is
  // accepted, while a sequence cut off at the end fails because the stream then yields NUL.
  while (is.Tell() < text.size())
    if (!rapidjson::UTF8<>::Validate(is, sink)) return false;
  return true;
}

}  // namespace varek_core
