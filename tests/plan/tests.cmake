# Execution plan, dependency counter and result map.
varek_test(test_plan_result_map SOURCES plan/test_result_map.cpp support/counting_new.cpp DEPS varek_runtime MODULES builtin)
varek_test(test_plan_counter SOURCES plan/test_counter.cpp support/release_rules.cpp DEPS varek_runtime MODULES builtin)
target_include_directories(test_plan_counter PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../support)
varek_test(tsan_plan_counter SOURCES plan/tsan_counter.cpp DEPS varek_runtime MODULES builtin LABELS tsan)
varek_test(test_plan_compile SOURCES plan/test_compile.cpp DEPS varek_runtime MODULES builtin)
