# Render jobs: records and rules, the renderer process (faked by a small
# program of ours), whole jobs against the fake service.
ravo_add_test(job_record_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/job_record_test.cpp ${CMAKE_CURRENT_LIST_DIR}/renderer_output_test.cpp
  LIBS ravo_jobs)

# Its own program: it switches the whole process to a comma-decimal locale.
ravo_add_test(locale_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/locale_test.cpp
  LIBS ravo_jobs)

add_executable(fake_renderer ${CMAKE_CURRENT_LIST_DIR}/fake_renderer.cpp)
ravo_target_defaults(fake_renderer)

if(NOT TARGET ravo_test_harness)
  add_subdirectory(${PROJECT_SOURCE_DIR}/tests/fake_service ${PROJECT_BINARY_DIR}/tests/fake_service)
endif()
ravo_add_test(job_run_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/job_run_test.cpp
  LIBS ravo_jobs ravo_test_harness
  TIMEOUT 240)
target_compile_definitions(job_run_tests PRIVATE FAKE_RENDERER="$<TARGET_FILE:fake_renderer>")
add_dependencies(job_run_tests fake_renderer)

ravo_add_test(benchmark_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/benchmark_test.cpp
  LIBS ravo_jobs ravo_platform ravo_test_harness
  TIMEOUT 240)
target_compile_definitions(benchmark_tests PRIVATE FAKE_RENDERER="$<TARGET_FILE:fake_renderer>")
add_dependencies(benchmark_tests fake_renderer)
# The refusal cases count the benchmark folders in the user temp folder; a
# temp folder of its own keeps other test programs' benchmarks out of that count.
set(benchmark_tests_tmp ${CMAKE_CURRENT_BINARY_DIR}/benchmark_tests.tmp)
file(MAKE_DIRECTORY ${benchmark_tests_tmp})
set_tests_properties(benchmark_tests PROPERTIES ENVIRONMENT "TMPDIR=${benchmark_tests_tmp}")

# The transfer benchmark (bench/transfer_bench.cpp): not a test, run by hand.
add_executable(transfer_bench ${PROJECT_SOURCE_DIR}/bench/transfer_bench.cpp)
ravo_target_defaults(transfer_bench)
target_include_directories(transfer_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(transfer_bench PRIVATE ravo_jobs ravo_binary_manager ravo_digest ravo_test_harness fmt::fmt)
