# Structured logging: event order across threads, flush() and the line format.
# Each case installs the logger in a child process whose standard output is a pipe.
varek_test(test_log_order SOURCES common/test_log_order.cpp DEPS varek_common)
