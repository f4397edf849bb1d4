# The user-mode Windows API of a program of ferrowd's computer (Marlix): a small layer whose
# calls are answered by the daemon's management operations over the client's connection. Its
# users see only include/win32; the client stays private to it.
add_library(platform_win32 STATIC
  ${CMAKE_CURRENT_LIST_DIR}/src/process.cpp ${CMAKE_CURRENT_LIST_DIR}/src/services.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/strsafe.cpp ${CMAKE_CURRENT_LIST_DIR}/src/errors.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/computer.cpp)
target_include_directories(platform_win32 PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include)
target_link_libraries(platform_win32 PRIVATE ferrow_client)
