// What bxhost reports: one record per plug-in callback or host action, and its two renderings,
// a line for people and a JSON object (one per line) for scripts.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace bxhost {

struct Report {
    enum class Kind {
        Plug,     // PlugCallback: code 21 or 20 (or whatever the plug-in sent)
        Status,   // StatusCallback: code 11 or 10 (or whatever the plug-in sent)
        Image,    // ImageCallback: size and resolution
        Started,  // bxhost's startCapture call and its result
        Saved,    // a PNG file written (or not: error)
        Stopped,  // a stopCapture made for the live view's page, and its result
        Dropped,  // `count` events lost because bxhost's output fell behind (watch, view)
    };
    Kind kind = Kind::Plug;
    double time = 0;   // seconds since bxhost started (monotonic clock)
    pid_t thread = 0;  // kernel thread id of the thread the callback came on
    std::string reader;
    int32_t code = 0;  // event code (Plug, Status) or result code (Started, Stopped)
    int32_t width = 0, height = 0, horizontalDpi = 0, verticalDpi = 0;  // Image
    uint64_t count = 0;                                                 // Dropped
    int sequence = 0;   // Image: the number the image is saved under (0: not saved); Saved
    std::string path;   // Saved
    std::string error;  // Saved: why the file could not be written
    struct timespec captured {};  // Image: wall-clock time of the callback
    // Image, when the session keeps pixels: width * height bytes, row by row (else null).
    std::shared_ptr<const std::vector<unsigned char>> pixels;
};

// "plugged", "unplugged", "finger-down", "finger-up", "image", "capture-started", "saved",
// "capture-stopped", or "event" for a code that the plug-in interface does not define.
const char *eventName(const Report &event);

// "   1.503  tid 4242  Upek1  image 256x360 500x500 dpi"
std::string formatText(const Report &event);

// {"time":1.503021,"thread":4242,"reader":"Upek1","event":"image","width":256,...}, as an
// object whose keys keep that order.
nlohmann::ordered_json toJson(const Report &event);
// The same, as one line of text (see dumpJson).
std::string formatJson(const Report &event);

// `value` on one line, in ASCII (other characters as \u escapes); bytes that are not valid UTF-8
// become U+FFFD, so that any text the plug-in or the file system gives makes valid JSON.
std::string dumpJson(const nlohmann::ordered_json &value);

// Seconds as bxhost's JSON gives them: to the microsecond.
double jsonSeconds(double seconds);

// Seconds since the first call in this process (bxhost calls it at start-up).
double secondsSinceStart();

}  // namespace bxhost
