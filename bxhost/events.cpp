// Text and JSON renderings of bxhost's events.
#include "bxhost/events.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>

#include "bxhost/plugin_abi.h"

namespace bxhost {
// Renders a Report as a text line or as JSON, and supplies the clock for its times. formatText and
// toJson both switch on the event's kind and share eventName for the wording; formatJson passes
// toJson's object through dumpJson. Time zero is the first call of secondsSinceStart, not the
// start of the process, so that call should come early. The clock is steady, so changes to the
// system time do not affect it.
double secondsSinceStart() {
    static const auto start = std::chrono::steady_clock::now();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Plug and Status events are named by their code, the other kinds by kind alone. formatText
// recognizes an unknown code by the result "event", so that word must not become the name of a
// known one.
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
        case Report::Kind::Dropped:
            return "dropped";
    }
    // Reached only when kind holds a value outside the cases above.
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
            // Only an unnamed code has its number printed, giving "event N"; a named one needs no
            // detail, and detail stays "".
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
            // Returns directly because a path or error text can be longer than the detail buffer,
            // which would cut it.
            return line + " " + (event.error.empty() ? event.path : "failed: " + event.error);
        case Report::Kind::Dropped:
            std::snprintf(detail, sizeof detail, " %llu events (bxhost's output fell behind)",
                          static_cast<unsigned long long>(event.count));
            break;
    }
    return line + detail;
}

// The ordered JSON type keeps keys in the order they are assigned, so moving an assignment changes
// the output.
nlohmann::ordered_json toJson(const Report &event) {
    nlohmann::ordered_json json;
    json["time"] = jsonSeconds(event.time);
    json["thread"] = event.thread;
    json["reader"] = event.reader;
    json["event"] = eventName(event);
    switch (event.kind) {
        case Report::Kind::Plug:
        case Report::Kind::Status:
            // Written for named codes too, unlike in the text form.
            json["code"] = event.code;
            break;
        case Report::Kind::Image:
            json["width"] = event.width;
            json["height"] = event.height;
            json["horizontalDpi"] = event.horizontalDpi;
            json["verticalDpi"] = event.verticalDpi;
            // Sequences count from 1, so 0 means the image has no number and the key is left out.
            if (event.sequence > 0) {
                json["sequence"] = event.sequence;
            }
            break;
        case Report::Kind::Started:
        case Report::Kind::Stopped:
            json["result"] = event.code;
            json["resultName"] = resultName(event.code);
            break;
        case Report::Kind::Saved:
            json["sequence"] = event.sequence;
            json["path"] = event.path;
            // The key exists only when saving failed, so its presence marks the failure; path is
            // written in both cases.
            if (!event.error.empty()) {
                json["error"] = event.error;
            }
            break;
        case Report::Kind::Dropped:
            json["count"] = event.count;
            break;
    }
    return json;
}

std::string formatJson(const Report &event) {
    return dumpJson(toJson(event));
}

// Indent -1 puts the value on one line, and `true` escapes non-ASCII characters. With the replace
// handler, invalid UTF-8, for instance in a reader name, becomes U+FFFD instead of throwing.
std::string dumpJson(const nlohmann::ordered_json &value) {
    return value.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
}

// Rounds to whole microseconds to keep the printed number short: 1.23456789 becomes 1234568 / 1e6,
// or 1.234568.
double jsonSeconds(double seconds) {
    return std::round(seconds * 1e6) / 1e6;
}

}  // namespace bxhost
