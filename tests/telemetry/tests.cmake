# Timing collector, statistics printout and performance report.
varek_test(test_time_format SOURCES telemetry/test_format.cpp DEPS varek_timing)
varek_test(test_time_stats SOURCES telemetry/test_stats.cpp DEPS varek_timing)
varek_test(test_time_report SOURCES telemetry/test_report.cpp DEPS varek_timing)
# Aggregates against a plain computation over every sample, on random histories.
varek_test(test_timing_summary SOURCES telemetry/test_timing_summary.cpp DEPS varek_timing)
varek_test(test_time_buffer SOURCES telemetry/test_time_buffer.cpp support/counting_new.cpp DEPS varek_timing)
# The request channel and the finish reply under concurrent threads.
varek_test(tsan_time_buffer SOURCES telemetry/tsan_time_buffer.cpp DEPS varek_timing LABELS tsan)
# Timeline and record lanes read while their threads still write.
varek_test(tsan_telemetry_lanes SOURCES telemetry/tsan_telemetry_lanes.cpp DEPS varek_timing varek_recorder LABELS tsan)
varek_test(test_state_dump SOURCES telemetry/test_state_dump.cpp DEPS varek_runtime MODULES builtin)
# Timeline (--trace): the Chrome Trace writer and the collector.
varek_test(test_chrome_trace SOURCES telemetry/test_chrome_trace.cpp DEPS varek_timing nlohmann_json::nlohmann_json)
# scripts/merge_runs.py over the --summary-json files of several ranks.
varek_test(test_merge_runs SOURCES telemetry/test_merge_runs.cpp ${CMAKE_SOURCE_DIR}/core/src/app/summary_json.cpp
  DEPS varek_common nlohmann_json::nlohmann_json)
target_include_directories(test_merge_runs PRIVATE ${CMAKE_SOURCE_DIR}/core/src)
target_compile_definitions(test_merge_runs PRIVATE VAREK_PYTHON="/usr/bin/python3"
  VAREK_MERGE_RUNS="${CMAKE_SOURCE_DIR}/scripts/merge_runs.py")
