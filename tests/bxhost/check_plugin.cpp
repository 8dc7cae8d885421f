// A stand-in capture plug-in for bxhost check's tests: readers (Stand1, or Stand1 and Stand2;
// fresh ids after the next initialize) that keep the contract, or break exactly one rule of it,
// as BXHOST_CHECK_FAULT names:
//   image-without-finger-down  every image comes without its finger-down (11) before it
//   late-callbacks             stopCapture returns before the capture thread has ended, which
//                              then ends its last image whole (its finger-up, or all of
//                              11, image and 10 when the stop came between two images)
//   stop-hangs                 stopCapture on a capturing reader never returns
//   own-stop-hangs             stopCapture from inside the reader's own callback never returns
//   finalize-hangs             finalize never returns
//   wrong-code                 a second startCapture answers 0, not -11
//   ghost                      event 21 names an id that every call then answers -4 for
//   unknown-id-accepted        startCapture and stopCapture of an id never announced answer 0
//   finalize-twice             finalize without initialize answers 0, not -9
//   ids-reused                 initialize after finalize announces the ids of the first run
//   name-changes               getName gives another text once initialized
//   tables-differ              every getCapPlugins gives another table
//   unprintable-name           getName gives a text with a control character
//   optional-accepted          optional operation 9 answers 0, not -6
//   start-again-refused        a reader once stopped cannot be started again (-8)
//   null-image-id              image callbacks carry a null reader id
//   null-status-id             status callbacks carry a null reader id
//   null-plug-id               an event 21 with a null reader id comes before the readers'
//   two-threads                the first images of the first capture come on another thread
//   flat-image                 every pixel of an image is one value
//   one-at-a-time              a reader cannot start while another one captures (-8)
// and ends, or stops, the process it runs in, which bxhost check must survive:
//   exit-in-start              startCapture of a reader calls _exit(0)
//   segv-in-start              startCapture of a reader dies of SIGSEGV
//   abort-in-start             startCapture of a reader calls abort()
//   segv-in-stop               stopCapture of a reader dies of SIGSEGV
//   segv-in-initialize         initialize dies of SIGSEGV
//   segv-in-entry              getCapPlugins dies of SIGSEGV
//   null-slots                 getCapPlugins gives a driver whose every virtual slot is null
//   stops-itself               initialize stops its whole process (SIGSTOP)
//   segv-at-exit               the process dies of SIGSEGV as it exits, after every check
//   garbles-report             initialize writes a line that is no JSON to every socket
//   floods-report              initialize writes 70,000 bytes without a newline to every socket
// or keeps every rule but prints to its stdout (prints-to-stdout).
// BXHOST_CHECK_READERS=2 attaches two readers (one-at-a-time needs them).
//
// With BXHOST_CHECK_REPLUG_DIR=DIR, its monitor unplugs the first reader (event 20) when a file
// DIR/unplug appears and attaches it again under a new id (event 21) when DIR/plug does, removing
// each file as it acts: a test plays the person who answers bxhost check --interactive.
//
// late-callbacks keeps bxhost check's watch for late callbacks open through
// BXHOST_CHECK_WATCH_DIR: its stopCapture creates DIR/pending before it returns; the capture
// thread waits until check has made DIR/watching (its watch has begun), calls back, and only then
// removes DIR/pending, so that the late callback falls inside the watch however slow the machine.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bxhost/plugin_abi.h"

namespace {

using namespace bxhost;

constexpr int32_t kSide = 64;
constexpr int32_t kDpi = 500;

bool fault(const char *name) {
    const char *text = std::getenv("BXHOST_CHECK_FAULT");
    return text != nullptr && std::strcmp(text, name) == 0;
}

int readerCount() {
    const char *text = std::getenv("BXHOST_CHECK_READERS");
    return text != nullptr && std::strcmp(text, "2") == 0 ? 2 : fault("one-at-a-time") ? 2 : 1;
}

std::string watchFile(const char *name) {
    const char *folder = std::getenv("BXHOST_CHECK_WATCH_DIR");
    return folder != nullptr ? std::string(folder) + "/" + name : std::string();
}

bool exists(const std::string &path) {
    return !path.empty() && access(path.c_str(), F_OK) == 0;
}

// The faults that end the process, at the call they name.
void endIf(const char *call) {
    const std::string at = std::string("-in-") + call;
    if (fault(("exit" + at).c_str())) {
        _exit(0);
    }
    if (fault(("segv" + at).c_str())) {
        raise(SIGSEGV);
    }
    if (fault(("abort" + at).c_str())) {
        std::abort();
    }
}

// garbles-report, floods-report: what a plug-in could do to the sockets of its process.
void writeToSockets() {
    const bool flood = fault("floods-report");
    if (!flood && !fault("garbles-report")) {
        return;
    }
    const std::string text = flood ? std::string(70000, 'x') : std::string("garbage\n");
    for (int fd = 3; fd < 256; ++fd) {
        struct stat status {};
        if (fstat(fd, &status) == 0 && S_ISSOCK(status.st_mode)) {
            for (size_t sent = 0; sent < text.size();) {
                const ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) {
                    break;
                }
                sent += static_cast<size_t>(n);
            }
        }
    }
}

void pauseForever() {
    for (;;) {
        pause();  // never returns: bxhost must give up on this call
    }
}

// One reader: its id and capture. The fields but `capturing` are guarded by the driver's mutex_.
struct Reader {
    std::string id;
    bool present = true;                 // attached (cleared by an unplug)
    bool stoppedOnce = false;            // start-again-refused: a stop has returned
    std::atomic<bool> capturing{false};  // set by start, cleared by stop; read by its capture
    std::thread capture;                 // owned; joined by stopCapture
    std::thread::id captureId;           // the capture thread, for the -10 refusals
};

class StandInDriver final : public CaptureDriver {
  public:
    int32_t startCapture(const char *id, StatusCallback status, ImageCallback image,
                         void *) override {
        std::lock_guard<std::mutex> lock(mutex_);
        Reader *reader = known(id);
        if (reader == nullptr) {
            return fault("unknown-id-accepted") && running_ ? kOk : kSensorNotFound;
        }
        endIf("start");
        if (reader->capturing) {
            return fault("wrong-code") ? kOk : kAlreadyCapturing;
        }
        if (fault("start-again-refused") && reader->stoppedOnce) {
            return kStartFailed;
        }
        if (fault("one-at-a-time")) {
            for (const std::unique_ptr<Reader> &other : readers_) {
                if (other->capturing) {
                    return kStartFailed;
                }
            }
        }
        reader->capturing = true;
        const bool first = !capturedOnce_;
        capturedOnce_ = true;
        reader->capture = std::thread([this, reader, id = reader->id, status, image, first] {
            capture(*reader, id, status, image, first);
        });
        reader->captureId = reader->capture.get_id();
        return kOk;
    }
    int32_t stopCapture(const char *id) override {
        std::thread ending;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            Reader *reader = known(id);
            if (reader == nullptr) {
                return fault("unknown-id-accepted") && running_ ? kOk : kSensorNotFound;
            }
            endIf("stop");
            if (!reader->capturing) {
                return kNotCapturing;
            }
            if (reader->captureId == std::this_thread::get_id()) {
                if (fault("own-stop-hangs")) {
                    pauseForever();
                }
                return kOwnThread;
            }
            if (fault("stop-hangs")) {
                pauseForever();
            }
            reader->stoppedOnce = true;
            if (fault("late-callbacks") && !stopping_) {
                // Made before the return, so that check's watch waits for the late callback.
                const std::string pending = watchFile("pending");
                if (!pending.empty()) {
                    close(open(pending.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
                }
                reader->capturing = false;
                ended_.push_back(std::move(reader->capture));  // joined by finalize, not here
                return kOk;
            }
            reader->capturing = false;
            ending = std::move(reader->capture);
        }
        ending.join();
        return kOk;
    }
    int32_t initialize(PlugCallback plug) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (running_) {
            return kAlreadyInitialized;
        }
        endIf("initialize");
        writeToSockets();
        if (fault("stops-itself")) {
            raise(SIGSTOP);
        }
        if (fault("prints-to-stdout")) {
            std::printf("Stand: initialized\n");
            std::fflush(stdout);
        }
        running_ = true;
        if (fault("ids-reused")) {
            counter_ = 0;
        }
        readers_.clear();
        std::vector<std::string> announced;
        for (int i = 0; i < readerCount(); ++i) {
            auto reader = std::make_unique<Reader>();
            reader->id = "Stand" + std::to_string(++counter_);
            announced.push_back(fault("ghost") ? "Ghost" + std::to_string(counter_) : reader->id);
            readers_.push_back(std::move(reader));
        }
        stopping_ = false;
        monitor_ = std::thread([this, plug, announced] { monitor(plug, announced); });
        return kOk;
    }
    int32_t finalize() override {
        std::thread monitor;
        std::vector<std::string> ids;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!running_) {
                return fault("finalize-twice") ? kOk : kNotInitialized;
            }
            for (const std::unique_ptr<Reader> &reader : readers_) {
                if (reader->captureId == std::this_thread::get_id() && reader->capturing) {
                    return kOwnThread;
                }
                ids.push_back(reader->id);
            }
            if (fault("finalize-hangs")) {
                pauseForever();
            }
            monitor = std::move(monitor_);
            stopping_ = true;
        }
        monitor.join();
        for (const std::string &id : ids) {
            stopCapture(id.c_str());
        }
        std::vector<std::thread> ended;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ended = std::move(ended_);
            ended_.clear();
        }
        for (std::thread &thread : ended) {
            thread.join();  // a late capture takes mutex_ to see stopping_
        }
        std::lock_guard<std::mutex> lock(mutex_);
        running_ = false;
        return kOk;
    }
    const char *getName() override {
        if (fault("unprintable-name")) {
            return "Stand\t";
        }
        std::lock_guard<std::mutex> lock(mutex_);
        return fault("name-changes") && running_ ? "Stand running" : "Stand";
    }
    int32_t optionalOperation1(const char *id, int32_t) override { return optional(id, 1); }
    int32_t optionalOperation2(const char *id) override { return optional(id, 2); }
    int32_t optionalOperation3(const char *id, int32_t) override { return optional(id, 3); }
    int32_t optionalOperation4(const char *id, int32_t) override { return optional(id, 4); }
    int32_t optionalOperation5(const char *id, int32_t) override { return optional(id, 5); }
    int32_t optionalOperation6(const char *id, int32_t) override { return optional(id, 6); }
    int32_t optionalOperation7(const char *id, int32_t) override { return optional(id, 7); }
    int32_t optionalOperation8(const char *id, int32_t) override { return optional(id, 8); }
    int32_t optionalOperation9(const char *id, int32_t) override { return optional(id, 9); }
    int32_t optionalOperation10(const char *id, int32_t) override { return optional(id, 10); }
    int32_t optionalOperation11(const char *id, int32_t) override { return optional(id, 11); }
    int32_t optionalOperation12(const char *id, int32_t) override { return optional(id, 12); }
    int32_t optionalOperation13(const char *id, int32_t) override { return optional(id, 13); }
    int32_t optionalOperation14(const char *id, int32_t) override { return optional(id, 14); }
    int32_t optionalOperation15(const char *id, int32_t, int32_t) override {
        return optional(id, 15);
    }
    int32_t optionalOperation16(const char *id, int32_t, int32_t) override {
        return optional(id, 16);
    }

  private:
    // Under mutex_: the attached reader of that id, or null.
    Reader *known(const char *id) {
        if (!running_ || id == nullptr) {
            return nullptr;
        }
        for (const std::unique_ptr<Reader> &reader : readers_) {
            if (reader->present && reader->id == id) {
                return reader.get();
            }
        }
        return nullptr;
    }

    // Announces the readers, then (with BXHOST_CHECK_REPLUG_DIR) acts on the files that ask for
    // an unplug or a plug of the first one, until finalize.
    void monitor(PlugCallback plug, const std::vector<std::string> &announced) {
        if (plug != nullptr) {
            if (fault("null-plug-id")) {
                plug(nullptr, kPlugged);
            }
            for (const std::string &id : announced) {
                plug(id.c_str(), kPlugged);
            }
        }
        const char *folder = std::getenv("BXHOST_CHECK_REPLUG_DIR");
        if (folder == nullptr) {
            return;
        }
        const std::string unplugFile = std::string(folder) + "/unplug";
        const std::string plugFile = std::string(folder) + "/plug";
        for (;;) {
            std::string id;
            bool present = false;
            Reader *first = nullptr;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (stopping_) {
                    return;
                }
                first = readers_.front().get();
                id = first->id;
                present = first->present;
            }
            if (present && unlink(unplugFile.c_str()) == 0) {
                // Findable during its event 20, as the contract has it; then gone.
                if (plug != nullptr) {
                    plug(id.c_str(), kUnplugged);
                }
                std::thread ending;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    first->present = false;
                    if (first->capturing) {
                        first->capturing = false;
                        ending = std::move(first->capture);
                    }
                }
                if (ending.joinable()) {
                    ending.join();
                }
            } else if (!present && unlink(plugFile.c_str()) == 0) {
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    first->id = "Stand" + std::to_string(++counter_);
                    first->present = true;
                    id = first->id;
                }
                if (plug != nullptr) {
                    plug(id.c_str(), kPlugged);
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    int32_t optional(const char *id, int slot) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (known(id) == nullptr) {
            return kSensorNotFound;
        }
        return fault("optional-accepted") && slot == 9 ? kOk : kNotSupported;
    }

    // late-callbacks: waits (until finalize) for check's watch to begin.
    void awaitWatch() {
        const std::string watching = watchFile("watching");
        if (watching.empty()) {
            return;
        }
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (stopping_) {
                    return;
                }
            }
            if (exists(watching)) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    void capture(Reader &reader, const std::string &id, StatusCallback status, ImageCallback image,
                 bool first) {
        std::vector<unsigned char> pixels(kSide * kSide);
        for (size_t i = 0; i < pixels.size(); ++i) {
            pixels[i] = fault("flat-image") ? 128 : static_cast<unsigned char>(i % 251);
        }
        const char *imageId = fault("null-image-id") ? nullptr : id.c_str();
        const char *statusId = fault("null-status-id") ? nullptr : id.c_str();
        auto fingerDownAndImage = [&] {
            if (!fault("image-without-finger-down")) {
                status(statusId, kFingerDown);
            }
            image(imageId, kSide, kSide, pixels.data(), kDpi, kDpi);
        };
        if (first && fault("two-threads")) {
            // One whole triple from a thread of its own, before the capture thread's.
            std::thread([&] {
                fingerDownAndImage();
                status(statusId, kFingerUp);
            }).join();
        }
        // A stop is seen between an image and its finger-up, so that every capture ends whole.
        for (;;) {
            fingerDownAndImage();
            if (!reader.capturing) {
                break;
            }
            status(statusId, kFingerUp);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (fault("late-callbacks")) {
            // The stop has returned without waiting for this thread: its finger-up comes late.
            awaitWatch();
            status(statusId, kFingerUp);
            const std::string pending = watchFile("pending");
            if (!pending.empty()) {
                unlink(pending.c_str());
            }
            return;
        }
        status(statusId, kFingerUp);
    }

    std::mutex mutex_;  // guards everything below, and no callback runs under it
    bool running_ = false;
    bool capturedOnce_ = false;                     // two-threads: the first capture has begun
    int counter_ = 0;                               // ids never come twice in a process
    std::vector<std::unique_ptr<Reader>> readers_;  // the readers while running
    bool stopping_ = false;                         // set by finalize: the monitor ends
    std::vector<std::thread> ended_;  // late-callbacks: stopped captures, joined by finalize
    std::thread monitor_;             // owned; started by initialize, joined by finalize
};

StandInDriver *driver = new StandInDriver;  // lives as long as the process, like a real one's
CaptureDriver *table[2] = {driver, nullptr};
CaptureDriver *otherTable[2] = {driver, nullptr};
std::atomic<int> entries{0};  // tables-differ: getCapPlugins calls so far

// null-slots: an object laid out as a driver, whose table of virtual functions is all null.
const void *const nullSlots[64] = {};
struct {
    const void *const *slots = nullSlots;
} nullDriver;
CaptureDriver *nullTable[2] = {reinterpret_cast<CaptureDriver *>(&nullDriver), nullptr};

// segv-at-exit: a plug-in's teardown that crashes once the host is done.
[[gnu::destructor]] void crashAtExit() {
    if (fault("segv-at-exit")) {
        raise(SIGSEGV);
    }
}

}  // namespace

extern "C" __attribute__((visibility("default"))) CaptureDriver **getCapPlugins() {
    endIf("entry");
    if (fault("null-slots")) {
        return nullTable;
    }
    if (fault("tables-differ")) {
        return entries++ % 2 == 0 ? table : otherTable;
    }
    return table;
}
