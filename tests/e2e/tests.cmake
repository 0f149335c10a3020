# Driver tests: the option parser in-process, and the built varek-core run as
# a child process against small graph files and stand-in bridge libraries.

set(VAREK_APP_DIR ${CMAKE_SOURCE_DIR}/core/src/app)

varek_test(test_driver_args
  SOURCES e2e/test_args.cpp ${VAREK_APP_DIR}/args.cpp ${VAREK_APP_DIR}/bridge_check.cpp
          ${VAREK_APP_DIR}/record_paths.cpp
  DEPS varek_common CLI11::CLI11 PkgConfig::PYEMBED ${CMAKE_DL_LIBS})

# --shard: frame shares and the rank and size from the command line or a launcher.
varek_test(test_shard SOURCES e2e/test_shard.cpp ${VAREK_APP_DIR}/shard.cpp DEPS varek_common)
# The program as one shard (and three of them under mpirun, skipped without it).
varek_test(test_shard_runs SOURCES e2e/test_shard_runs.cpp e2e/process.cpp DEPS nlohmann_json::nlohmann_json)
target_compile_definitions(test_shard_runs PRIVATE
  VAREK_CORE_BIN="$<TARGET_FILE:varek-core>"
  VAREK_BRIDGE="$<TARGET_FILE:varek_bridge>")
add_dependencies(test_shard_runs varek-core varek_bridge)

set(_e2e_bridges "")
foreach(mode_name IN ITEMS "0;ok" "1;gil" "2;minor" "3;nosym")
  list(GET mode_name 0 mode)
  list(GET mode_name 1 name)
  add_library(e2e_bridge_${name} SHARED e2e/fake_bridge.c)
  target_compile_definitions(e2e_bridge_${name} PRIVATE BRIDGE_MODE=${mode})
  target_include_directories(e2e_bridge_${name} PRIVATE ${PYEMBED_INCLUDE_DIRS})
  set_target_properties(e2e_bridge_${name} PROPERTIES C_VISIBILITY_PRESET hidden)
  string(TOUPPER ${name} upper)
  list(APPEND _e2e_bridges "E2E_BRIDGE_${upper}=\"$<TARGET_FILE:e2e_bridge_${name}>\"")
endforeach()

varek_test(test_driver_e2e SOURCES e2e/test_e2e.cpp e2e/process.cpp)
target_include_directories(test_driver_e2e PRIVATE ${PYEMBED_INCLUDE_DIRS})
target_compile_definitions(test_driver_e2e PRIVATE
  VAREK_CORE_BIN="$<TARGET_FILE:varek-core>"
  VAREK_BRIDGE="$<TARGET_FILE:varek_bridge>"
  VAREK_EXAMPLES_DIR="${CMAKE_SOURCE_DIR}/examples"
  ${_e2e_bridges})
add_dependencies(test_driver_e2e varek-core varek_bridge e2e_bridge_ok e2e_bridge_gil e2e_bridge_minor
  e2e_bridge_nosym)

# Network input end to end needs the traffic generator (tools/ is optional).
if(EXISTS ${CMAKE_SOURCE_DIR}/tools/CMakeLists.txt)
  target_compile_definitions(test_driver_e2e PRIVATE VAREK_TRAFFICGEN="$<TARGET_FILE:trafficgen>")
  add_dependencies(test_driver_e2e trafficgen)
endif()
target_link_libraries(test_driver_e2e PRIVATE nlohmann_json::nlohmann_json)

# --trace: the timeline of mimo runs and of a network run.
varek_test(test_trace SOURCES e2e/test_trace.cpp e2e/process.cpp DEPS varek_network nlohmann_json::nlohmann_json)
target_compile_definitions(test_trace PRIVATE
  VAREK_CORE_BIN="$<TARGET_FILE:varek-core>"
  VAREK_BRIDGE="$<TARGET_FILE:varek_bridge>"
  VAREK_EXAMPLES_DIR="${CMAKE_SOURCE_DIR}/examples")
add_dependencies(test_trace varek-core varek_bridge)

# The live progress line: its text, and the program on a pipe and on a
# pseudo-terminal (network frames from the traffic generator at a fixed rate).
varek_test(test_progress SOURCES e2e/test_progress.cpp e2e/process.cpp ${VAREK_APP_DIR}/progress.cpp
  DEPS varek_core util MODULES builtin)
target_compile_definitions(test_progress PRIVATE
  VAREK_CORE_BIN="$<TARGET_FILE:varek-core>"
  VAREK_BRIDGE="$<TARGET_FILE:varek_bridge>")
add_dependencies(test_progress varek-core varek_bridge)
if(EXISTS ${CMAKE_SOURCE_DIR}/tools/CMakeLists.txt)
  target_compile_definitions(test_progress PRIVATE VAREK_TRAFFICGEN="$<TARGET_FILE:trafficgen>")
  add_dependencies(test_progress trafficgen)
endif()

# --dot: Graphviz must accept the picture of every example graph.
add_test(NAME dot_render_examples
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/dot_render_test.sh $<TARGET_FILE:varek-core>
          $<TARGET_FILE:varek_bridge> ${CMAKE_SOURCE_DIR}/examples)

# Stopping a run by signal, a frame that cannot finish, and the summary of a
# run stopped at its time limit (the last two need the examples' busy_ns and
# log_value).
varek_test(test_stop SOURCES e2e/test_stop.cpp e2e/process.cpp DEPS nlohmann_json::nlohmann_json)
target_compile_definitions(test_stop PRIVATE
  VAREK_CORE_BIN="$<TARGET_FILE:varek-core>"
  VAREK_CORE_EXAMPLES_BIN="$<TARGET_FILE:varek-core-examples>"
  VAREK_BRIDGE="$<TARGET_FILE:varek_bridge>")
add_dependencies(test_stop varek-core varek-core-examples varek_bridge)
