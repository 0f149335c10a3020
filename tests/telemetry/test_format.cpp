// Text forms: duration text of the statistics printout, numbers and layout
// of the JSON report.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "telemetry/time_buffer/format.hpp"
#include "telemetry/time_buffer/report.hpp"

namespace {

using varek_core::telemetry::Duration;
using varek_core::telemetry::format_duration;
using varek_core::telemetry::format_json_double;
using varek_core::telemetry::round_k;
using varek_core::telemetry::to_json_text;

TEST(DurationText, UnitsRoundingAndCarry) {
  struct Case {
    int64_t ns;
    const char* text;
  };
  const Case cases[] = {
      {0, "0.0000ns"},
      {250, "250.0000ns"},
      {999, "999.0000ns"},
      {1'000, "1.0000µs"},
      {1'234, "1.2340µs"},
      {1'500'000, "1.5000ms"},
      {1'234'549, "1.2345ms"},            // 49 ns left: below half of 100 ns
      {1'234'550, "1.2346ms"},            // exactly half rounds up
      {9'999'950, "10.0000ms"},           // carry through every digit into the integer
      {999'999'950, "1000.0000ms"},       // the carry never changes the unit
      {999'999'949, "999.9999ms"},
      {2'012'345'678, "2.0123s"},
      {2'000'050'000, "2.0001s"},
      {1'999'999'999'950, "2000.0000s"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_duration(Duration{c.ns}), c.text) << c.ns;
}

TEST(JsonNumber, ShortestRoundTripWithPointOrExponent) {
  struct Case {
    double v;
    const char* text;
  };
  const Case cases[] = {
      {12.5, "12.5"},
      {100.0, "100.0"},
      {0.0, "0.0"},
      {1e-7, "1e-7"},
      {1.5e-6, "1.5e-6"},
      {1e-5, "0.00001"},
      {0.0001, "0.0001"},
      {33.3, "33.3"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456.789, "123456.789"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {-2.5, "-2.5"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_json_double(c.v), c.text) << c.text;
}

TEST(JsonNumber, RoundsHalvesAwayFromZero) {
  EXPECT_EQ(round_k(12.3456, 2), 12.35);
  EXPECT_EQ(round_k(33.349, 1), 33.3);
  EXPECT_EQ(round_k(0.125, 2), 0.13);  // 0.125 is exact: a true half
  EXPECT_EQ(round_k(2.5, 0), 3.0);
  EXPECT_EQ(round_k(-2.5, 0), -3.0);
}

TEST(JsonText, SortedKeysTwoSpaceIndentAndEmptyContainers) {
  nlohmann::json doc{{"zeta", nlohmann::json::array()},
                     {"alpha", {{"n", 3}, {"x", 1e-7}, {"s", "a\"b\n\u00b5"}}},
                     {"list", {1.0, nullptr, true}},
                     {"none", nullptr},
                     {"obj", nlohmann::json::object()},
                     {"nan", std::nan("")}};
  EXPECT_EQ(to_json_text(doc),
            "{\n"
            "  \"alpha\": {\n"
            "    \"n\": 3,\n"
            "    \"s\": \"a\\\"b\\n\u00b5\",\n"
            "    \"x\": 1e-7\n"
            "  },\n"
            "  \"list\": [\n"
            "    1.0,\n"
            "    null,\n"
            "    true\n"
            "  ],\n"
            "  \"nan\": null,\n"
            "  \"none\": null,\n"
            "  \"obj\": {},\n"
            "  \"zeta\": []\n"
            "}");
}

// Only numbers are respelled: not keys or string contents that look like one,
// also after an escaped quote or a string ending in a backslash.
TEST(JsonText, FloatSpellingLeavesStringsAlone) {
  nlohmann::json doc{{"1.50", -0.0}, {"a", "x\\"}, {"b", 1e-7}, {"c", "\"1.50"}};
  EXPECT_EQ(to_json_text(doc),
            "{\n"
            "  \"1.50\": -0.0,\n"
            "  \"a\": \"x\\\\\",\n"
            "  \"b\": 1e-7,\n"
            "  \"c\": \"\\\"1.50\"\n"
            "}");
}

}  // namespace
