# The sanitizer configuration builds the model readers' tests on their own too, over the parser
# and reader sources alone (with the ONNX model check they share with the float16 entry), so that
# scripts/sanitize.sh runs them under ASan+UBSan.
if(TARVEL2ONNX_SANITIZE)
  file(GLOB PARSER_SOURCES_FOR_READERS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/common/*.cc
       ${CMAKE_SOURCE_DIR}/parser/*.cc)
  add_executable(api_reader_sanitize_tests ${CMAKE_CURRENT_SOURCE_DIR}/cpp/api_readers_test.cc
                 ${CMAKE_SOURCE_DIR}/api/readers.cc ${CMAKE_SOURCE_DIR}/postprocess/onnx_model_check.cc
                 ${PARSER_SOURCES_FOR_READERS})
  target_include_directories(api_reader_sanitize_tests PRIVATE ${CMAKE_SOURCE_DIR}
                             ${CMAKE_CURRENT_SOURCE_DIR}/cpp)
  target_link_libraries(api_reader_sanitize_tests PRIVATE tarvel_schema ONNX::onnx
                        protobuf::libprotobuf GTest::gtest GTest::gtest_main pthread)
  target_compile_definitions(api_reader_sanitize_tests PRIVATE
                             TARVEL2ONNX_TEST_DIR="${CMAKE_CURRENT_SOURCE_DIR}"
                             TARVEL2ONNX_BUILD_DIR="${CMAKE_BINARY_DIR}")
  add_dependencies(api_reader_sanitize_tests tarvel_schema_py)
endif()
