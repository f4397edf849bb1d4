# The Bluetooth stack's SDP library: node trees, the data-element stream encoding, validation of
# untrusted streams, and the node and parse interfaces handed to profile drivers.
get_filename_component(FERROW_SDP_ROOT ${CMAKE_CURRENT_LIST_DIR}/../.. ABSOLUTE)
set(FERROW_SDP_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/src/sdp/data_element.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/sdp/nodes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/sdp/tree_to_stream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/sdp/stream_parse.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/sdp/interfaces.cpp)

add_library(platform_bth_sdp STATIC ${FERROW_SDP_SOURCES})
target_include_directories(platform_bth_sdp
  PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include
  PRIVATE ${CMAKE_CURRENT_LIST_DIR}/src/sdp)
target_link_libraries(platform_bth_sdp PUBLIC platform_nt)

add_executable(sdp_tests
  ${FERROW_SDP_ROOT}/tests/platform/bth/sdp_encoding_test.cpp
  ${FERROW_SDP_ROOT}/tests/platform/bth/sdp_stream_validation_test.cpp
  ${FERROW_SDP_ROOT}/tests/platform/bth/sdp_tree_test.cpp)
target_include_directories(sdp_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/src/sdp)
# platform_test_support (the machine fixture) is defined under tests/, read after this file;
# target names resolve when the build is generated.
target_link_libraries(sdp_tests PRIVATE platform_bth_sdp platform_test_support GTest::gtest_main)
gtest_discover_tests(sdp_tests NO_PRETTY_VALUES PROPERTIES LABELS platform DISCOVERY_TIMEOUT 60)

# The library's sources are compiled into the fuzzer itself so that libFuzzer sees their coverage.
if(FERROW_FUZZ AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_executable(sdp_stream_fuzz ${FERROW_SDP_ROOT}/tests/fuzz/sdp_stream_fuzz.cpp ${FERROW_SDP_SOURCES})
  target_include_directories(sdp_stream_fuzz PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/include ${CMAKE_CURRENT_LIST_DIR}/src/sdp)
  target_compile_options(sdp_stream_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(sdp_stream_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(sdp_stream_fuzz PRIVATE platform_nt)
endif()
