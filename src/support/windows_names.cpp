/*
 * Decides by string rules alone whether Windows reserves a name, judging only the part before the
 * first dot with trailing spaces removed and ASCII letters upper-cased.
 */
#include "support/windows_names.h"

#include <string>

namespace ravo::windows_names {

bool reserved(std::string_view name) {
    if (name.empty()) return false;
    if (name.back() == '.' || name.back() == ' ') return true;
    // Example: "lpt9.tar.gz" gives the base "lpt9", and "CON .txt" gives "CON " which becomes
    // "CON" once its trailing spaces go.
    std::string_view base = name.substr(0, name.find('.'));
    while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
    std::string upper(base);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
    if (!upper.starts_with("COM") && !upper.starts_with("LPT")) return false;
    // A digit, or the superscript one, two or three (in UTF-8).
    const std::string_view number = std::string_view(upper).substr(3);
    // Exactly one trailing element is allowed, so "COM0" is reserved but "COM10" and a bare "COM"
    // are not.
    return (number.size() == 1 && number[0] >= '0' && number[0] <= '9') || number == "\xC2\xB9" ||
           number == "\xC2\xB2" || number == "\xC2\xB3";
}

}  // namespace ravo::windows_names
