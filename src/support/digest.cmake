# MD5 / SHA-256 hex digests (OpenSSL EVP), in memory and streamed from files,
# and a file hashed as it is written.
add_library(ravo_digest STATIC ${CMAKE_CURRENT_LIST_DIR}/digest.cpp ${CMAKE_CURRENT_LIST_DIR}/hashing_writer.cpp)
ravo_target_defaults(ravo_digest)
target_link_libraries(ravo_digest PUBLIC ravo_support PRIVATE OpenSSL::Crypto)
