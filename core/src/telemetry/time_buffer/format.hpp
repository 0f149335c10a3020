#pragma once
// Text forms shared by the statistics printout and the JSON report.

#include <string>

#include <nlohmann/json.hpp>

#include "telemetry/time_buffer/buffer.hpp"

namespace varek_core::telemetry {

// Duration in its largest unit with four rounded fraction digits:
// "1.5000ms", "250.0000ns", "2.0123s", "999.9999µs". A carry never changes
// the unit ("1000.0000µs").
std::string format_duration(Duration d);

// Shortest round-trip decimal of a finite double, always with a point or an
// exponent: "12.5", "100.0", "1e-7", "1.5e16", "0.0001". Non-finite: "null".
std::string format_json_double(double v);

// Pretty JSON: nlohmann's dump(2) (two-space indentation, ": " between key
// and value, keys sorted, empty containers as "[]"/"{}", invalid UTF-8 in
// strings replaced, no trailing newline) with doubles spelled by
// format_json_double.
std::string to_json_text(const nlohmann::json& value);

}  // namespace varek_core::telemetry
