# from_json_str: input is the text of a graph file.
# The loader, the model and the libraries below them are compiled into the
# target with the sanitizers, so their code is instrumented too.
file(GLOB VAREK_FUZZ_GRAPH_SOURCES CONFIGURE_DEPENDS
     ${PROJECT_SOURCE_DIR}/core/src/graph/*.cpp
     ${PROJECT_SOURCE_DIR}/core/src/common/*.cpp
     ${PROJECT_SOURCE_DIR}/types/src/*.cpp)
add_executable(fuzz_from_json_str ${CMAKE_CURRENT_LIST_DIR}/fuzz_from_json_str.cpp ${VAREK_FUZZ_GRAPH_SOURCES})
target_include_directories(fuzz_from_json_str PRIVATE ${PROJECT_SOURCE_DIR}/core/src ${PROJECT_SOURCE_DIR}/types/include)
target_include_directories(fuzz_from_json_str SYSTEM PRIVATE ${RAPIDJSON_INCLUDE_DIR})
target_compile_options(fuzz_from_json_str PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all
                       -fsanitize-ignorelist=${CMAKE_CURRENT_LIST_DIR}/ubsan_ignore.txt)
target_link_options(fuzz_from_json_str PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_libraries(fuzz_from_json_str PRIVATE fmt::fmt spdlog::spdlog Threads::Threads)
varek_link_function_modules(fuzz_from_json_str builtin)
