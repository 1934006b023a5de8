# The writer of the tests' content configuration, as a program for the
# tool tests (whose binaries carry the console log, not the content one).
add_executable(kvt1_content_site ${CMAKE_CURRENT_LIST_DIR}/content_site.cpp)
target_include_directories(kvt1_content_site PRIVATE ${CMAKE_CURRENT_LIST_DIR}/..)
target_link_libraries(kvt1_content_site PRIVATE kvt1_extra1_core kvt1_test_support kvt1_database kvt1_common
  kvt1_log_content)
if(TARGET test_tools_kvt1check_contents)
  add_dependencies(test_tools_kvt1check_contents kvt1_content_site kvt1check_contents)
endif()
