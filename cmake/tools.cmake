# Test tools: small executables the Python tests drive (found at build/cpp/<tool>).
add_executable(unicode_dump ${PROJECT_SOURCE_DIR}/tools/unicode_dump.cc)
target_link_libraries(unicode_dump PRIVATE wisp_core)
add_executable(text_probe ${PROJECT_SOURCE_DIR}/tools/text_probe.cc)
target_link_libraries(text_probe PRIVATE wisp_core)
add_executable(pyjson_dump ${PROJECT_SOURCE_DIR}/tools/pyjson_dump.cc)
target_link_libraries(pyjson_dump PRIVATE wisp_core)
add_executable(count_tokens ${PROJECT_SOURCE_DIR}/tools/count_tokens.cc)
target_link_libraries(count_tokens PRIVATE wisp_core)
add_executable(anchor_scan ${PROJECT_SOURCE_DIR}/tools/anchor_scan.cc)
target_link_libraries(anchor_scan PRIVATE wisp_core)
add_executable(text_segments ${PROJECT_SOURCE_DIR}/tools/text_segments.cc)
target_link_libraries(text_segments PRIVATE wisp_core)
add_executable(text_words ${PROJECT_SOURCE_DIR}/tools/text_words.cc)
target_link_libraries(text_words PRIVATE wisp_core)
add_executable(log_keys ${PROJECT_SOURCE_DIR}/tools/log_keys.cc)
target_link_libraries(log_keys PRIVATE wisp_core)
add_executable(diff_scan ${PROJECT_SOURCE_DIR}/tools/diff_scan.cc)
target_link_libraries(diff_scan PRIVATE wisp_core)

# The call-frame probe: a test-only extension module over the binding layer's call frame,
# imported by tests/test_frame.py from build/cpp/frame_probe.
if(DEFINED Python3_EXECUTABLE AND NOT DEFINED Python_EXECUTABLE)
  set(Python_EXECUTABLE ${Python3_EXECUTABLE})
endif()
find_package(Python 3.11 COMPONENTS Interpreter Development.SABIModule)
if(Python_Development.SABIModule_FOUND)
  python_add_library(_frame_probe MODULE USE_SABI 3.11 WITH_SOABI
                     ${PROJECT_SOURCE_DIR}/tools/frame_probe.cc ${PROJECT_SOURCE_DIR}/py/src/frame.cc)
  target_include_directories(_frame_probe PRIVATE ${PROJECT_SOURCE_DIR}/py/src)
  target_link_libraries(_frame_probe PRIVATE wisp_bind_pure wisp_core)
  set_target_properties(_frame_probe PROPERTIES LIBRARY_OUTPUT_DIRECTORY
                        ${PROJECT_BINARY_DIR}/frame_probe)
endif()
