// Runs a shell command and returns what it printed on stdout: for tests that inspect the built
// binaries with nm and readelf.
#pragma once

#include <array>
#include <cstdio>
#include <memory>
#include <string>

namespace bxtest {

inline std::string commandOutput(const std::string &command) {
    std::string output;
    std::unique_ptr<FILE, int (*)(FILE *)> pipe(popen(command.c_str(), "r"), pclose);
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

}  // namespace bxtest
