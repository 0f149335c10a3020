varek_test(test_values SOURCES types/test_cm_types.cpp types/test_parsers.cpp DEPS varek_types)
# Reference counts shared between threads.
varek_test(tsan_values_refcount SOURCES types/tsan_refcount.cpp DEPS varek_types LABELS tsan)
