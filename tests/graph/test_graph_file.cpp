// Reading graph files into records: accepted shapes and the reader's errors.
#include <gtest/gtest.h>

#include <string>

#include "graph/json_structs.hpp"

namespace varek_core {
namespace {

// One text mixes the accepted shapes, and the assertions below take them one at a time: a member
// can be absent, null or given, a count can be a number or a name, and an unknown member such as
// "extra" is skipped together with its nested content. What is read stays raw: "high", "0-1" and
// "$workers" are kept as text and not interpreted at this stage.
TEST(GraphFileRead, ReadsEveryRecordWithDefaultsAliasesAndIgnoredMembers) {
  const char* text = R"({
    "initializations": [{"name": "n", "factor": 2, "args": [{"type": "u32", "value": "4"}], "function": null}],
    "nodes": [
      {"name": "a", "function": "noop", "args": [], "extra": {"deep": [1, {"x": null}]}, "factor": "$workers",
       "loop": {"name": "l"}, "group_size": null, "priority": "high", "use_workers": "0-1"},
      {"name": "b", "function": "noop",
       "args": [{"type": "$dep", "predecessor": {"name": "a", "indexes": "0-1", "group_by": 2},
                 "condition": {"operation": "Eq", "value": "1", "value_type": "i32"}}]}
    ],
    "network_config": {"socket_type": "udp", "num_sockets": 1, "packet_length": 64, "stream_packets": 8,
      "address": "127.0.0.1", "start_port": 9000, "extract_packet_func": "x", "id_function": "y",
      "index_function": {"function": "z", "args": []}}
  })";
  auto r = parse_graph_file(text);
  // Stops the test on a failed read, because the dereference below needs a result that holds a
  // value; the reader's message is printed with the failure.
  ASSERT_TRUE(r.ok()) << r.error();
  const GraphFile& f = *r;

  ASSERT_EQ(f.initializations.size(), 1u);
  // A JSON number becomes a numeric factor and a JSON string becomes a variable name, as with
  // "$workers" further down. The name is not resolved here, since the reader is given the text and
  // no objects to look it up in.
  EXPECT_EQ(f.initializations[0].factor, Factor::number(2));
  EXPECT_FALSE(f.initializations[0].function.has_value());  // null means absent
  // The declared type "u32" does not convert the value: it remains the text "4", and an unquoted
  // number is refused, as the number_for_arg_value case shows.
  EXPECT_EQ(f.initializations[0].args[0].value, "4");

  ASSERT_EQ(f.nodes.size(), 2u);
  const NodeJson& a = f.nodes[0];
  EXPECT_EQ(a.factor, Factor::variable("$workers"));
  ASSERT_TRUE(a.loop.has_value());
  EXPECT_EQ(a.loop->name, "l");
  // The loop is present but its factor was left out, and the reader leaves that gap visible
  // instead of filling in a count.
  EXPECT_FALSE(a.loop->factor.has_value());
  // group_size is written as null and loop_args is not written at all; both must give the same
  // empty optional.
  EXPECT_FALSE(a.group_size.has_value());
  EXPECT_FALSE(a.loop_args.has_value());
  EXPECT_EQ(a.priority, "high");
  EXPECT_EQ(a.use_workers, "0-1");

  const NodeJson& b = f.nodes[1];
  EXPECT_FALSE(b.factor.has_value());
  ASSERT_EQ(b.args.size(), 1u);
  // An argument fed by a predecessor carries no value of its own, so value has to be optional in
  // the record.
  EXPECT_FALSE(b.args[0].value.has_value());
  ASSERT_TRUE(b.args[0].predecessor.has_value());
  EXPECT_EQ(b.args[0].predecessor->indexes, "0-1");
  EXPECT_EQ(b.args[0].predecessor->group_by, Factor::number(2));
  ASSERT_TRUE(b.args[0].condition.has_value());
  EXPECT_EQ(b.args[0].condition->value_type, "i32");

  // A list that is left out stays distinguishable from an empty one. Leaving out nodes, by
  // contrast, is an error, as the "{}" case below shows.
  EXPECT_FALSE(f.post_nodes.has_value());
  ASSERT_TRUE(f.network_config.has_value());
  EXPECT_EQ(f.network_config->frame_packets, Factor::number(8));  // spelled stream_packets
  // buffer_depth is missing from the text and comes out as 128, so it has a real default where the
  // members above stay empty. Null does not select that default: the null_buffer_depth case
  // expects an error.
  EXPECT_EQ(f.network_config->buffer_depth, 128u);
  EXPECT_EQ(f.network_config->index_function.function, "z");
}

TEST(GraphFileRead, RecordMayBeWrittenAsArrayOfMemberValues) {
  // Without names, position decides which member a value belongs to, so nulls hold the places of
  // skipped optional members: "a" is first and "noop" third of ten. Reordering the record's
  // members would change what such a text means and break this test.
  auto r = parse_graph_file(R"({"nodes": [["a", null, "noop", null, null, [], null, null, null, null]]})");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->nodes[0].name, "a");
  EXPECT_EQ(r->nodes[0].function, "noop");
}

struct ErrorCase {
  // Becomes the suffix of the generated test name, so it must be unique in the list and use only
  // letters, digits and underscores.
  const char* name;
  std::string text;
  // Compared as a whole, so a change in wording or in the computed position fails the case.
  std::string message;
};

class GraphFileErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(GraphFileErrors, ReportsMessageWithPosition) {
  auto r = parse_graph_file(GetParam().text);
  // A text that is accepted must end the test here, before the result is asked for an error it
  // does not have.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), GetParam().message);
}

// Columns count the characters taken from the current line, starting at 1. In duplicate_after_key
// the second key ends at column 21, so the error comes before its value is read; in
// map_for_text_points_at_brace the brace is character 21 but not yet consumed, which gives 20. In
// recursion_limit the prefix has 22 characters and three open containers, so the 125th bracket
// sits at column 147 and opens level 128.
INSTANTIATE_TEST_SUITE_P(
    Cases, GraphFileErrors,
    ::testing::Values(
        // Members.
        ErrorCase{"missing_at_closing_brace", "{}", "missing field `nodes` at line 1 column 2"},
        ErrorCase{"missing_nested", "{\n  \"nodes\": [\n    {\"function\": \"noop\", \"args\": []}\n  ]\n}",
                  "missing field `name` at line 3 column 36"},
        ErrorCase{"duplicate_after_key", R"({"nodes": [], "nodes": []})",
                  "duplicate field `nodes` at line 1 column 21"},
        ErrorCase{"alias_and_name_duplicate", "{\"nodes\": [], \"network_config\": {\"frame_packets\": 1,\n  \"stream_packets\": 2}}",
                  "duplicate field `frame_packets` at line 2 column 18"},
        // Types.
        ErrorCase{"number_for_text", R"({"nodes": [{"name": 5}]})",
                  "invalid type: integer `5`, expected a string at line 1 column 21"},
        ErrorCase{"number_for_arg_value",
                  "{\"nodes\": [{\"name\": \"a\", \"function\": \"noop\", \"args\": [{\"type\": \"i32\",\n\"value\": 7}]}]}",
                  "invalid type: integer `7`, expected a string at line 2 column 10"},
        ErrorCase{"map_for_text_points_at_brace", R"({"nodes": [{"name": {"x": 1}}]})",
                  "invalid type: map, expected a string at line 1 column 20"},
        ErrorCase{"null_buffer_depth", "{\"nodes\": [], \"network_config\": {\n\"buffer_depth\": null}}",
                  "invalid type: null, expected usize at line 2 column 20"},
        ErrorCase{"negative_buffer_depth", "{\"nodes\": [], \"network_config\": {\n\"buffer_depth\": -1}}",
                  "invalid value: integer `-1`, expected usize at line 2 column 18"},
        ErrorCase{"null_initializations", R"({"initializations": null, "nodes": []})",
                  "invalid type: null, expected a sequence at line 1 column 24"},
        ErrorCase{"string_for_record", R"({"nodes": ["a\"b"]})",
                  "invalid type: string \"a\\\"b\", expected struct NodeJson at line 1 column 17"},
        ErrorCase{"root_not_record", "5", "invalid type: integer `5`, expected struct GraphFile at line 1 column 1"},
        ErrorCase{"short_array_record", "[]",
                  "invalid length 1, expected struct GraphFile with 4 elements at line 1 column 2"},
        // Factor.
        ErrorCase{"factor_fraction", R"({"nodes": [{"factor": 1.5}]})",
                  "data did not match any variant of untagged enum Factor at line 1 column 25"},
        ErrorCase{"factor_negative_then_space", R"({"nodes": [{"factor": -2 }]})",
                  "data did not match any variant of untagged enum Factor at line 1 column 25"},
        ErrorCase{"factor_bool", R"({"nodes": [{"factor": true}]})",
                  "data did not match any variant of untagged enum Factor at line 1 column 26"},
        ErrorCase{"factor_array", R"({"nodes": [{"factor": [4]}]})",
                  "data did not match any variant of untagged enum Factor at line 1 column 25"},
        ErrorCase{"factor_null_required", R"({"nodes": [], "network_config": {"num_sockets": null}})",
                  "data did not match any variant of untagged enum Factor at line 1 column 52"},
        // Syntax, reported where a streaming reader meets it.
        ErrorCase{"empty_text", "", "EOF while parsing a value at line 1 column 0"},
        ErrorCase{"eof_in_list", R"({"nodes": [)", "EOF while parsing a list at line 1 column 11"},
        ErrorCase{"eof_in_object", R"({"nodes": [])", "EOF while parsing an object at line 1 column 12"},
        ErrorCase{"trailing_comma", R"({"nodes": [],})", "trailing comma at line 1 column 14"},
        ErrorCase{"missing_comma", R"({"nodes": [] x)", "expected `,` or `}` at line 1 column 14"},
        ErrorCase{"bad_literal_in_ignored_member", R"({"nodes": [], "note": tru})", "expected ident at line 1 column 26"},
        ErrorCase{"trailing_characters", R"({"nodes": []} x)", "trailing characters at line 1 column 15"},
        ErrorCase{"type_error_before_later_syntax_error", R"({"nodes": [1 2]})",
                  "invalid type: integer `1`, expected struct NodeJson at line 1 column 12"},
        ErrorCase{"syntax_error_before_missing_member", "{\"nodes\": [{\"name\": \"a\",}]}",
                  "trailing comma at line 1 column 25"},
        ErrorCase{"recursion_limit", R"({"nodes": [{"factor": )" + std::string(200, '['),
                  "recursion limit exceeded at line 1 column 147"},
        ErrorCase{"invalid_utf8", "{\"nodes\": [], \"x\": \"\xff\"}", "stream did not contain valid UTF-8"},
        // The whole text is checked first: outside strings, and before faults met earlier in the text.
        ErrorCase{"surrogate_after_the_document", "{\"nodes\": []} \xed\xa0\x80", "stream did not contain valid UTF-8"},
        ErrorCase{"overlong_after_a_type_error", "{\"nodes\": 5, \"x\": \"\xc0\x80\"}",
                  "stream did not contain valid UTF-8"}),
    [](const ::testing::TestParamInfo<ErrorCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace varek_core
