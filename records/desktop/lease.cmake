# The assistance lease: written by the host worker, handed back unchanged by the desktop. Both
# programs link this one definition.
add_library(quil_desktop_records_lease src/lease.cpp)
target_include_directories(quil_desktop_records_lease PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include)
target_link_libraries(quil_desktop_records_lease PUBLIC quil_base PRIVATE quil_options)

quil_add_test(NAME desktop_lease_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/lease_test.cpp
  LIBS quil_desktop_records_lease)
