# Helpers of the content text tests: a process that runs the MeCab look-up
# once, and a library named libmecab.so without MeCab's factory.
add_executable(kvt1_mecab_probe ${CMAKE_CURRENT_LIST_DIR}/mecab_probe.cpp)
target_link_libraries(kvt1_mecab_probe PRIVATE kvt1_content_text Threads::Threads)
add_library(kvt1_fake_mecab SHARED ${CMAKE_CURRENT_LIST_DIR}/fake_mecab.c)
set_target_properties(kvt1_fake_mecab PROPERTIES OUTPUT_NAME mecab
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/fake_mecab)
# No dependencies at all: dlsym on its handle also searches what it needs,
# and a C library or sanitizer runtime there would lend it their names.
target_compile_options(kvt1_fake_mecab PRIVATE -fno-sanitize=all)
target_link_options(kvt1_fake_mecab PRIVATE -nostdlib -fno-sanitize=all)
foreach(t test_content_text_mecab test_content_text_iconv_loader)
  if(TARGET ${t})
    add_dependencies(${t} kvt1_mecab_probe kvt1_fake_mecab)
  endif()
endforeach()
