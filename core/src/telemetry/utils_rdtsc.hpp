#pragma once
// Time-stamp counter access and its one-time calibration.
//
// RDTSC_FREQ_GHZ() calibrates on first use (thread-safe, once per process) and
// returns ticks per nanosecond. Calibration runs a fixed busy loop of about a
// millisecond; call it once at start-up (the driver does with --use-rdtsc) so
// no hot path pays for it.

#include <cstdint>

#include <x86intrin.h>

namespace varek_core::telemetry {

// RDTSCP: EDX:EAX combined. RDTSCP waits for earlier instructions to retire,
// so the read is not hoisted above the code being measured.
inline uint64_t rdtscp() {
  unsigned int aux;
  return __rdtscp(&aux);
}

// Measures the counter frequency against the realtime clock. Fatal
// "Invalid RDTSC frequency {:.2}" outside [1.0, 4.0] GHz and
// "Error in RDTSC freq measurement" when the busy loop's result is wrong.
double measure_rdtsc_freq();

// The calibrated frequency in GHz (ticks per nanosecond), measured once.
double RDTSC_FREQ_GHZ();

}  // namespace varek_core::telemetry
