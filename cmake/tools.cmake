# Test tools: small executables the Python tests drive (found at build/cpp/<tool>).
# Each is tests/probes/<name>.cc linked against the core library.
function(wisp_test_tool name)
  add_executable(${name} ${PROJECT_SOURCE_DIR}/tests/probes/${name}.cc)
  target_link_libraries(${name} PRIVATE wisp_core)
endfunction()

# count_tokens lives in tools/: it is also a developer tool, used by the token benchmark.
add_executable(count_tokens ${PROJECT_SOURCE_DIR}/tools/count_tokens.cc)
target_link_libraries(count_tokens PRIVATE wisp_core)

wisp_test_tool(unicode_dump)
wisp_test_tool(text_probe)
wisp_test_tool(pyjson_dump)
wisp_test_tool(anchor_scan)
wisp_test_tool(text_segments)
wisp_test_tool(text_words)
wisp_test_tool(log_keys)
wisp_test_tool(log_probe)
wisp_test_tool(diff_scan)
wisp_test_tool(sizer_probe)
wisp_test_tool(config_defaults)

# The call-frame probe: a test-only extension module over the binding layer's call frame,
# imported by tests/test_frame.py from build/cpp/frame_probe.
if(DEFINED Python3_EXECUTABLE AND NOT DEFINED Python_EXECUTABLE)
  set(Python_EXECUTABLE ${Python3_EXECUTABLE})
endif()
find_package(Python 3.11 COMPONENTS Interpreter Development.SABIModule)
if(Python_Development.SABIModule_FOUND)
  python_add_library(_frame_probe MODULE USE_SABI 3.11 WITH_SOABI
                     ${PROJECT_SOURCE_DIR}/tests/probes/frame_probe.cc ${PROJECT_SOURCE_DIR}/py/src/frame.cc)
  target_include_directories(_frame_probe PRIVATE ${PROJECT_SOURCE_DIR}/py/src)
  target_link_libraries(_frame_probe PRIVATE wisp_bind_pure wisp_core)
  set_target_properties(_frame_probe PROPERTIES LIBRARY_OUTPUT_DIRECTORY
                        ${PROJECT_BINARY_DIR}/frame_probe)
endif()
