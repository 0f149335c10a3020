varek_test(test_network_receiver SOURCES network/test_receiver.cpp DEPS varek_network)
varek_test(test_packet_functions SOURCES network/test_packet_functions.cpp DEPS varek_graph varek_network
           MODULES builtin packet)
varek_test(tsan_network_channel SOURCES network/tsan_channel.cpp DEPS varek_network LABELS tsan)
varek_test(test_network_e2e SOURCES network/test_network_e2e.cpp e2e/process.cpp DEPS varek_network)
add_dependencies(test_network_e2e varek-core varek_bridge)
target_compile_definitions(test_network_e2e PRIVATE VAREK_CORE_BIN="$<TARGET_FILE:varek-core>"
                           VAREK_BRIDGE_LIB="$<TARGET_FILE:varek_bridge>")
varek_function_module(net_test_hooks ${CMAKE_CURRENT_LIST_DIR}/admission_hooks.cpp)
target_include_directories(varek_fnmod_net_test_hooks PUBLIC ${CMAKE_CURRENT_LIST_DIR})
varek_test(test_packet_admission SOURCES network/test_packet_admission.cpp DEPS varek_core
           MODULES builtin packet net_test_hooks)
varek_test(test_log_limiter SOURCES network/test_log_limiter.cpp DEPS varek_network)
varek_test(test_loopback_frames SOURCES network/loopback_frames.cpp DEPS engine_test_harness varek_core
           MODULES builtin packet net_test_hooks engine_probe)
varek_test(tsan_loopback_frames SOURCES network/loopback_frames.cpp DEPS engine_test_harness varek_core
           MODULES builtin packet net_test_hooks engine_probe LABELS tsan)
# Three shards of one network job on 127.0.0.1-3, fed by the traffic generator.
if(EXISTS ${CMAKE_SOURCE_DIR}/tools/CMakeLists.txt)
  varek_test(test_shard_network SOURCES network/test_shard_network.cpp e2e/process.cpp
    DEPS nlohmann_json::nlohmann_json)
  target_compile_definitions(test_shard_network PRIVATE VAREK_CORE_BIN="$<TARGET_FILE:varek-core>"
    VAREK_BRIDGE_LIB="$<TARGET_FILE:varek_bridge>" VAREK_TRAFFICGEN="$<TARGET_FILE:trafficgen>")
  add_dependencies(test_shard_network varek-core varek_bridge trafficgen)
endif()
# The several-hosts demonstration in network namespaces (exit 77: skipped,
# with the reason on standard error, where namespaces cannot be created).
if(EXISTS ${CMAKE_SOURCE_DIR}/tools/CMakeLists.txt)
  add_test(NAME shard_demo COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/shard_demo.sh --build ${CMAKE_BINARY_DIR} --rate 5000)
  set_tests_properties(shard_demo PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
endif()
varek_test(test_recycled_bytes SOURCES network/test_recycled_bytes.cpp DEPS varek_network)
