#include "test_support/build_paths.h"

// Each path comes from the build folder's configuration (CMakeLists.txt,
// the ravo_test_paths library); one that is not defined is not built here.
#ifndef RAVO_FAKE_RENDERER
#define RAVO_FAKE_RENDERER ""
#endif
#ifndef RAVO_INVOKE
#define RAVO_INVOKE ""
#endif
#ifndef RAVO_STATE_WRITER
#define RAVO_STATE_WRITER ""
#endif
#ifndef RAVO_DESKTOP_CLIENT
#define RAVO_DESKTOP_CLIENT ""
#endif
#ifndef RAVO_NODE_HUB_DIR
#define RAVO_NODE_HUB_DIR ""
#endif
#ifndef RAVO_WEBVIEW2_LOADER_DLL
#define RAVO_WEBVIEW2_LOADER_DLL ""
#endif

namespace ravo::test {

std::string source_dir() { return RAVO_SOURCE_DIR; }
std::string fixtures_dir() { return RAVO_FIXTURES_DIR; }
std::string fake_renderer_program() { return RAVO_FAKE_RENDERER; }
std::string invoke_program() { return RAVO_INVOKE; }
std::string state_writer_program() { return RAVO_STATE_WRITER; }
std::string desktop_client_program() { return RAVO_DESKTOP_CLIENT; }
std::string node_hub_dir() { return RAVO_NODE_HUB_DIR; }
std::string webview2_loader_dll() { return RAVO_WEBVIEW2_LOADER_DLL; }

}  // namespace ravo::test
