#pragma once

// Where this build's checkout, fixtures and helper programs are. The paths
// are compiled into one small file of the test support (build_paths.cpp),
// not into the tests' own sources: those then compile to the same bytes in
// every clone, and the compiler cache serves a clone in another folder.

#include <string>

namespace ravo::test {

// The checkout and its fixtures folder (tests/fixtures).
std::string source_dir();
std::string fixtures_dir();

// Programs this build made; empty when the build has no such program (a
// build limited to some folders).
std::string fake_renderer_program();   // tests/render/fake_renderer
std::string invoke_program();          // tests/tools/invoke
std::string state_writer_program();    // tests/state/state_writer
std::string desktop_client_program();  // the application

// Windows builds: the node hub's folder and the WebView2 package's loader.
std::string node_hub_dir();
std::string webview2_loader_dll();

}  // namespace ravo::test
