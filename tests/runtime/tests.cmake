# Runtime engine tests. The "engine_probe" registry module (test-only) logs
# what every node instance received.
varek_function_module(engine_probe ${CMAKE_CURRENT_LIST_DIR}/probe_functions.cpp)
target_include_directories(varek_fnmod_engine_probe PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(varek_fnmod_engine_probe PUBLIC varek_runtime)

add_library(engine_test_harness STATIC ${CMAKE_CURRENT_LIST_DIR}/engine_harness.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../support/release_rules.cpp)
target_include_directories(engine_test_harness PUBLIC ${CMAKE_CURRENT_LIST_DIR}/../support)
target_link_libraries(engine_test_harness PUBLIC varek_core GTest::gtest varek_fnmod_engine_probe)

set(ENGINE_TEST_DEPS engine_test_harness varek_core)

varek_test(test_engine_build SOURCES ${CMAKE_CURRENT_LIST_DIR}/build_test.cpp
  DEPS ${ENGINE_TEST_DEPS} MODULES builtin engine_probe)
varek_test(test_engine_e2e SOURCES ${CMAKE_CURRENT_LIST_DIR}/e2e_test.cpp
  DEPS ${ENGINE_TEST_DEPS} MODULES builtin engine_probe)
varek_test(test_engine_nohang SOURCES ${CMAKE_CURRENT_LIST_DIR}/nohang_test.cpp
  DEPS ${ENGINE_TEST_DEPS} MODULES builtin engine_probe)
varek_test(test_engine_stress SOURCES ${CMAKE_CURRENT_LIST_DIR}/stress_test.cpp
  DEPS ${ENGINE_TEST_DEPS} MODULES builtin engine_probe)
varek_test(tsan_engine_stress SOURCES ${CMAKE_CURRENT_LIST_DIR}/stress_test.cpp
  DEPS ${ENGINE_TEST_DEPS} MODULES builtin engine_probe LABELS tsan)
target_compile_definitions(tsan_engine_stress PRIVATE ENGINE_STRESS_SMALL=1)
varek_test(test_engine_alloc SOURCES ${CMAKE_CURRENT_LIST_DIR}/alloc_test.cpp support/counting_new.cpp
  DEPS ${ENGINE_TEST_DEPS} MODULES builtin engine_probe)
varek_test(test_engine_limits SOURCES ${CMAKE_CURRENT_LIST_DIR}/limits_test.cpp DEPS varek_core MODULES builtin)
varek_test(test_engine_examples SOURCES ${CMAKE_CURRENT_LIST_DIR}/examples_test.cpp
  DEPS ${ENGINE_TEST_DEPS} MODULES builtin engine_probe)
target_compile_definitions(test_engine_examples PRIVATE
  VAREK_EXAMPLES_DIR="${PROJECT_SOURCE_DIR}/examples" VAREK_REFERENCE_GRAPHS_DIR="${PROJECT_SOURCE_DIR}/../shared/bench/graphs")
target_compile_definitions(test_engine_alloc PRIVATE VAREK_EXAMPLES_DIR="${PROJECT_SOURCE_DIR}/examples")
# Timing, records, snapshots, post nodes and network input inside the engine.
varek_test(tsan_engine_io SOURCES ${CMAKE_CURRENT_LIST_DIR}/tsan_engine_io.cpp
  DEPS ${ENGINE_TEST_DEPS} MODULES builtin packet engine_probe LABELS tsan)
varek_test(test_slot_table SOURCES ${CMAKE_CURRENT_LIST_DIR}/slot_table_test.cpp DEPS varek_core MODULES builtin)
varek_test(test_frame_program SOURCES ${CMAKE_CURRENT_LIST_DIR}/frame_program_test.cpp DEPS varek_core MODULES builtin)
# A stop request while frames run (the program's SIGINT/SIGTERM path).
varek_test(tsan_engine_stop SOURCES ${CMAKE_CURRENT_LIST_DIR}/tsan_engine_stop.cpp
  DEPS ${ENGINE_TEST_DEPS} MODULES builtin engine_probe LABELS tsan)
# --record on every execution path (scheduler jobs, kept and bulk tasks, frame programs).
varek_test(test_engine_records SOURCES ${CMAKE_CURRENT_LIST_DIR}/records_test.cpp
  DEPS ${ENGINE_TEST_DEPS} MODULES builtin engine_probe)
