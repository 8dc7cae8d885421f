// The plug-in is built with _FORTIFY_SOURCE: its fortifiable calls whose bounds the compiler
// cannot prove go through glibc's checked variants (seen as __*_chk imports).
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>

namespace {

std::string importsOfThePlugin() {
    std::string output;
    std::unique_ptr<FILE, int (*)(FILE *)> pipe(
        popen("nm -D --undefined-only '" BX_PLUGIN_PATH "'", "r"), pclose);
    if (!pipe) {
        return output;
    }
    std::array<char, 4096> buffer;
    size_t n;
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe.get())) > 0) {
        output.append(buffer.data(), n);
    }
    return output;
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
        // The formatting functions are always fortified when the destination size is known.
        for (const char *plain :
             {"sprintf", "snprintf", "vsprintf", "vsnprintf", "strcpy", "strcat", "gets"}) {
            if (name == plain) {
                unchecked += name + " ";
            }
        }
    }
    EXPECT_FALSE(checked.empty()) << "no __*_chk import: built without _FORTIFY_SOURCE?";
    EXPECT_TRUE(unchecked.empty()) << "unchecked imports: " << unchecked;
}

}  // namespace
