# URL parsing and the URL rules of the settings. Included from this folder's
# CMakeLists.txt.
add_library(ravo_url STATIC ${CMAKE_CURRENT_LIST_DIR}/url.cpp)
ravo_target_defaults(ravo_url)
target_link_libraries(ravo_url PUBLIC ravo_support PRIVATE Boost::url)
