// Built into the library that also holds the generated data, so the rest of
// the shell (and its unit tests) can use EmbeddedAssets without it.
#include "shell/assets.h"

namespace ravo::shell {

EmbeddedAssets embedded_assets() {
    return EmbeddedAssets(stored_assets(), {std::string(ui_script_hash())}, {{"/index.html", {}}});
}

}  // namespace ravo::shell
