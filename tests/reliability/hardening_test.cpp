// The plug-in is built with _FORTIFY_SOURCE: its fortifiable calls whose bounds the compiler
// cannot prove go through glibc's checked variants (seen as __*_chk imports).
#include <gtest/gtest.h>

#include <initializer_list>
#include <sstream>
#include <string>

#include "support/process.h"

namespace {

std::string importsOfThePlugin() {
    return bxtest::commandOutput("nm -D --undefined-only '" BX_PLUGIN_PATH "'");
}

TEST(Hardening, FortifiedCallsAreTheCheckedVariants) {
#if !BX_PLUGIN_FORTIFIED
    GTEST_SKIP() << "_FORTIFY_SOURCE is off in Debug and sanitizer builds";
#endif
    std::istringstream lines(importsOfThePlugin());
    std::string line, checked, unchecked;
    while (std::getline(lines, line)) {
        const std::string symbol = line.substr(line.find_last_of(' ') + 1);
        const std::string name = symbol.substr(0, symbol.find('@'));
        if (name.size() > 6 && name.rfind("__", 0) == 0 && name.ends_with("_chk") &&
            name != "__stack_chk_fail") {
            checked += name + " ";
        }
        // g++ fortifies the formatting functions whenever the destination size is known; clang
        // cannot with glibc's headers (they need __va_arg_pack), so there only copies count.
#if defined(__clang__)
        const std::initializer_list<const char *> plainNames = {"strcpy", "strcat", "gets"};
#else
        const std::initializer_list<const char *> plainNames = {
            "sprintf", "snprintf", "vsprintf", "vsnprintf", "strcpy", "strcat", "gets"};
#endif
        for (const char *plain : plainNames) {
            if (name == plain) {
                unchecked += name + " ";
            }
        }
    }
    EXPECT_FALSE(checked.empty()) << "no __*_chk import: built without _FORTIFY_SOURCE?";
    EXPECT_TRUE(unchecked.empty()) << "unchecked imports: " << unchecked;
}

}  // namespace
