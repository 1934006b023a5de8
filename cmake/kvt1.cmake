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

# What in a test source means that the binary runs threads (read when
# CMake configures, as the list of test files is).
set(KVT1_THREAD_USE_REGEX "std::(thread|jthread|async)|pthread_create|ACE_Thread|ACE_Task|stand_in_download_server\\.h|stand_in_cloud_service\\.h")

# kvt1_test_dir(<area> <dir> LABEL <label> [THREADS <topic>...] LIBS ...)
# One GoogleTest binary per test_*.cpp in <dir> (test_<area>_<topic>), so
# topics of one area build and fail apart; each registered with CTest.
# Binaries that run threads get the extra label "threads", which the
# ThreadSanitizer stage runs: a source that starts threads itself (or
# through the stand-in download server) is found by looking at it; name
# in THREADS the topics whose threads run only inside the code under test.
function(kvt1_test_dir area dir)
  cmake_parse_arguments(A "" "LABEL" "LIBS;THREADS" ${ARGN})
  if(NOT IS_DIRECTORY ${dir})
    message(FATAL_ERROR "kvt1_test_dir(${area}): no folder ${dir}")
  endif()
  foreach(topic ${A_THREADS})
    # A renamed or removed file must not drop out of the race checks unseen.
    if(NOT EXISTS ${dir}/test_${topic}.cpp)
      message(FATAL_ERROR "kvt1_test_dir(${area}): THREADS names ${topic}, but there is no ${dir}/test_${topic}.cpp")
    endif()
  endforeach()
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/test_*.cpp)
  foreach(src ${srcs})
    get_filename_component(topic ${src} NAME_WE)
    string(REGEX REPLACE "^test_" "" topic ${topic})
    set(name test_${area}_${topic})
    add_executable(${name} ${src})
    # Case tables leave trailing fields to their defaults, and assertions
    # stand alone after an if: both are the tests' idiom, not faults.
    target_compile_options(${name} PRIVATE -Wno-missing-field-initializers -Wno-dangling-else)
    target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
    target_compile_definitions(${name} PRIVATE
      KVT1_SOURCE_DIR="${CMAKE_SOURCE_DIR}" KVT1_BINARY_DIR="${CMAKE_BINARY_DIR}")
    # The whole binary is one CTest test, so the images a binary's fixtures
    # build (128 MiB and more each) are built once per binary, not per case.
    add_test(NAME ${name} COMMAND ${name} --gtest_color=no
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    set(labels ${A_LABEL})
    file(STRINGS ${src} thread_lines LIMIT_COUNT 1 REGEX "${KVT1_THREAD_USE_REGEX}")
    if(thread_lines OR topic IN_LIST A_THREADS)
      list(APPEND labels threads)
    endif()
    set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT 900)
  endforeach()
endfunction()

# kvt1_install_pkgconfig(<name>)
# Configures <name>.pc.in of the calling directory and installs <name>.pc.
# Its prefix is found from the .pc file's own place (${pcfiledir}), so the
# file stays right for any --prefix given to cmake --install.
function(kvt1_install_pkgconfig name)
  include(GNUInstallDirs)
  file(RELATIVE_PATH KVT1_PC_TO_PREFIX "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
  configure_file(${CMAKE_CURRENT_SOURCE_DIR}/${name}.pc.in ${CMAKE_CURRENT_BINARY_DIR}/${name}.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${name}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endfunction()
