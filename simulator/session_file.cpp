// The session reader: every line of session.jsonl parsed with nlohmann-json and checked (times in
// order, readers plugged before they act, images inside the folder and as large as their files),
// so that a bad session is refused at load with its file, line and reason.
#include "simulator/session_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>

namespace bxsim {
namespace {

using Json = nlohmann::json;

// Thrown by the checks below and caught only in parseSession, which puts the file and line number
// in front of the text. A thrower therefore gives just the reason and needs no idea of where it is
// in the file.
struct Fault {
    std::string text;
};

std::string shown(std::string_view text) {
    std::string out;
    for (char c : text.substr(0, 60)) {
        out += (c >= 0x20 && c < 0x7f) ? c : '?';
    }
    return text.size() > 60 ? out + "..." : out;
}

// Looks up a required key and throws when it is absent. The result refers into `line`, so it must
// not outlive the parsed line.
const Json &member(const Json &line, const char *name) {
    const auto found = line.find(name);
    if (found == line.end()) {
        throw Fault{std::string("no \"") + name + "\""};
    }
    return *found;
}

std::string text(const Json &line, const char *name, size_t maxBytes) {
    const Json &value = member(line, name);
    if (!value.is_string()) {
        throw Fault{std::string("\"") + name + "\" is not a string"};
    }
    const std::string &s = value.get_ref<const std::string &>();
    if (s.empty() || s.size() > maxBytes || s.find('\0') != std::string::npos) {
        throw Fault{std::string("\"") + name + "\" is empty, longer than " +
                    std::to_string(maxBytes) + " bytes or holds a NUL"};
    }
    return s;
}

// Accepts only what the JSON parser stored as an unsigned integer, so -1, 5.0 and "5" are all
// refused. The type test comes first, so get never runs on a value that is not a number.
uint64_t whole(const Json &line, const char *name, uint64_t max) {
    const Json &value = member(line, name);
    if (!value.is_number_unsigned() || value.get<uint64_t>() > max) {
        throw Fault{std::string("\"") + name + "\" is not a whole number of 0.." +
                    std::to_string(max)};
    }
    return value.get<uint64_t>();
}

// One reader of the replay under construction, and what its current plug has shown.
struct Track {
    // Built up line by line and moved out by finish, after which this track is spent.
    ScenarioReader reader;
    // Runs parallel to lastImageMs: plug() appends to both, so entry n of each belongs to the same
    // plug, and back() is the current or latest one.
    std::vector<std::shared_ptr<ImageList>> lists;  // one per plug
    std::vector<uint64_t> lastImageMs;              // per plug: its last image's recorded time
    bool plugged = false;
    bool capturing = false;
    // When the current capture began. It has meaning only while `capturing` is true, and image()
    // counts each image's due time from it.
    uint64_t captureMs = 0;
};

class SessionParser {
  public:
    SessionParser(const std::string &folder, bool hold, const ImageProbe &probe)
        : folder_(folder), probe_(probe), hold_(hold) {}

    // Tests for an object before the key is used, so a first line such as [] or 7 gets the same
    // message as one with a wrong "session" value. The version must be the integer 1; 1.0 or "1"
    // is refused and shown as it was written.
    void header(const Json &line) {
        const auto name = line.is_object() ? line.find("session") : line.end();
        if (!line.is_object() || name == line.end() || *name != "bxhost record") {
            throw Fault{"not a session: the first line lacks \"session\": \"bxhost record\""};
        }
        const auto version = line.find("version");
        if (version == line.end() || !version->is_number_unsigned() ||
            version->get<uint64_t>() != 1) {
            throw Fault{"session version " +
                        shown(version == line.end() ? "none" : version->dump()) +
                        " (this library reads version 1)"};
        }
    }

    // Returns true for the end line.
    bool event(const Json &line) {
        if (!line.is_object()) {
            throw Fault{"not a JSON object"};
        }
        const Json &time = member(line, "time");
        if (!time.is_number() || !std::isfinite(time.get<double>()) || time.get<double>() < 0 ||
            time.get<double>() * 1000 > static_cast<double>(kMaxScenarioMs)) {
            throw Fault{"\"time\" is not a number of seconds from 0 to a week"};
        }
        const double seconds = time.get<double>();
        if (seconds < lastSeconds_) {
            throw Fault{"time goes backwards (" + std::to_string(seconds) + " s after " +
                        std::to_string(lastSeconds_) + " s)"};
        }
        lastSeconds_ = seconds;
        const auto ms = static_cast<uint64_t>(std::llround(seconds * 1000));
        const std::string kind = text(line, "event", 64);
        if (kind == "end") {
            const uint64_t count = whole(line, "events", UINT32_MAX);
            if (count != events_) {
                throw Fault{"the end line counts " + std::to_string(count) + " events, the file " +
                            std::to_string(events_)};
            }
            // A recording ended by its count or time holds no unplug: its readers leave where
            // it ended, so a host's capture ends by its own rules instead of waiting for ever.
            for (const auto &plugged : current_) {
                if (!hold_) {
                    addEvent(tracks_[plugged.second], ms, false);
                    tracks_[plugged.second].reader.events.back().recordingEnd = true;
                }
            }
            return true;
        }
        ++events_;
        const std::string id = text(line, "reader", 64);
        if (kind == "plugged") {
            plug(id, line, ms);
            return false;
        }
        Track &track = current(id, kind);
        if (kind == "unplugged") {
            track.plugged = false;
            track.capturing = false;
            current_.erase(id);
            addEvent(track, ms, false);
        } else if (kind == "capture-started") {
            const Json &result = member(line, "result");
            if (!result.is_number_integer()) {
                throw Fault{"\"result\" is not a whole number"};
            }
            if (result.get<int64_t>() == 0 && !track.capturing) {
                track.capturing = true;
                track.captureMs = ms;
            }
        } else if (kind == "capture-stopped") {
            track.capturing = false;
        } else if (kind == "image") {
            image(track, line, ms);
        } else if (kind != "finger-down" && kind != "finger-up") {
            throw Fault{"unknown event '" + shown(kind) +
                        "' (plugged, unplugged, capture-started, finger-down, image, finger-up, "
                        "capture-stopped, end)"};
        }
        return false;
    }

    std::vector<ScenarioReader> finish(bool fast) {
        std::vector<ScenarioReader> readers;
        for (Track &track : tracks_) {
            lead(track);
            track.reader.replayOf = folder_;
            track.reader.hold = hold_;
            for (const auto &list : track.lists) {
                list->cycle = false;
                list->timed = !fast;
                track.reader.plugImages.push_back(list);
            }
            readers.push_back(std::move(track.reader));
        }
        return readers;
    }

  private:
    // The plug-in reports a plug or an unplug at its next enumeration, some seconds after it
    // happened: each is replayed kLeadMs before its recorded time, so the plug-in's pass at
    // about the recorded moment sees it, but never out of order, and an unplug never before
    // the last image of its plug. A leave where the recording ended is no report: it comes at
    // that end, not before, so a host replaying the recording meets it where the recorder ended.
    static constexpr uint64_t kLeadMs = 2500;
    static void lead(Track &track) {
        std::vector<PlugEvent> &events = track.reader.events;
        size_t plug = 0;
        for (size_t i = 0; i < events.size(); ++i) {
            uint64_t at = events[i].recordingEnd
                              ? events[i].atMs
                              : events[i].atMs - std::min(events[i].atMs, kLeadMs);
            if (events[i].plug) {
                ++plug;
            } else if (plug > 0) {
                at = std::max(at, track.lastImageMs[plug - 1] + 1);
            }
            if (i > 0) {
                at = std::max(at, events[i - 1].atMs + 1);
            }
            events[i].atMs = at;
        }
    }

    // Opens a new plug for a reader id. The id only names the reader while it is plugged; the
    // device string decides which track it joins.
    void plug(const std::string &id, const Json &line, uint64_t ms) {
        if (current_.count(id) != 0) {
            throw Fault{"reader " + shown(id) + " is plugged again without an unplug"};
        }
        std::string device = id;  // a recording that could not tell the device string
        if (const auto found = line.find("device"); found != line.end() && !found->is_null()) {
            device = text(line, "device", BXSIM_MAX_DEVICE);
        }
        size_t index = tracks_.size();
        // A device that comes back continues its old track even under another id, giving one
        // reader with two image lists. If the device's track is still plugged, the search passes
        // it by and a further track is made for the same string.
        for (size_t i = 0; i < tracks_.size(); ++i) {
            if (tracks_[i].reader.device == device && !tracks_[i].plugged) {
                index = i;
                break;
            }
        }
        if (index == tracks_.size()) {
            if (tracks_.size() >= kMaxScenarioReaders) {
                throw Fault{"more than " + std::to_string(kMaxScenarioReaders) + " readers"};
            }
            tracks_.emplace_back();
            tracks_.back().reader.device = device;
            tracks_.back().reader.replayed = true;
            tracks_.back().reader.fingerMs = 0;
        }
        Track &track = tracks_[index];
        track.plugged = true;
        track.capturing = false;
        track.lists.push_back(std::make_shared<ImageList>());
        // Starts at the plug's own time, so a plug without images still has a lower bound for its
        // unplug: plugged at 10000 and unplugged at 11000 ms, the unplug is replayed at 10001, not
        // at 8500.
        track.lastImageMs.push_back(ms);
        // An index is kept rather than a pointer, because adding a track can move the whole
        // vector.
        current_[id] = index;
        addEvent(track, ms, true);
    }

    // Finds the track of a plugged reader, or throws with the event's name. The reference holds
    // only until the next plug, which may make tracks_ grow.
    Track &current(const std::string &id, const std::string &kind) {
        const auto found = current_.find(id);
        if (found == current_.end()) {
            throw Fault{shown(kind) + " of reader " + shown(id) + ", which is not plugged"};
        }
        return tracks_[found->second];
    }

    // Appends with strictly rising times: an unplug and a plug both recorded at 5000 ms become
    // 5000 and 5001. The limit counts plugs and unplugs of one track together.
    void addEvent(Track &track, uint64_t ms, bool plug) {
        std::vector<PlugEvent> &events = track.reader.events;
        if (events.size() >= kMaxScenarioEvents) {
            throw Fault{"more than " + std::to_string(kMaxScenarioEvents) +
                        " plug events for device " + shown(track.reader.device)};
        }
        // Events of one device stay in order even when recorded within one millisecond.
        if (!events.empty() && ms <= events.back().atMs) {
            ms = events.back().atMs + 1;
        }
        events.push_back(PlugEvent{ms, plug});
    }

    void image(Track &track, const Json &line, uint64_t ms) {
        if (!track.capturing) {
            throw Fault{"image of reader " + track.reader.device + " while it is not capturing"};
        }
        if (++images_ > kMaxSessionImages) {
            throw Fault{"more than " + std::to_string(kMaxSessionImages) + " images"};
        }
        const std::string file = text(line, "file", 255);
        if (file.find('/') != std::string::npos || file == "." || file == "..") {
            throw Fault{"image file '" + shown(file) +
                        "' is not a plain name inside the session's folder"};
        }
        FileImage image;
        image.path = folder_ + "/" + file;
        image.noFollow = true;
        image.width = static_cast<uint32_t>(whole(line, "width", kMaxFileImageSide));
        image.height = static_cast<uint32_t>(whole(line, "height", kMaxFileImageSide));
        image.dpiX = static_cast<uint32_t>(whole(line, "horizontalDpi", 100000));
        image.dpiY = static_cast<uint32_t>(whole(line, "verticalDpi", 100000));
        image.atMs = ms - std::min(ms, track.captureMs);
        GreyImage facts;
        if (std::string fault = probe_(image.path, facts); !fault.empty()) {
            throw Fault{"image " + file + ": " + fault};
        }
        if (facts.width != image.width || facts.height != image.height) {
            throw Fault{"image " + file + " is " + std::to_string(facts.width) + " x " +
                        std::to_string(facts.height) + " pixels, the line says " +
                        std::to_string(image.width) + " x " + std::to_string(image.height)};
        }
        track.lists.back()->images.push_back(std::move(image));
        track.lastImageMs.back() = ms;
    }

    const std::string &folder_;
    const ImageProbe &probe_;
    const bool hold_;
    std::vector<Track> tracks_;
    std::map<std::string, size_t> current_;  // reader id -> its track while plugged
    double lastSeconds_ = 0;
    // Lines accepted by event() so far, without the header and the end line.
    uint64_t events_ = 0;
    size_t images_ = 0;
};

}  // namespace

std::string parseSession(std::string_view text, const std::string &folder, ReplayOptions options,
                         const ImageProbe &probe, std::vector<ScenarioReader> &out,
                         const std::atomic<int> *interrupt) {
    const std::string file = folder + "/session.jsonl";
    SessionParser parser(folder, options.hold, probe);
    size_t lineNumber = 0;
    size_t start = 0;
    bool ended = false;
    try {
        if (text.size() > kMaxSessionBytes) {
            throw Fault{"larger than " + std::to_string(kMaxSessionBytes >> 20) + " MiB"};
        }
        while (start < text.size()) {
            ++lineNumber;
            if (std::string stop = loadStopped(interrupt); !stop.empty()) {
                throw Fault{stop};
            }
            const size_t newline = text.find('\n', start);
            if (newline == std::string_view::npos) {
                throw Fault{"truncated: the last line has no end"};
            }
            const std::string_view line = text.substr(start, newline - start);
            start = newline + 1;
            if (ended) {
                throw Fault{"a line after the end line"};
            }
            if (line.size() > kMaxSessionLine) {
                throw Fault{"line longer than " + std::to_string(kMaxSessionLine) + " bytes"};
            }
            Json parsed = Json::parse(line, nullptr, false);
            if (parsed.is_discarded()) {
                throw Fault{"does not parse as JSON: " + shown(line)};
            }
            if (lineNumber == 1) {
                parser.header(parsed);
            } else {
                ended = parser.event(parsed);
            }
        }
        if (lineNumber == 0) {
            throw Fault{"empty file"};
        }
        if (!ended) {
            ++lineNumber;  // where the end line should be
            throw Fault{"truncated: no end line (the recording did not finish)"};
        }
        out = parser.finish(options.fast);
    } catch (const Fault &fault) {
        return file + (lineNumber > 0 ? ": line " + std::to_string(lineNumber) : std::string()) +
               ": " + fault.text;
    } catch (const Json::exception &error) {
        // A value of the wrong type where a number was read.
        return file + ": line " + std::to_string(lineNumber) + ": " + shown(error.what());
    }
    return "";
}

std::string loadSession(const std::string &folder, ReplayOptions options, LoadBudget &budget,
                        std::vector<ScenarioReader> &out) {
    const std::string file = folder + "/session.jsonl";
    // The session and its images are taken by where they resolve, not by name: a symbolic link
    // inside the folder that leads out of it is refused, and the resolved path is what is read
    // (without following a link put there since).
    char resolved[PATH_MAX];
    if (::realpath(folder.c_str(), resolved) == nullptr) {
        return "cannot read session " + file + ": " + std::strerror(errno);
    }
    const std::string inside = std::string(resolved) + "/";
    char sessionTarget[PATH_MAX];
    if (::realpath(file.c_str(), sessionTarget) == nullptr) {
        return "cannot read session " + file + ": " + std::strerror(errno);
    }
    if (std::string(sessionTarget).rfind(inside, 0) != 0) {
        return "cannot read session " + file + ": resolves to " + sessionTarget +
               ", outside the session's folder";
    }
    std::vector<unsigned char> content;
    if (std::string fault = readRegularFile(sessionTarget, kMaxSessionBytes, O_NOFOLLOW, content);
        !fault.empty()) {
        return "cannot read session " + file + ": " + fault;
    }
    const ImageProbe decode = [&](std::string &path, GreyImage &facts) -> std::string {
        if (std::string stop = budget.interrupted(); !stop.empty()) {
            return stop;
        }
        char target[PATH_MAX];
        if (::realpath(path.c_str(), target) == nullptr) {
            return std::strerror(errno);
        }
        if (std::string(target).rfind(inside, 0) != 0) {
            return std::string("resolves to ") + target + ", outside the session's folder";
        }
        path = target;
        return budget.facts(path, facts, O_NOFOLLOW);
    };
    return parseSession(
        std::string_view(reinterpret_cast<const char *>(content.data()), content.size()), folder,
        options, decode, out, budget.interrupt());
}

}  // namespace bxsim
