# fuzz_packet_admission: input is a list of datagrams and completion passes.
# The runtime and the network code are compiled into the target with the
# sanitizers; the libraries below them and the registry modules (the packet
# hooks are straight-line header reads) are linked as built.
file(GLOB VAREK_FUZZ_PACKET_SOURCES CONFIGURE_DEPENDS
     ${PROJECT_SOURCE_DIR}/core/src/runtime/*.cpp
     ${PROJECT_SOURCE_DIR}/core/src/runtime/*/*.cpp
     ${PROJECT_SOURCE_DIR}/core/src/network/*.cpp)
add_executable(fuzz_packet_admission ${CMAKE_CURRENT_LIST_DIR}/fuzz_packet_admission.cpp ${VAREK_FUZZ_PACKET_SOURCES})
target_include_directories(fuzz_packet_admission PRIVATE ${PROJECT_SOURCE_DIR}/core/src)
target_compile_options(fuzz_packet_admission PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all)
target_link_options(fuzz_packet_admission PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_libraries(fuzz_packet_admission PRIVATE varek_graph varek_scheduler varek_timing varek_recorder
                      varek_placement varek_common nlohmann_json::nlohmann_json)
varek_link_function_modules(fuzz_packet_admission builtin packet)
