# The sanitizer configuration builds the entry points' failure tests and the entry-call tests
# (threads calling at once, repeated conversions) on their own too, over the whole (sanitized)
# library, so that scripts/sanitize.sh runs a table of failing conversions and concurrent calls in
# one process under ASan+UBSan+LeakSanitizer.
if(TARVEL2ONNX_SANITIZE)
  add_executable(export_failure_sanitize_tests ${CMAKE_CURRENT_SOURCE_DIR}/cpp/api_export_failure_test.cc
                 ${CMAKE_CURRENT_SOURCE_DIR}/cpp/api_entry_call_test.cc)
  target_include_directories(export_failure_sanitize_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/cpp)
  target_link_libraries(export_failure_sanitize_tests PRIVATE tarvel2onnx GTest::gtest
                        GTest::gtest_main pthread)
  target_compile_definitions(export_failure_sanitize_tests PRIVATE
                             TARVEL2ONNX_TEST_DIR="${CMAKE_CURRENT_SOURCE_DIR}"
                             TARVEL2ONNX_BUILD_DIR="${CMAKE_BINARY_DIR}")
  add_dependencies(export_failure_sanitize_tests tarvel_schema_py)
endif()
