# Timing collector, statistics printout and performance report.
varek_test(test_time_format SOURCES telemetry/test_format.cpp DEPS varek_timing)
varek_test(test_time_stats SOURCES telemetry/test_stats.cpp DEPS varek_timing)
varek_test(test_time_report SOURCES telemetry/test_report.cpp DEPS varek_timing)
