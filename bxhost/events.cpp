// Text and JSON renderings of bxhost's events.
#include "bxhost/events.h"

#include <chrono>
#include <cstdio>
#include <string>

#include "bxhost/plugin_abi.h"

namespace bxhost {
namespace {

// Length of the valid UTF-8 sequence at text[i], or 0 when the bytes there are not one.
size_t utf8Length(const std::string &text, size_t i) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char lead = byte(i);
    size_t length = lead < 0xC2 ? 0 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : lead < 0xF5 ? 4 : 0;
    if (length == 0 || i + length > text.size()) {
        return 0;
    }
    for (size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) {
            return 0;
        }
    }
    unsigned char second = byte(i + 1);
    if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F) ||
        (lead == 0xF0 && second < 0x90) || (lead == 0xF4 && second > 0x8F)) {
        return 0;  // overlong forms, surrogates and code points above U+10FFFF
    }
    return length;
}

std::string number(double value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.6f", value);
    return buffer;
}

}  // namespace

double secondsSinceStart() {
    static const auto start = std::chrono::steady_clock::now();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

const char *eventName(const Report &event) {
    switch (event.kind) {
        case Report::Kind::Plug:
            return event.code == kPlugged     ? "plugged"
                   : event.code == kUnplugged ? "unplugged"
                                              : "event";
        case Report::Kind::Status:
            return event.code == kFingerDown ? "finger-down"
                   : event.code == kFingerUp ? "finger-up"
                                             : "event";
        case Report::Kind::Image:
            return "image";
        case Report::Kind::Started:
            return "capture-started";
        case Report::Kind::Saved:
            return "saved";
        case Report::Kind::Stopped:
            return "capture-stopped";
    }
    return "event";
}

std::string formatText(const Report &event) {
    char head[64];
    std::snprintf(head, sizeof head, "%9.3f  tid %-6d  ", event.time,
                  static_cast<int>(event.thread));
    std::string line = head + event.reader + "  " + eventName(event);
    char detail[128] = "";
    switch (event.kind) {
        case Report::Kind::Plug:
        case Report::Kind::Status:
            if (std::string(eventName(event)) == "event") {
                std::snprintf(detail, sizeof detail, " %d", static_cast<int>(event.code));
            }
            break;
        case Report::Kind::Image:
            std::snprintf(detail, sizeof detail, " %dx%d %dx%d dpi", static_cast<int>(event.width),
                          static_cast<int>(event.height), static_cast<int>(event.horizontalDpi),
                          static_cast<int>(event.verticalDpi));
            break;
        case Report::Kind::Started:
        case Report::Kind::Stopped:
            std::snprintf(detail, sizeof detail, " %s (%d)", resultName(event.code),
                          static_cast<int>(event.code));
            break;
        case Report::Kind::Saved:
            return line + " " + (event.error.empty() ? event.path : "failed: " + event.error);
    }
    return line + detail;
}

std::string formatJson(const Report &event) {
    std::string json =
        "{\"time\":" + number(event.time) + ",\"thread\":" + std::to_string(event.thread) +
        ",\"reader\":" + jsonString(event.reader) + ",\"event\":\"" + eventName(event) + "\"";
    auto field = [&json](const char *name, long long value) {
        json += ",\"" + std::string(name) + "\":" + std::to_string(value);
    };
    switch (event.kind) {
        case Report::Kind::Plug:
        case Report::Kind::Status:
            field("code", event.code);
            break;
        case Report::Kind::Image:
            field("width", event.width);
            field("height", event.height);
            field("horizontalDpi", event.horizontalDpi);
            field("verticalDpi", event.verticalDpi);
            if (event.sequence > 0) {
                field("sequence", event.sequence);
            }
            break;
        case Report::Kind::Started:
        case Report::Kind::Stopped:
            field("result", event.code);
            json += ",\"resultName\":" + jsonString(resultName(event.code));
            break;
        case Report::Kind::Saved:
            field("sequence", event.sequence);
            json += ",\"path\":" + jsonString(event.path);
            if (!event.error.empty()) {
                json += ",\"error\":" + jsonString(event.error);
            }
            break;
    }
    return json + "}";
}

std::string jsonString(const std::string &text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c == 0x7F) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else if (c >= 0x80) {
            size_t length = utf8Length(text, i);
            if (length == 0) {
                out += "\\ufffd";
                ++i;
                continue;
            }
            out.append(text, i, length);
            i += length;
            continue;
        } else {
            out += static_cast<char>(c);
        }
        ++i;
    }
    return out + "\"";
}

}  // namespace bxhost
