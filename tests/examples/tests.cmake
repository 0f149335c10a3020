# The example registry module (examples/functions): its functions in-process,
# and varek-core-examples run on the example graph.
varek_test(test_example_functions SOURCES examples/test_example_functions.cpp DEPS varek_graph
  MODULES builtin examples)

varek_test(test_example_program SOURCES examples/test_example_program.cpp e2e/process.cpp)
target_link_libraries(test_example_program PRIVATE nlohmann_json::nlohmann_json)
add_dependencies(test_example_program varek-core-examples varek_bridge)
target_compile_definitions(test_example_program PRIVATE
  VAREK_EXAMPLES_BIN="$<TARGET_FILE:varek-core-examples>"
  VAREK_BRIDGE="$<TARGET_FILE:varek_bridge>"
  VAREK_FUNCTION_EXAMPLES_DIR="${PROJECT_SOURCE_DIR}/examples/functions")
