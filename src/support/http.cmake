# The one HTTP client of the process (libcurl), with the root certificates
# of the build machine's bundle compiled in.
set(RAVO_ROOT_CERTIFICATES "/etc/ssl/certs/ca-certificates.crt"
    CACHE FILEPATH "PEM bundle of the root certificates built into the program")

set(ravo_root_certificates_cpp ${CMAKE_CURRENT_BINARY_DIR}/builtin_root_certificates.cpp)
add_custom_command(
  OUTPUT ${ravo_root_certificates_cpp}
  COMMAND ${CMAKE_COMMAND} -DINPUT=${RAVO_ROOT_CERTIFICATES} -DOUTPUT=${ravo_root_certificates_cpp}
          -P ${CMAKE_CURRENT_LIST_DIR}/certs/embed_root_certificates.cmake
  DEPENDS ${RAVO_ROOT_CERTIFICATES} ${CMAKE_CURRENT_LIST_DIR}/certs/embed_root_certificates.cmake
  COMMENT "Embedding root certificates from ${RAVO_ROOT_CERTIFICATES}"
  VERBATIM)

add_library(ravo_http STATIC
  ${CMAKE_CURRENT_LIST_DIR}/http_client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http_errors.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http_messages.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http_transfer.cpp
  ${ravo_root_certificates_cpp}
)
ravo_target_defaults(ravo_http)
target_link_libraries(ravo_http PUBLIC ravo_support PRIVATE CURL::libcurl fmt::fmt)
