# Protected secret files; included from this folder's CMakeLists.txt.
ravo_add_test(state_secrets_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/secrets_test.cpp
  LIBS ravo_state)
