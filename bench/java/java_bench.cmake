# bench_java_check runs bench/java/Kvt1Bench.java (kvt1_bench.jar) in a JVM
# beside the C client's loop.
include(UseJava)
set(CMAKE_JAVA_COMPILE_FLAGS --release 17 -Xlint:all -Werror)
add_jar(kvt1_java_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/Kvt1Bench.java
  INCLUDE_JARS kvt1_jar OUTPUT_NAME kvt1_bench)
get_target_property(kvt1_jar_file kvt1_jar JAR_FILE)
get_target_property(kvt1_bench_jar_file kvt1_java_bench JAR_FILE)
target_link_libraries(bench_java_check PRIVATE kvt1_client kvt1_database kvt1_common kvt1_log_trace)
target_compile_definitions(bench_java_check PRIVATE
  KVT1_JAVA="${Java_JAVA_EXECUTABLE}" KVT1_JAR="${kvt1_jar_file}" KVT1_BENCH_JAR="${kvt1_bench_jar_file}"
  KVT1_JNI_DIR="$<TARGET_FILE_DIR:kvt1_daemon_client_java>")
add_dependencies(bench_java_check kvt1_java_bench kvt1_daemon_client_java)
