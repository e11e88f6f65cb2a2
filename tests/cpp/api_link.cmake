# A C++ program that embeds the library, built the way the README tells, outside this build
# system: g++ with the source tree as include root, -ltarvel2onnx with the build folder on the
# library path and the run path (tests/cpp/api_link/caller.cc). The test builds it and runs it on
# a program of the fixture builder.
find_program(TARVEL2ONNX_GXX g++)
if(TARVEL2ONNX_GXX AND NOT TARVEL2ONNX_SANITIZE)
  set(API_LINK_DIR ${CMAKE_CURRENT_BINARY_DIR}/api_link)
  add_test(NAME api_link_caller
    COMMAND sh -c "rm -rf '${API_LINK_DIR}' && mkdir -p '${API_LINK_DIR}' && \
/usr/bin/python3 '${CMAKE_CURRENT_SOURCE_DIR}/cpp/api_entry_call_fixtures.py' '${API_LINK_DIR}' \
'${CMAKE_BINARY_DIR}/python' && \
'${TARVEL2ONNX_GXX}' -std=c++17 -I'${CMAKE_SOURCE_DIR}' '${CMAKE_CURRENT_SOURCE_DIR}/cpp/api_link/caller.cc' \
-o '${API_LINK_DIR}/caller' -L'${CMAKE_BINARY_DIR}' -ltarvel2onnx -Wl,-rpath,'${CMAKE_BINARY_DIR}' && \
'${API_LINK_DIR}/caller' '${API_LINK_DIR}/mlp'")
endif()
