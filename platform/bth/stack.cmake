# The Bluetooth stack: BRB engine, SDP server and client, enumerator and profile driver interface.
add_library(platform_bth STATIC
  ${CMAKE_CURRENT_LIST_DIR}/src/stack/stack.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/stack/l2cap.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/stack/sco.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/stack/sdp_service.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/stack/sdp_records.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/stack/enumerator.cpp)
target_include_directories(platform_bth
  PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include
  PRIVATE ${CMAKE_CURRENT_LIST_DIR}/src/stack ${CMAKE_CURRENT_LIST_DIR}/src/sdp)
target_link_libraries(platform_bth PUBLIC platform_nt platform_air platform_bth_sdp)
