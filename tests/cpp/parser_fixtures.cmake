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
