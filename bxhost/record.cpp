// bxhost record: every reader's events and images into a session folder (session.jsonl and one
// PNG per image) that the simulator replays, until Ctrl-C, --seconds or every reader's --count.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "bxhost/commands.h"
#include "bxhost/device_info.h"
#include "bxhost/events.h"
#include "bxhost/host.h"
#include "bxhost/record_writer.h"

namespace bxhost {
namespace {

using Json = nlohmann::ordered_json;

// The writer's bounds: some 100 MiB of pixels or 256 images wait at most; a capture thread
// waits at most this long for room before the recording fails.
constexpr size_t kQueuedImages = 256;
constexpr size_t kQueuedBytes = 96u << 20;
constexpr std::chrono::milliseconds kRoomWait{30000};

const char *const kSessionName = "session.jsonl";

// session.jsonl, written under a temporary name in the folder and renamed into place by
// commit(), so the name stands only for a finished session.
class SessionFile {
  public:
    ~SessionFile() {
        if (file_ != nullptr) {
            std::fclose(file_);
            unlink(temporary_.c_str());
        }
    }

    std::string open(const std::string &folder) {
        final_ = folder + "/" + kSessionName;
        temporary_ = folder + "/." + kSessionName + ".XXXXXX";
        const int fd = mkostemp(temporary_.data(), O_CLOEXEC);
        if (fd < 0 || (file_ = fdopen(fd, "w")) == nullptr) {
            const std::string reason = std::strerror(errno);
            if (fd >= 0) {
                ::close(fd);
                unlink(temporary_.c_str());
            }
            return "cannot create a file in " + folder + ": " + reason;
        }
        const mode_t mask = umask(022);
        umask(mask);
        fchmod(fd, 0666 & ~mask);
        return "";
    }

    void header(const Json &value) {
        const std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
        if (std::fprintf(file_, "%s\n", text.c_str()) < 0 && error_.empty()) {
            error_ = "cannot write " + final_ + ": " + std::strerror(errno);
        }
    }

    // `value`'s members after "time" first, written to the microsecond (a double's shortest
    // form would show 0.0028769999999999998).
    void line(double time, const Json &value) {
        const std::string rest = value.dump(-1, ' ', false, Json::error_handler_t::replace);
        char head[48];
        std::snprintf(head, sizeof head, "{\"time\":%.6f%s", time, rest.size() > 2 ? "," : "");
        if (std::fprintf(file_, "%s%s\n", head, rest.c_str() + 1) < 0 && error_.empty()) {
            error_ = "cannot write " + final_ + ": " + std::strerror(errno);
        }
    }

    // Flushes, syncs and renames into place. Returns "" or the failure.
    std::string commit() {
        if (error_.empty() && (std::fflush(file_) != 0 || fsync(fileno(file_)) != 0)) {
            error_ = "cannot write " + final_ + ": " + std::strerror(errno);
        }
        if (std::fclose(file_) != 0 && error_.empty()) {
            error_ = "cannot write " + final_ + ": " + std::strerror(errno);
        }
        file_ = nullptr;
        if (error_.empty() && rename(temporary_.c_str(), final_.c_str()) != 0) {
            error_ = "cannot rename into " + final_ + ": " + std::strerror(errno);
        }
        if (!error_.empty()) {
            unlink(temporary_.c_str());
        }
        return error_;
    }

  private:
    std::string final_;
    std::string temporary_;
    FILE *file_ = nullptr;
    std::string error_;
};

// The device strings of readers: the plug-in's interface does not say which id is which
// device, so a newly reported id gets the first device string in the reader library's own list
// that no reader still attached holds. Exact when readers arrive one per enumeration pass, and
// when several arrive in one pass in the library's order, as the plug-in reports them.
class DevicePairing {
  public:
    explicit DevicePairing(void *readerHandle) : readerHandle_(readerHandle) {}

    // The device of a newly plugged `id`, or nullopt when the library names no free one.
    std::optional<std::string> plugged(const std::string &id) {
        DeviceList list = askReaderLibrary(readerHandle_);
        std::map<std::string, int> taken;
        for (const auto &[other, device] : devices_) {
            ++taken[device];
        }
        for (const std::string &device : list.devices) {
            if (taken[device]-- > 0) {
                continue;
            }
            devices_[id] = device;
            return device;
        }
        return std::nullopt;
    }

    // The device `id` was paired with (nullopt if none); it is free again.
    std::optional<std::string> unplugged(const std::string &id) {
        const auto found = devices_.find(id);
        if (found == devices_.end()) {
            return std::nullopt;
        }
        std::string device = found->second;
        devices_.erase(found);
        return device;
    }

  private:
    void *readerHandle_;
    std::map<std::string, std::string> devices_;  // id -> device, of the attached readers
};

// What the main thread knows of one reader's recording.
struct Track {
    bool started = false;
    bool failed = false;  // startCapture refused
    bool stopped = false;
    bool gone = false;
    int images = 0;           // image events recorded
    bool afterImage = false;  // the last event recorded was an image: its finger-up belongs
};

// Seconds from the start to the microsecond. Events of two threads may be stamped in one order
// and queued in the other: the file's times never go backwards all the same.
class SessionClock {
  public:
    explicit SessionClock(double start) : start_(start) {}
    double at(double time) {
        last_ = std::max(last_, std::round((time - start_) * 1e6) / 1e6);
        return last_;
    }

  private:
    double start_;
    double last_ = 0;
};

}  // namespace

int runRecord(SignalWatcher &signals, const Options &options) {
    const std::string folder = options.folder;
    if (std::string error = prepareOutputFolder(folder); !error.empty()) {
        fail(error);
        return kExitFailure;
    }
    const std::string sessionPath = folder + "/" + kSessionName;
    struct stat existing {};
    if (lstat(sessionPath.c_str(), &existing) == 0) {
        if (!options.replace) {
            fail(folder + " holds a session already (" + sessionPath +
                 "): give another folder, or --replace");
            return kExitFailure;
        }
        // Gone first: while the new session is recorded, its images replace the old ones.
        if (unlink(sessionPath.c_str()) != 0) {
            fail("cannot replace " + sessionPath + ": " + std::strerror(errno));
            return kExitFailure;
        }
    }
    SessionFile session;
    if (std::string error = session.open(folder); !error.empty()) {
        fail(error);
        return kExitFailure;
    }
    const int count = options.count > 0 ? options.count : kUnlimitedImages;
    RecordWriter writer(kQueuedImages, kQueuedBytes, kRoomWait);
    // Per reader: images given a file so far; touched by the capture threads only.
    std::mutex sinkMutex;
    std::map<std::string, int> numbered;
    const NamePattern names = NamePattern::parse(kDefaultName);

    SessionConfig config;
    config.startOnPlug = true;
    config.onlyReader = options.reader;
    config.imageSink = [&](Report &event, const unsigned char *pixels) {
        try {
            int sequence = 0;
            {
                std::lock_guard<std::mutex> lock(sinkMutex);
                int &kept = numbered[event.reader];
                if (kept >= count) {
                    return;
                }
                sequence = ++kept;
            }
            CapturedImage image;
            image.reader = event.reader;
            image.sequence = sequence;
            image.width = event.width;
            image.height = event.height;
            image.horizontalDpi = event.horizontalDpi;
            image.verticalDpi = event.verticalDpi;
            image.captured = event.captured;
            image.pixels.assign(pixels, pixels + static_cast<size_t>(event.width) *
                                                     static_cast<size_t>(event.height));
            const std::string name =
                names.expand(event.reader, sequence, event.captured, ImageFormat::Png);
            image.path = folder + "/" + name;
            image.replaces = options.replace;  // the old session's images of the same names
            if (writer.push(std::move(image))) {
                event.sequence = sequence;
                event.path = name;
            }
        } catch (...) {
            // Out of memory: the image gets no file, and the recording fails at its event.
        }
    };

    Host host(signals, options);
    const double start = secondsSinceStart();
    session.header(Json{{"session", "bxhost record"},
                        {"version", 1},
                        {"readerLibrary", readerLibraryPath(options)},
                        {"plugin", pluginPath(options)}});
    if (auto code = host.open(config)) {
        return *code;
    }
    DevicePairing pairing(host.loaded().readerHandle);
    std::optional<Clock::time_point> endBy;
    if (options.seconds > 0) {
        endBy = after(options.seconds);
    }
    std::optional<Clock::time_point> quietFrom;  // the first pass is over then
    std::map<std::string, Track> tracks;
    uint64_t events = 0;
    std::string failure;
    const bool quiet = options.verbosity == Verbosity::Quiet;

    SessionClock clock(start);
    auto record = [&](const Report &event) {
        const bool wanted = options.reader.empty() || options.reader == event.reader;
        if (event.kind == Report::Kind::Saved ||
            (event.kind != Report::Kind::Plug && tracks.count(event.reader) == 0)) {
            return;
        }
        const double time = clock.at(event.time);
        Json line{{"event", eventName(event)}, {"reader", event.reader}};
        switch (event.kind) {
            case Report::Kind::Dropped:  // only once released, past the session's end
                return;
            case Report::Kind::Plug: {
                std::optional<std::string> device;
                if (event.code == kPlugged) {
                    quietFrom = after(kQuietSeconds);
                    device = pairing.plugged(event.reader);
                    if (wanted) {
                        tracks[event.reader] = Track{};
                    }
                } else if (event.code == kUnplugged) {
                    device = pairing.unplugged(event.reader);
                    if (auto found = tracks.find(event.reader); found != tracks.end()) {
                        found->second.gone = true;
                    }
                } else {
                    return;
                }
                line["device"] = device ? Json(*device) : Json(nullptr);
                break;
            }
            case Report::Kind::Started:
            case Report::Kind::Stopped:
                line["result"] = event.code;
                if (event.kind == Report::Kind::Started) {
                    tracks[event.reader].started = event.code == kOk;
                    tracks[event.reader].failed = event.code != kOk;
                    if (event.code != kOk) {
                        fail(callFailure("startCapture", event.reader, event.code));
                    }
                }
                break;
            case Report::Kind::Status: {
                Track &track = tracks[event.reader];
                const bool closesImage = event.code == kFingerUp && track.afterImage;
                track.afterImage = false;
                // After its last image a reader's next finger-down belongs to no image kept.
                if ((event.code != kFingerDown && event.code != kFingerUp) ||
                    (track.images >= count && !closesImage)) {
                    return;
                }
                break;
            }
            case Report::Kind::Image: {
                Track &track = tracks[event.reader];
                if (track.images >= count) {
                    return;
                }
                if (event.path.empty()) {
                    failure = "image " + std::to_string(track.images + 1) + " of " + event.reader +
                              " could not be queued for writing";
                    return;
                }
                ++track.images;
                track.afterImage = true;
                line["width"] = event.width;
                line["height"] = event.height;
                line["horizontalDpi"] = event.horizontalDpi;
                line["verticalDpi"] = event.verticalDpi;
                line["file"] = event.path;
                if (track.images == count && !track.stopped && track.started) {
                    // Every image wanted is in hand: its capture stops, from the main thread.
                    track.stopped = true;
                    Report stopped = event;
                    stopped.kind = Report::Kind::Stopped;
                    stopped.code = host.driver().stopCapture(event.reader.c_str());
                    stopped.time = secondsSinceStart();
                    host.session().report(stopped);
                }
                break;
            }
            case Report::Kind::Saved:
                return;
        }
        if (!wanted) {
            return;
        }
        session.line(time, line);
        ++events;
        if (!quiet && event.kind == Report::Kind::Image) {
            std::printf("%s %d %s\n", event.reader.c_str(), tracks[event.reader].images,
                        event.path.c_str());
        }
    };

    auto finished = [&](const Track &track) {
        return track.gone || track.failed || track.images >= count;
    };
    for (;;) {
        Clock::time_point until = forever();
        if (quietFrom && Clock::now() < *quietFrom) {
            until = std::min(until, *quietFrom);
        }
        if (endBy) {
            until = std::min(until, *endBy);
        }
        for (const Report &event : host.session().next(until)) {
            record(event);
        }
        flushOutput();
        if (host.session().interruption() != 0 || !failure.empty()) {
            break;
        }
        if (endBy && Clock::now() >= *endBy) {
            break;
        }
        const bool passOver = quietFrom && Clock::now() >= *quietFrom;
        if (count != kUnlimitedImages && passOver && !tracks.empty() &&
            std::all_of(tracks.begin(), tracks.end(),
                        [&](const auto &entry) { return finished(entry.second); })) {
            break;
        }
    }
    host.session().stopStarting();
    for (auto &[id, track] : tracks) {
        if (track.started && !track.stopped && !track.gone) {
            track.stopped = true;
            Report stopped;
            stopped.kind = Report::Kind::Stopped;
            stopped.reader = id;
            stopped.code = host.driver().stopCapture(id.c_str());
            stopped.time = secondsSinceStart();
            host.session().report(stopped);
        }
    }
    if (!host.close({})) {
        abandon();
    }
    for (const Report &event : host.session().next(Clock::now())) {
        record(event);
    }
    session.line(clock.at(secondsSinceStart()), Json{{"event", "end"}, {"events", events}});
    if (std::string error = writer.finish(); !error.empty() && failure.empty()) {
        failure = error;
    }
    if (failure.empty()) {
        failure = session.commit();
    }
    if (!failure.empty()) {
        fail(failure + " (no session written)");
        return host.exitCode(kExitFailure);
    }
    if (!quiet) {
        std::printf("session of %llu events: %s\n", static_cast<unsigned long long>(events),
                    sessionPath.c_str());
    }
    return host.exitCode(flushOutput() == OutputState::Failed ? kExitFailure : kExitOk);
}

}  // namespace bxhost
