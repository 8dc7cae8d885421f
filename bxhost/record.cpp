// bxhost record: every reader's events and images into a session folder (session.jsonl and one
// PNG per image) that the simulator replays, until Ctrl-C, --seconds or every reader's --count.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bxhost/commands.h"
#include "bxhost/device_info.h"
#include "bxhost/events.h"
#include "bxhost/host.h"
#include "bxhost/image_writer.h"
#include "bxhost/loop.h"
#include "bxhost/record_writer.h"
#include "threads/mutex.h"

namespace bxhost {
namespace {

using Json = nlohmann::ordered_json;

// The writer's bounds: some 100 MiB of pixels or 256 images wait at most; a capture thread
// waits at most this long for room before the recording fails.
constexpr size_t kQueuedImages = 256;
constexpr size_t kQueuedBytes = 96u << 20;
constexpr std::chrono::milliseconds kRoomWait{30000};

const char *const kSessionName = "session.jsonl";
// The longest session file --replace reads to learn which images are the old recording's.
constexpr std::uintmax_t kMaxOldSessionBytes = 64u << 20;

// session.jsonl, written in the recording's private folder (see Staging), where only a
// finished recording leaves it.
class SessionFile {
  public:
    ~SessionFile() {
        if (file_ != nullptr) {
            std::fclose(file_);
        }
    }

    // Creates `path`; messages name `shown`, the place it is for.
    Status open(const std::string &path, const std::string &shown) {
        shown_ = shown;
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 || fchmod(fd, outputFileMode()) != 0 || (file_ = fdopen(fd, "w")) == nullptr) {
            const std::string reason = std::strerror(errno);
            if (fd >= 0) {
                ::close(fd);
            }
            return Failure{"cannot write " + shown_ + ": " + reason};
        }
        return {};
    }

    void header(const Json &value) {
        const std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
        if (std::fprintf(file_, "%s\n", text.c_str()) < 0) {
            failed();
        }
    }

    // `value`'s members after "time" first, written to the microsecond (a double's shortest
    // form would show 0.0028769999999999998).
    void line(double time, const Json &value) {
        const std::string rest = value.dump(-1, ' ', false, Json::error_handler_t::replace);
        char head[48];
        std::snprintf(head, sizeof head, "{\"time\":%.6f%s", time, rest.size() > 2 ? "," : "");
        if (std::fprintf(file_, "%s%s\n", head, rest.c_str() + 1) < 0) {
            failed();
        }
    }

    // Flushes, syncs and closes; fails with the first write that failed.
    Status commit() {
        if (std::fflush(file_) != 0 || fsync(fileno(file_)) != 0) {
            failed();
        }
        if (std::fclose(file_) != 0) {
            failed();
        }
        file_ = nullptr;
        return written_;
    }

  private:
    void failed() {
        if (written_) {
            written_ = Failure{"cannot write " + shown_ + ": " + std::strerror(errno)};
        }
    }

    std::string shown_;
    FILE *file_ = nullptr;
    Status written_;  // the first failure
};

// The recording under way: a private folder inside the session's folder that holds the new
// session.jsonl and its images until the recording is complete. Only then do they take their
// places (and the old recording's, with --replace); a recording that fails or is abandoned
// takes its folder with it, leaving the session's folder as it was.
class Staging {
  public:
    ~Staging() { remove(); }

    Status create(const std::string &folder) {
        std::string pattern = folder + "/.bxhost-record.XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            return Failure{"cannot write to " + folder + ": " + std::strerror(errno)};
        }
        path_ = pattern;
        return {};
    }
    const std::string &path() const { return path_; }

    // Removes the folder and whatever is left in it.
    void remove() {
        if (!path_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(path_, ignored);
            path_.clear();
        }
    }

  private:
    std::string path_;
};

// Whether `name` is a file name in a session's own folder: no path, not hidden.
bool plainName(const std::string &name) {
    return !name.empty() && name[0] != '.' && name.find('/') == std::string::npos;
}

// The images of the recording `sessionPath` holds (its image lines' files). A failure says why
// the session cannot be read, after "cannot replace SESSION: ".
Result<std::set<std::string>> recordingFiles(const std::string &sessionPath) {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(sessionPath, error);
    if (error) {
        return Failure{error.message()};
    }
    if (size > kMaxOldSessionBytes) {
        return Failure{"larger than " + std::to_string(kMaxOldSessionBytes >> 20) + " MiB"};
    }
    // Not to block on a FIFO put in its place; regular files only.
    const int fd = ::open(sessionPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    struct stat status {};
    if (fd < 0 || fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        const std::string reason = fd < 0 ? std::strerror(errno) : "not a regular file";
        if (fd >= 0) {
            ::close(fd);
        }
        return Failure{reason};
    }
    FILE *file = fdopen(fd, "r");
    if (file == nullptr) {
        ::close(fd);
        return Failure{std::strerror(errno)};
    }
    std::set<std::string> files;
    char *line = nullptr;
    size_t capacity = 0;
    std::uintmax_t read = 0;
    ssize_t length = 0;
    while (read <= kMaxOldSessionBytes && (length = getline(&line, &capacity, file)) > 0) {
        read += static_cast<std::uintmax_t>(length);
        const Json value = Json::parse(line, line + length, nullptr, false);
        // Members of another type than a recording's are no image of it (and value() would
        // throw on them).
        if (value.is_object() && value.contains("event") && value["event"] == "image" &&
            value.contains("file") && value["file"].is_string()) {
            const std::string name = value["file"].get<std::string>();
            if (plainName(name)) {
                files.insert(name);
            }
        }
    }
    std::free(line);
    std::fclose(file);
    return files;
}

// Moves the finished recording in `staging` (its session and the images `files`) into
// `folder`, after the old recording there (its session and `oldFiles`) when `replacing`.
// Nothing is touched before every new name is known to be free or the old recording's.
Status publish(const std::string &folder, const std::string &staging,
               const std::vector<std::string> &files, const std::set<std::string> &oldFiles,
               bool replacing) {
    const std::string sessionPath = folder + "/" + kSessionName;
    struct stat status {};
    if (!replacing && lstat(sessionPath.c_str(), &status) == 0) {
        return Failure{"cannot write " + sessionPath +
                       ": a session appeared there while recording"};
    }
    for (const std::string &name : files) {
        const std::string path = folder + "/" + name;
        if (lstat(path.c_str(), &status) == 0 && oldFiles.count(name) == 0) {
            return Failure{"cannot write " + path +
                           ": a file of that name exists already (not replaced)"};
        }
    }
    // The old recording is set aside in the staging folder, not removed: until the new one is
    // in place it can be put back, and a bxhost killed meanwhile leaves it there (in the folder's
    // hidden .bxhost-record.* folder, under .old-recording/), never lost. The staging folder goes,
    // with it, once the new recording is in.
    const std::string aside = staging + "/.old-recording";
    std::vector<std::string> setAside;  // in the order moved: the session first
    const auto putBack = [&] {
        for (auto name = setAside.rbegin(); name != setAside.rend(); ++name) {
            ::rename((aside + "/" + *name).c_str(), (folder + "/" + *name).c_str());
        }
    };
    const auto setOneAside = [&](const std::string &name) -> Status {
        const std::string path = folder + "/" + name;
        if (::rename(path.c_str(), (aside + "/" + name).c_str()) == 0) {
            setAside.push_back(name);
        } else if (errno != ENOENT) {
            return Failure{"cannot set the old recording's " + path +
                           " aside: " + std::strerror(errno)};
        }
        return {};
    };
    if (replacing) {
        if (mkdir(aside.c_str(), 0700) != 0) {
            return Failure{"cannot set the old recording aside in " + aside + ": " +
                           std::strerror(errno)};
        }
        // The session goes first: from here on the folder claims no recording until the new
        // one is whole.
        Status error = setOneAside(kSessionName);
        for (auto name = oldFiles.begin(); error.ok() && name != oldFiles.end(); ++name) {
            error = setOneAside(*name);
        }
        if (!error.ok()) {
            putBack();
            return Failure{error.message() + " (the old recording is as it was)"};
        }
    }
    // The images, then the session that names them. A failure takes back the images moved, so
    // that none is left without its session, and puts the old recording back.
    Status error;
    size_t moved = 0;
    for (; moved < files.size() && error.ok(); ++moved) {
        const std::string path = folder + "/" + files[moved];
        error = moveWithoutReplacing(staging + "/" + files[moved], path, path);
    }
    if (error.ok()) {
        error = moveWithoutReplacing(staging + "/" + kSessionName, sessionPath, sessionPath);
    } else {
        --moved;  // the one that failed is still in the staging folder
    }
    if (!error.ok()) {
        for (size_t i = 0; i < moved; ++i) {
            unlink((folder + "/" + files[i]).c_str());
        }
        putBack();
        return Failure{error.message() + (replacing ? " (the old recording is as it was)" : "")};
    }
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        ::close(fd);
    }
    return {};
}

// The device strings of readers: the plug-in's interface does not say which id is which
// device, so a newly reported id gets the first device string in the reader library's own list
// that no reader still attached holds. Exact when readers arrive one per enumeration pass, and
// when several arrive in one pass in the library's order, as the plug-in reports them.
class DevicePairing {
  public:
    explicit DevicePairing(void *readerHandle) : readerHandle_(readerHandle) {}

    // The device of a newly plugged `id`, or nullopt when the library names no free one.
    std::optional<std::string> plugged(const std::string &id) {
        const DeviceList list = askReaderLibrary(readerHandle_);
        if (!list) {
            return std::nullopt;
        }
        std::map<std::string, int> taken;
        for (const auto &[other, device] : devices_) {
            ++taken[device];
        }
        for (const std::string &device : *list) {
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

// record's plan: the options checked, the folder ready, and with --replace the old recording's
// images known.
struct RecordPlan {
    std::string folder;
    std::string sessionPath;
    std::set<std::string> oldFiles;  // the images of the recording replaced
    bool replacing = false;
    int count = kUnlimitedImages;  // images per reader, then its capture stops
    std::string reader;            // --reader, or "" for every reader
    double seconds = 0;            // --seconds, 0 for none
    bool quiet = false;
};

Result<RecordPlan> planRecord(const Options &options) {
    RecordPlan plan;
    plan.folder = options.folder;
    if (Status ready = prepareOutputFolder(plan.folder); !ready) {
        return ready.failure();
    }
    plan.sessionPath = plan.folder + "/" + kSessionName;
    struct stat existing {};
    if (lstat(plan.sessionPath.c_str(), &existing) == 0) {
        if (!options.replace) {
            return Failure{plan.folder + " holds a session already (" + plan.sessionPath +
                           "): give another folder, or --replace"};
        }
        Result<std::set<std::string>> old = recordingFiles(plan.sessionPath);
        if (!old) {
            return Failure{"cannot replace " + plan.sessionPath + ": " + old.message()};
        }
        plan.oldFiles = std::move(*old);
        plan.replacing = true;
    }
    plan.count = options.count > 0 ? options.count : kUnlimitedImages;
    plan.reader = options.reader;
    plan.seconds = options.seconds;
    plan.quiet = options.verbosity == Verbosity::Quiet;
    return plan;
}

// The session's image sink: on the capture thread, each image wanted gets its number and its
// file in the staging folder and goes to the writer, which may make the thread wait for room.
class ImageSink {
  public:
    ImageSink(const RecordPlan &plan, const std::string &staging, RecordWriter &writer)
        : plan_(plan), staging_(staging), writer_(writer) {}

    // Never throws: out of memory, the image gets no file, and the recording fails at its event.
    void operator()(Report &event, const unsigned char *pixels) noexcept {
        try {
            const int sequence = number(event.reader);
            if (sequence == 0) {
                return;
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
                names_.expand(event.reader, sequence, event.captured, ImageFormat::Png);
            image.path = staging_ + "/" + name;
            image.shownPath = plan_.folder + "/" + name;
            if (writer_.push(std::move(image))) {
                event.sequence = sequence;
                event.path = name;
            }
        } catch (...) {
        }
    }

  private:
    // The next number of `reader`'s images, or 0 once it has its count.
    int number(const std::string &reader) BX_EXCLUDES(mutex_) {
        bx::MutexLock lock(mutex_);
        int &kept = numbered_[reader];
        return kept >= plan_.count ? 0 : ++kept;
    }

    const RecordPlan &plan_;
    const std::string staging_;
    RecordWriter &writer_;
    const NamePattern names_ = *NamePattern::parse(kDefaultName);
    // Owner: this sink. Rule: guards numbered_, the images given a number so far per reader;
    // taken by the capture threads only, never across a call.
    bx::Mutex mutex_;
    std::map<std::string, int> numbered_ BX_GUARDED_BY(mutex_);
};

// The recording under way: each event of a reader wanted becomes a line of the session, and a
// reader with its count is stopped from here, the main thread.
class Recorder : public EventHandler {
  public:
    Recorder(const RecordPlan &plan, Host &host, SessionFile &session, double start)
        : plan_(plan),
          host_(host),
          session_(session),
          clock_(start),
          pairing_(host.loaded().readerHandle) {
        if (plan.seconds > 0) {
            endBy_ = after(plan.seconds);
        }
    }

    Clock::time_point wakeAt() override {
        Clock::time_point until = forever();
        if (quietFrom_ && Clock::now() < *quietFrom_) {
            until = std::min(until, *quietFrom_);
        }
        if (endBy_) {
            until = std::min(until, *endBy_);
        }
        return until;
    }
    void handle(const std::deque<Report> &events) override {
        for (const Report &event : events) {
            record(event);
        }
        flushOutput();
    }
    bool done() override;

    // Stops every capture still running, once nothing more is to be kept.
    void stopAll();
    // The session's end line; then the first failure, if any, of the recording.
    Status end() {
        session_.line(clock_.at(secondsSinceStart()), Json{{"event", "end"}, {"events", events_}});
        return failure_;
    }
    const std::vector<std::string> &files() const { return files_; }
    uint64_t events() const { return events_; }

  private:
    void record(const Report &event);
    // Each fills `line` and says whether it is to be written.
    bool plug(const Report &event, bool wanted, Json &line);
    bool status(const Report &event);
    bool image(const Report &event, bool wanted, Json &line);
    void stop(const std::string &id, Report stopped);

    const RecordPlan &plan_;
    Host &host_;
    SessionFile &session_;
    SessionClock clock_;
    DevicePairing pairing_;
    std::optional<Clock::time_point> endBy_;      // --seconds
    std::optional<Clock::time_point> quietFrom_;  // the first pass is over then
    std::map<std::string, Track> tracks_;
    std::vector<std::string> files_;  // the images the session names, in order
    uint64_t events_ = 0;
    Status failure_;  // the first that ends the recording
};

void Recorder::record(const Report &event) {
    const bool wanted = plan_.reader.empty() || plan_.reader == event.reader;
    if (event.kind == Report::Kind::Saved ||
        (event.kind != Report::Kind::Plug && tracks_.count(event.reader) == 0)) {
        return;
    }
    const double time = clock_.at(event.time);
    Json line{{"event", eventName(event)}, {"reader", event.reader}};
    bool keep = true;
    switch (event.kind) {
        case Report::Kind::Dropped:  // only once released, past the session's end
        case Report::Kind::Saved:
            return;
        case Report::Kind::Plug:
            keep = plug(event, wanted, line);
            break;
        case Report::Kind::Started:
        case Report::Kind::Stopped:
            line["result"] = event.code;
            if (event.kind == Report::Kind::Started) {
                tracks_[event.reader].started = event.code == kOk;
                tracks_[event.reader].failed = event.code != kOk;
                if (event.code != kOk) {
                    fail(callFailure("startCapture", event.reader, event.code));
                }
            }
            break;
        case Report::Kind::Status:
            keep = status(event);
            break;
        case Report::Kind::Image:
            keep = image(event, wanted, line);
            break;
    }
    if (!keep || !wanted) {
        return;
    }
    session_.line(time, line);
    ++events_;
    if (!plan_.quiet && event.kind == Report::Kind::Image) {
        std::printf("%s %d %s\n", event.reader.c_str(), tracks_[event.reader].images,
                    event.path.c_str());
    }
}

bool Recorder::plug(const Report &event, bool wanted, Json &line) {
    std::optional<std::string> device;
    if (event.code == kPlugged) {
        quietFrom_ = after(kQuietSeconds);
        device = pairing_.plugged(event.reader);
        if (wanted) {
            tracks_[event.reader] = Track{};
        }
    } else if (event.code == kUnplugged) {
        device = pairing_.unplugged(event.reader);
        if (auto found = tracks_.find(event.reader); found != tracks_.end()) {
            found->second.gone = true;
        }
    } else {
        return false;
    }
    line["device"] = device ? Json(*device) : Json(nullptr);
    return true;
}

bool Recorder::status(const Report &event) {
    Track &track = tracks_[event.reader];
    const bool closesImage = event.code == kFingerUp && track.afterImage;
    track.afterImage = false;
    // After its last image a reader's next finger-down belongs to no image kept.
    return (event.code == kFingerDown || event.code == kFingerUp) &&
           (track.images < plan_.count || closesImage);
}

bool Recorder::image(const Report &event, bool wanted, Json &line) {
    Track &track = tracks_[event.reader];
    if (track.images >= plan_.count) {
        return false;
    }
    if (event.path.empty()) {
        failure_ = Failure{"image " + std::to_string(track.images + 1) + " of " + event.reader +
                           " could not be queued for writing"};
        return false;
    }
    ++track.images;
    track.afterImage = true;
    line["width"] = event.width;
    line["height"] = event.height;
    line["horizontalDpi"] = event.horizontalDpi;
    line["verticalDpi"] = event.verticalDpi;
    line["file"] = event.path;
    if (wanted) {
        files_.push_back(event.path);
    }
    if (track.images == plan_.count && !track.stopped && track.started) {
        // Every image wanted is in hand: its capture stops, from the main thread.
        track.stopped = true;
        host_.session().stopping(event.reader);
        stop(event.reader, event);
    }
    return true;
}

// Calls stopCapture for `id` and reports its result as the event `stopped`.
void Recorder::stop(const std::string &id, Report stopped) {
    stopped.kind = Report::Kind::Stopped;
    stopped.reader = id;
    stopped.code = host_.driver().stopCapture(id.c_str());
    stopped.time = secondsSinceStart();
    host_.session().report(stopped);
}

bool Recorder::done() {
    if (!failure_.ok() || !host_.session().writeFailure().empty()) {
        return true;
    }
    if (endBy_ && Clock::now() >= *endBy_) {
        return true;
    }
    const bool passOver = quietFrom_ && Clock::now() >= *quietFrom_;
    return plan_.count != kUnlimitedImages && passOver && !tracks_.empty() &&
           std::all_of(tracks_.begin(), tracks_.end(), [&](const auto &entry) {
               const Track &track = entry.second;
               return track.gone || track.failed || track.images >= plan_.count;
           });
}

void Recorder::stopAll() {
    host_.session().stopStarting();
    // Nothing after this point is kept: no capture thread may wait for room while its capture
    // is stopped.
    host_.session().release();
    for (auto &[id, track] : tracks_) {
        if (track.started && !track.stopped && !track.gone) {
            track.stopped = true;
            stop(id, Report{});
        }
    }
}

// The recording's last steps: the images written, the session committed, both put in place.
Status publishRecording(const RecordPlan &plan, Status failure, RecordWriter &writer,
                        SessionFile &session, const Staging &staging,
                        const std::vector<std::string> &files) {
    // The writer's failure is the cause of any image that could not be queued: it goes first.
    if (Status written = writer.finish(); !written) {
        failure = std::move(written);
    }
    if (failure.ok()) {
        failure = session.commit();
    }
    const char *kept = plan.replacing ? " (no session written; the old one is as it was)"
                                      : " (no session written)";
    if (failure.ok()) {
        failure = publish(plan.folder, staging.path(), files, plan.oldFiles, plan.replacing);
        kept = "";
    }
    if (!failure.ok()) {
        return Failure{failure.message() + kept, failure.exitCode()};
    }
    return {};
}

}  // namespace

int runRecord(SignalWatcher &signals, const Options &options) {
    Result<RecordPlan> planned = planRecord(options);
    if (!planned) {
        return failWith(planned.failure());
    }
    const RecordPlan &plan = *planned;
    Staging staging;
    SessionFile session;
    if (Status ready = staging.create(plan.folder);
        !ready || !(ready = session.open(staging.path() + "/" + kSessionName, plan.sessionPath))) {
        return failWith(ready.failure());
    }
    Host host(signals, options);
    // The first image that cannot be written ends the recording at once: every capture thread
    // waiting for the writer or the main thread is released, and the main thread woken.
    RecordWriter writer(kQueuedImages, kQueuedBytes, kRoomWait,
                        [&host](const std::string &error) { host.session().writeFailed(error); });
    ImageSink sink(plan, staging.path(), writer);
    SessionConfig config;
    config.startOnPlug = true;
    config.onlyReader = plan.reader;
    config.imageSink = [&sink](Report &event, const unsigned char *pixels) { sink(event, pixels); };
    const double start = secondsSinceStart();
    session.header(Json{{"session", "bxhost record"},
                        {"version", 1},
                        {"readerLibrary", readerLibraryPath(options)},
                        {"plugin", pluginPath(options)}});
    if (const Status opened = host.open(config); !opened) {
        return opened.exitCode();
    }
    Recorder recorder(plan, host, session, start);
    runEventLoop(host.session(), recorder, false);
    recorder.stopAll();
    if (!host.close({})) {
        abandon();
    }
    recorder.handle(host.session().next(Clock::now()));
    const Status recorded =
        publishRecording(plan, recorder.end(), writer, session, staging, recorder.files());
    if (!recorded) {
        fail(recorded.message());
        return host.exitCode(recorded.exitCode());
    }
    if (!plan.quiet) {
        std::printf("session of %llu events: %s\n",
                    static_cast<unsigned long long>(recorder.events()), plan.sessionPath.c_str());
    }
    return host.exitCode(flushOutput() == OutputState::Failed ? kExitFailure : kExitOk);
}

}  // namespace bxhost
