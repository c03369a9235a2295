# Render jobs: the job record, transfers, the renderer's command line and
# output, the renderer process, the job task and the benchmark.
add_library(ravo_jobs STATIC
  ${CMAKE_CURRENT_LIST_DIR}/job_record.cpp
  ${CMAKE_CURRENT_LIST_DIR}/job_transfer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/job_execution.cpp
  ${CMAKE_CURRENT_LIST_DIR}/job_task.cpp
  ${CMAKE_CURRENT_LIST_DIR}/renderer_args.cpp
  ${CMAKE_CURRENT_LIST_DIR}/renderer_process.cpp
  ${CMAKE_CURRENT_LIST_DIR}/benchmark.cpp
)
ravo_target_defaults(ravo_jobs)
target_link_libraries(ravo_jobs
  PUBLIC ravo_state
  PRIVATE ravo_worker ravo_auth_access ravo_binary_manager ravo_http ravo_url ravo_digest ravo_platform ravo_integration
          fmt::fmt)
