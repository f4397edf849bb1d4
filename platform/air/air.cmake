# The radio medium and the simulated remote devices, with the units they exchange and captures.
# The SDP units arrange data elements with the stack's SDP library's encoding (its
# data_element.h), which needs nothing but the kernel's types.
add_library(platform_air STATIC
  ${CMAKE_CURRENT_LIST_DIR}/src/air.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/btsnoop.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/hci.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/l2cap.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/sdp.cpp)
target_include_directories(platform_air
  PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include
  PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../bth/src/sdp)
target_link_libraries(platform_air PUBLIC platform_nt PRIVATE platform_bth_sdp)
