# Render jobs: records and rules, the renderer process (faked by a small
# program of ours), whole jobs against the fake service.
ravo_add_test(job_record_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/job_record_test.cpp
  LIBS ravo_jobs)
