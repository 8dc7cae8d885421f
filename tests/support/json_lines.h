// Reading bxhost's --json output in tests: one flat JSON object per line.
#pragma once

#include <sstream>
#include <string>
#include <vector>

namespace bxtest {

// The value of "name" in a flat JSON line, as its raw text (strings without their quotes or
// unescaping: the values compared here have nothing to escape); "" when the line has no such key.
inline std::string field(const std::string &line, const std::string &name) {
    const std::string key = "\"" + name + "\":";
    size_t at = line.find(key);
    if (at == std::string::npos) {
        return "";
    }
    at += key.size();
    if (at < line.size() && line[at] == '"') {
        size_t end = at + 1;
        while (end < line.size() && line[end] != '"') {
            end += line[end] == '\\' ? 2 : 1;
        }
        return line.substr(at + 1, end - at - 1);
    }
    return line.substr(at, line.find_first_of(",}]", at) - at);
}

inline std::vector<std::string> linesOf(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

}  // namespace bxtest
