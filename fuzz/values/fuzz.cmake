# string_to_cmtype: input is "<type name>\n<value>" (or NUL-separated).
# The library is built with the same sanitizers so its code is checked too.
file(GLOB VAREK_FUZZ_TYPES_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/types/src/*.cpp)
add_executable(fuzz_string_to_cmtype ${CMAKE_CURRENT_LIST_DIR}/fuzz_string_to_cmtype.cpp
                                     ${VAREK_FUZZ_TYPES_SOURCES})
target_include_directories(fuzz_string_to_cmtype PRIVATE ${PROJECT_SOURCE_DIR}/types/include)
target_include_directories(fuzz_string_to_cmtype SYSTEM PRIVATE ${RAPIDJSON_INCLUDE_DIR})
target_compile_options(fuzz_string_to_cmtype PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all
                       -fsanitize-ignorelist=${CMAKE_CURRENT_LIST_DIR}/ubsan_ignore.txt)
target_link_options(fuzz_string_to_cmtype PRIVATE -fsanitize=fuzzer,address,undefined)
# The value library formats with fmt (128-bit numbers among others).
target_link_libraries(fuzz_string_to_cmtype PRIVATE fmt::fmt Threads::Threads)
