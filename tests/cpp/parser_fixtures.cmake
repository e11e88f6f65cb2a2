# Framework-model fixture files of the C++ parser tests, written at build time by the Python
# fixture builder (tests/cpp/parser_fixtures.py on tests/py/fixture.py).
set(PARSER_FIXTURE_DIR ${CMAKE_BINARY_DIR}/tests/parser_fixtures)
add_custom_command(
  OUTPUT ${PARSER_FIXTURE_DIR}/stamp
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/cpp/parser_fixtures.py
          ${PARSER_FIXTURE_DIR} ${CMAKE_BINARY_DIR}/python
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/cpp/parser_fixtures.py ${CMAKE_CURRENT_SOURCE_DIR}/py/fixture.py
          ${CMAKE_BINARY_DIR}/python/kvx_tarvel_pb2.py
  COMMENT "Writing the parser test fixtures")
add_custom_target(parser_fixtures ALL DEPENDS ${PARSER_FIXTURE_DIR}/stamp)
add_dependencies(parser_fixtures tarvel_schema_py)
add_dependencies(tarvel2onnx_tests parser_fixtures)
target_compile_definitions(tarvel2onnx_tests PRIVATE TARVEL2ONNX_PARSER_FIXTURES="${PARSER_FIXTURE_DIR}")

# The sanitizer configuration also builds the parser, schema and logger tests on their own, over
# the common and parser sources alone, so that scripts/sanitize.sh depends on nothing else of the
# library.
if(TARVEL2ONNX_SANITIZE)
  file(GLOB PARSER_SANITIZE_TESTS CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/cpp/parser_*_test.cc ${CMAKE_CURRENT_SOURCE_DIR}/cpp/schema_*test.cc
       ${CMAKE_CURRENT_SOURCE_DIR}/cpp/common_logger_test.cc)
  file(GLOB PARSER_SANITIZE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/common/*.cc
       ${CMAKE_SOURCE_DIR}/parser/*.cc)
  add_executable(parser_sanitize_tests ${PARSER_SANITIZE_TESTS} ${PARSER_SANITIZE_SOURCES})
  target_include_directories(parser_sanitize_tests PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/cpp)
  target_link_libraries(parser_sanitize_tests PRIVATE tarvel_schema protobuf::libprotobuf
                        GTest::gtest GTest::gtest_main pthread)
  target_compile_definitions(parser_sanitize_tests PRIVATE
                             TARVEL2ONNX_PARSER_FIXTURES="${PARSER_FIXTURE_DIR}")
  add_dependencies(parser_sanitize_tests parser_fixtures)
endif()
