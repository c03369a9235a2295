# Every writer of the settings under the one update; included from this
# folder's CMakeLists.txt. Needs the command layer for the settings command
# and the fake renderer of tests/render for the benchmark.
if(TARGET ravo_commands AND TARGET fake_renderer)
  ravo_add_test(settings_writers_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/settings_writers_test.cpp
    LIBS ravo_commands ravo_auth ravo_benchmark ravo_worker ravo_test_harness
    TIMEOUT 240)
  add_dependencies(settings_writers_tests fake_renderer)
endif()
