# The desktop integration services: autostart, file and folder pickers,
# handing URLs and folders to the desktop, and starting child processes. The Windows string rules are
# built on every OS so that they are tested here; the Win32 calls only on
# Windows.
add_library(ravo_integration STATIC
  ${CMAKE_CURRENT_LIST_DIR}/autostart.cpp
  ${CMAKE_CURRENT_LIST_DIR}/browser.cpp
  ${CMAKE_CURRENT_LIST_DIR}/picker.cpp
  ${CMAKE_CURRENT_LIST_DIR}/windows/autostart_rules.cpp
  ${CMAKE_CURRENT_LIST_DIR}/windows/browser_rules.cpp
  ${CMAKE_CURRENT_LIST_DIR}/windows/picker_rules.cpp
  ${CMAKE_CURRENT_LIST_DIR}/${RAVO_PLATFORM_OS}/autostart.cpp
  ${CMAKE_CURRENT_LIST_DIR}/${RAVO_PLATFORM_OS}/browser.cpp
  ${CMAKE_CURRENT_LIST_DIR}/${RAVO_PLATFORM_OS}/child_process.cpp
  ${CMAKE_CURRENT_LIST_DIR}/${RAVO_PLATFORM_OS}/picker.cpp
)
if(WIN32)
  target_sources(ravo_integration PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/windows/browser_win32.cpp ${CMAKE_CURRENT_LIST_DIR}/windows/spawn.cpp)
endif()
ravo_target_defaults(ravo_integration)
target_link_libraries(ravo_integration PUBLIC ravo_support PRIVATE ravo_platform ravo_url fmt::fmt)
