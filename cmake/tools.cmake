# Test tools: small executables the Python tests drive (found at build/cpp/<tool>).
add_executable(unicode_dump ${PROJECT_SOURCE_DIR}/tools/unicode_dump.cc)
target_link_libraries(unicode_dump PRIVATE wisp_core)
add_executable(text_probe ${PROJECT_SOURCE_DIR}/tools/text_probe.cc)
target_link_libraries(text_probe PRIVATE wisp_core)
add_executable(pyjson_dump ${PROJECT_SOURCE_DIR}/tools/pyjson_dump.cc)
target_link_libraries(pyjson_dump PRIVATE wisp_core)
