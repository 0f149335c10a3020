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
varek_test(test_loopback_frames SOURCES network/loopback_frames.cpp DEPS varek_core
           MODULES builtin packet net_test_hooks)
varek_test(tsan_loopback_frames SOURCES network/loopback_frames.cpp DEPS varek_core
           MODULES builtin packet net_test_hooks LABELS tsan)
