# The radio medium and the simulated remote devices, with the units they exchange and captures.
add_library(platform_air STATIC
  ${CMAKE_CURRENT_LIST_DIR}/src/air.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/btsnoop.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/hci.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/l2cap.cpp)
target_include_directories(platform_air PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include)
target_link_libraries(platform_air PUBLIC platform_nt)
