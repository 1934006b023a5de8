# Helpers shared by the area CMakeLists.

# kvt1_area_library(<target> <dir> [EXCLUDE <regex>] [LIBS ...])
# One static library from every .cpp/.c directly in <dir>.
function(kvt1_area_library target dir)
  cmake_parse_arguments(A "" "EXCLUDE" "LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
  if(A_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${A_EXCLUDE}")
  endif()
  if(NOT srcs)
    # An area with no code yet still gives a target to link.
    add_library(${target} INTERFACE)
    target_link_libraries(${target} INTERFACE ${A_LIBS})
    return()
  endif()
  add_library(${target} STATIC ${srcs})
  target_link_libraries(${target} PUBLIC ${A_LIBS})
endfunction()

# kvt1_test_dir(<area> <dir> LABEL <label> LIBS ...)
# One GoogleTest binary per test_*.cpp in <dir> (test_<area>_<topic>), so
# topics of one area build and fail apart; each registered with CTest.
function(kvt1_test_dir area dir)
  cmake_parse_arguments(A "" "LABEL" "LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/test_*.cpp)
  foreach(src ${srcs})
    get_filename_component(topic ${src} NAME_WE)
    string(REGEX REPLACE "^test_" "" topic ${topic})
    set(name test_${area}_${topic})
    add_executable(${name} ${src})
    target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
    target_compile_definitions(${name} PRIVATE
      KVT1_SOURCE_DIR="${CMAKE_SOURCE_DIR}" KVT1_BINARY_DIR="${CMAKE_BINARY_DIR}")
    # The whole binary is one CTest test, so the images a binary's fixtures
    # build (128 MiB and more each) are built once per binary, not per case.
    add_test(NAME ${name} COMMAND ${name} --gtest_color=no
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    set_tests_properties(${name} PROPERTIES LABELS ${A_LABEL} TIMEOUT 900)
  endforeach()
endfunction()
