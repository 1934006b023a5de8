# The Java binding's test: test_java_binding (GoogleTest) starts kvt1d, writes
# the C client's answers, and runs the Java program Kvt1BindingTest from
# kvt1_tests.jar against the binding's jar and library.
include(UseJava)
set(CMAKE_JAVA_COMPILE_FLAGS --release 17 -Xlint:all -Werror)
add_jar(kvt1_java_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/Kvt1BindingTest.java
  INCLUDE_JARS kvt1_jar OUTPUT_NAME kvt1_tests)
get_target_property(kvt1_jar_file kvt1_jar JAR_FILE)
get_target_property(kvt1_tests_jar_file kvt1_java_tests JAR_FILE)

kvt1_test_dir(java ${CMAKE_CURRENT_LIST_DIR} LABEL e2e
  LIBS kvt1_client kvt1_log_console_filtered kvt1_common kvt1_test_support)
target_compile_definitions(test_java_binding PRIVATE
  KVT1_JAVA="${Java_JAVA_EXECUTABLE}" KVT1_JAR="${kvt1_jar_file}" KVT1_TEST_JAR="${kvt1_tests_jar_file}"
  KVT1_JNI_DIR="$<TARGET_FILE_DIR:kvt1_daemon_client_java>")
add_dependencies(test_java_binding kvt1_java_tests kvt1_daemon_client_java kvt1d_test_host)
# Its threads are the JVM's, which no race checker of this build sees.
set_tests_properties(test_java_binding PROPERTIES LABELS e2e)
if(KVT1_SANITIZE)
  # The binding's libraries are instrumented, the java launcher is not: the
  # sanitizer runtimes must be loaded ahead of everything in the JVM.
  foreach(rt asan ubsan)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=lib${rt}.so
      OUTPUT_VARIABLE ${rt}_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
  endforeach()
  target_compile_definitions(test_java_binding PRIVATE KVT1_JAVA_PRELOAD="${asan_runtime}:${ubsan_runtime}")
endif()
if(KVT1_SANITIZE_THREAD)
  target_compile_definitions(test_java_binding PRIVATE KVT1_JAVA_SKIP="a JVM cannot load ThreadSanitizer-instrumented libraries")
endif()
