// Typed reading of a graph file: the records of json_structs.hpp from the
// positioned tree of the text.
//
// The reading walks the tree in document order, so the first error it meets
// is the one a streaming reader would report; a syntax error in the text is
// reported when the walk reaches the incomplete part of the tree.
#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <functional>
#include <initializer_list>
#include <span>

#include "graph/json_structs.hpp"
#include "graph/json_tree.hpp"

namespace varek_core {

using varek_types::Err;
using varek_types::Result;

namespace {

// A string as the reader's messages quote it: "a\"b".
std::string escape_debug(const std::string& s) {
  std::string d = varek_types::CmTypes::String(s).debug_text();  // String("...")
  return d.substr(7, d.size() - 8);
}

// A float as the reader's messages show it: fixed notation, always with a point.
std::string float_text(double v) {
  if (!std::isfinite(v)) return fmt::format("{}", v);
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string s(buf, ec == std::errc() ? end : buf);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

class Reader {
 public:
  Reader(std::string_view text, const TextPositions& pos, std::optional<std::string> syntax)
      : text_(text), pos_(pos), syntax_(std::move(syntax)) {}

  std::string error;

  bool fail(std::string_view msg, size_t at) {
    error = pos_.at(msg, at);
    return false;
  }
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
  size_t after(const JVal& v) const { return skip_json_space(text_, v.end); }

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
    if (v.kind == JVal::Kind::Int) return fail(fmt::format("invalid value: integer `{}`, expected usize", v.i), v.end);
    return invalid_type(v, "usize");
  }
  bool read(const JVal& v, Factor& out) {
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
    // Read in place: a graph's node list is tens of thousands of records,
    // and growing it by moves would copy each several times.
    out.reserve(v.items.size());
    for (const JVal& item : v.items)
      if (!read(item, out.emplace_back())) return false;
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

  enum class Presence : uint8_t { Required, Optional, Defaulted };
  static constexpr size_t kMaxFields = 16;  // the largest record has 10
  struct Field {
    std::string_view name;
    Presence presence;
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
    // Read straight from the list, no copies: a large graph has a few
    // hundred thousand records, and two allocations each showed in its start-up.
    const std::span<const Field> fields(fields_il.begin(), fields_il.size());
    if (v.kind == JVal::Kind::Obj) {
      std::array<bool, kMaxFields> seen{};
      if (fields.size() > kMaxFields) return fail("internal error: record with too many fields", v.begin);
      for (const JMember& m : v.members) {
        size_t idx = fields.size();
        for (size_t k = 0; k < fields.size(); ++k) {
          if (m.key == fields[k].name || (!fields[k].alias.empty() && m.key == fields[k].alias)) {
            idx = k;
            break;
          }
        }
        if (idx == fields.size()) {  // ignored member
          if (!m.has_val || !m.val.complete) return syntax();
          continue;
        }
        if (seen[idx]) return fail(fmt::format("duplicate field `{}`", fields[idx].name), skip_json_space(text_, m.key_end));
        seen[idx] = true;
        if (!m.has_val) return syntax();
        if (!fields[idx].read(m.val)) return false;
      }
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
  const TextPositions& pos_;
  std::optional<std::string> syntax_;
};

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

Result<GraphFile> parse_graph_file(std::string_view text) {
  // Checked over the whole text before anything is read, so that invalid
  // UTF-8 anywhere (inside a string or not, before or after another fault)
  // gives this one message without a position. RapidJSON's
  // kParseValidateEncodingFlag would check string contents only, as they are
  // read, and report a positioned "invalid unicode code point" instead.
  if (!is_valid_utf8(text)) return Err{std::string("stream did not contain valid UTF-8")};
  TextPositions pos(text);

  JsonTree tree = read_json_tree(text, pos);
  const std::optional<std::string>& syntax = tree.syntax_error;
  if (!tree.root) return Err{syntax ? *syntax : pos.at("EOF while parsing a value", text.size())};

  Reader r(text, pos, syntax);
  GraphFile file;
  if (!r.read(*tree.root, file)) return Err{std::move(r.error)};
  if (syntax) return Err{*syntax};

  size_t rest = skip_json_space(text, tree.root->end);
  if (rest < text.size()) return Err{pos.at("trailing characters", rest + 1)};
  return file;
}

}  // namespace varek_core
