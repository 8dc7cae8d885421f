// The grab engine: virtual readers, the connections on them, and ABSGrab's wait for a finger,
// its progress messages, cancels and image; plus the control calls that script the readers.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "reader/bsapi.h"
#include "simulator/bxsim.h"
#include "simulator/image_source.h"
#include "simulator/ledger.h"
#include "simulator/library_lock.h"
#include "simulator/library_state.h"
#include "simulator/scenario.h"

namespace bxsim {

// When a reader's fingers land: tick k (k >= 1) at start + k * period + jitter(k).
struct FingerSchedule {
    uint32_t periodMs = 0;  // 0: no scheduled finger
    uint32_t jitterPercent = 0;
    uint64_t jitterSeed = 0;
    Clock::time_point start;
};

// Everything a reader is attached with.
struct ReaderPlan {
    std::string device;
    uint32_t fingerKey = 0;
    ImageFormat format;
    Hand hand;
    FingerSchedule schedule;
    // Images from files instead of synthetic fingers (null: none), and the resolution of those
    // whose files carry none.
    std::shared_ptr<const ImageList> files;
    uint32_t fileDpiX = 500;
    uint32_t fileDpiY = 500;
    bool replayed = false;    // files come once each, when due after the first grab
    std::string replayOf;     // the session's folder
    bool holdsAtEnd = false;  // the last plug of a `hold` replay: it stays after its last image
};

struct Reader {
    // Set before the reader is published, then only read.
    int32_t handle = 0;
    std::string device;
    uint32_t fingerKey =
        0;  // which fingers it carries: stable across re-plugs of a scenario reader
    ImageFormat format;
    Hand hand;
    std::shared_ptr<const ImageList> files;
    uint32_t fileDpiX = 500;
    uint32_t fileDpiY = 500;
    bool replayed = false;
    std::string replayOf;
    bool holdsAtEnd = false;

    bool attached BX_GUARDED_BY(libraryLock) = true;
    uint32_t queuedFingers BX_GUARDED_BY(libraryLock) = 0;
    // Finger schedule: tick k (k >= 1) lands at start + k * period + jitter(k).
    uint32_t periodMs BX_GUARDED_BY(libraryLock) = 0;
    uint32_t jitterPercent BX_GUARDED_BY(libraryLock) = 0;
    uint64_t jitterSeed BX_GUARDED_BY(libraryLock) = 0;
    Clock::time_point scheduleStart BX_GUARDED_BY(libraryLock);
    uint64_t ticksUsed BX_GUARDED_BY(libraryLock) = 0;
    std::vector<uint32_t> script BX_GUARDED_BY(libraryLock);
    uint64_t images BX_GUARDED_BY(libraryLock) = 0;
    // Replays: the first grab on this attachment, and the first after its last connection
    // closed, starts the clock of the recorded moments.
    bool capturing BX_GUARDED_BY(libraryLock) = false;
    Clock::time_point captureStart BX_GUARDED_BY(libraryLock);
    uint64_t waitPoints BX_GUARDED_BY(libraryLock) = 0;
    std::shared_ptr<const std::vector<unsigned char>> pattern
        BX_GUARDED_BY(libraryLock);  // instant mode's pixels
    // The wake of the grabs on this reader; it lives as long as the reader, which a grab and a
    // notifier each hold a share of, so a cancel can notify after it lets the lock go.
    // Owner: the reader. Rule: its grabs wait here with libraryLock; an event wakes its readers.
    std::condition_variable wake;

    Clock::time_point tick(uint64_t k) const BX_REQUIRES(libraryLock);
    // The latest tick at or before now (0 if none yet).
    uint64_t latestTick(Clock::time_point now) const BX_REQUIRES(libraryLock);
    // A replay that has shown every image of its plug: no finger comes any more.
    bool exhausted() const BX_REQUIRES(libraryLock);
    // A replay's moment for its next image (max: none, or not timed).
    Clock::time_point nextDue() const BX_REQUIRES(libraryLock);
};

struct Grab {
    // Set before the grab is registered, then only read.
    uint32_t connection = 0;
    uint32_t number = 0;
    const AbsOperation *operation = nullptr;
    AbsProgressCallback callback = nullptr;
    std::thread::id thread;
    std::shared_ptr<Reader> reader;
    uint64_t epoch = 0;
    uint64_t logIndex = 0;

    // cancelled, its connection closed, or the library terminated
    bool ended BX_GUARDED_BY(libraryLock) = false;
    int32_t endStatus BX_GUARDED_BY(libraryLock) = BXSIM_STATUS_CANCELLED;
    // to deliver on the grabbing thread, from messageHead on
    std::vector<uint32_t> messages BX_GUARDED_BY(libraryLock);
    size_t messageHead BX_GUARDED_BY(libraryLock) = 0;
    uint32_t waitingPeriod BX_GUARDED_BY(libraryLock) = 0;
    Clock::time_point nextWaiting BX_GUARDED_BY(libraryLock);
};

// The last kLogLimit records, in order.
template <class T>
class Log {
  public:
    static constexpr uint32_t kLogLimit = 65536;

    uint64_t push(const T &record) {
        if (items_.size() < kLogLimit) {
            items_.push_back(record);
        } else {
            items_[total_ % kLogLimit] = record;
        }
        return total_++;
    }
    T *at(uint64_t index) {
        if (index >= total_ || total_ - index > kLogLimit) {
            return nullptr;
        }
        return &items_[index % kLogLimit];
    }
    uint32_t copy(T *out, uint32_t max) {
        const uint64_t kept = std::min<uint64_t>(total_, kLogLimit);
        const uint64_t first = total_ - kept;
        for (uint64_t i = 0; out != nullptr && i < std::min<uint64_t>(max, kept); ++i) {
            out[i] = *at(first + i);
        }
        return static_cast<uint32_t>(kept);
    }
    void clear() {
        std::vector<T>().swap(items_);
        total_ = 0;
    }

  private:
    std::vector<T> items_;
    uint64_t total_ = 0;
};

// A device string of 1..BXSIM_MAX_DEVICE bytes, or false.
bool deviceText(const char *device, std::string &out);

class GrabEngine {
  public:
    GrabEngine(LibraryState &state, Ledger &ledger, ImageSource &images)
        : state_(state), ledger_(ledger), images_(images) {}

    // The reader-library calls on readers (counting and depth checks included).
    int32_t open(const char *device, uint32_t *connection) BX_REQUIRES(libraryLock);
    int32_t grab(uint32_t connection, AbsOperation *operation, uint32_t purpose, AbsImage **image,
                 uint32_t flags) BX_REQUIRES(libraryLock);
    // The readers of the grabs it ended go to `woken`: the caller wakes them after letting the
    // lock go, so a woken grab does not block on it at once.
    int32_t cancel(uint32_t connection, uint32_t number,
                   std::vector<std::shared_ptr<Reader>> &woken) BX_REQUIRES(libraryLock);
    int32_t close(uint32_t connection) BX_REQUIRES(libraryLock);

    // Device strings of the attached readers, in attach order.
    std::vector<const std::string *> attachedDevices() const BX_REQUIRES(libraryLock);
    uint32_t attachedCount(const char *device) const BX_REQUIRES(libraryLock);
    uint64_t waitPointsOf(const std::string &device) const BX_REQUIRES(libraryLock);

    std::shared_ptr<Reader> attach(ReaderPlan plan) BX_REQUIRES(libraryLock);
    // A reader of bxsim_attach: the library's defaults, the next free finger key.
    int32_t attachDefault(std::string device) BX_REQUIRES(libraryLock);
    void reserveFingerKeys(uint32_t next) BX_REQUIRES(libraryLock) { nextFingerKey_ = next; }
    int32_t detach(const std::string *device) BX_REQUIRES(libraryLock);  // null: all
    void detachReader(Reader &reader) BX_REQUIRES(libraryLock);
    int32_t placeFinger(const std::string &device) BX_REQUIRES(libraryLock);
    int32_t setFingerPeriod(const std::string &device, uint32_t periodMs) BX_REQUIRES(libraryLock);
    int32_t scriptMessages(const std::string &device, const uint32_t *messages, uint32_t count)
        BX_REQUIRES(libraryLock);
    int32_t sendMessage(const std::string &device, uint32_t message) BX_REQUIRES(libraryLock);

    uint32_t grabLog(bxsim_grab_record *out, uint32_t max) BX_REQUIRES(libraryLock) {
        return grabLog_.copy(out, max);
    }
    uint32_t cancelLog(bxsim_cancel_record *out, uint32_t max) BX_REQUIRES(libraryLock) {
        return cancelLog_.copy(out, max);
    }

    // Ends every running grab not yet ended (all: also those already ended) with `status`.
    void endGrabs(uint32_t connection, bool all, int32_t status) BX_REQUIRES(libraryLock);
    // Marks every running grab cancelled, for a reset.
    void cancelAll() BX_REQUIRES(libraryLock);
    bool anyRunningBesides(std::thread::id thread) const BX_REQUIRES(libraryLock);
    bool anyRunning() const BX_REQUIRES(libraryLock) { return !running_.empty(); }
    // A grab of this epoch, not ended, is running on `reader` (asking it for an image).
    bool anyGrabOn(const Reader &reader) const BX_REQUIRES(libraryLock);
    void wakeAll() BX_REQUIRES(libraryLock);
    void wakeDetached() BX_REQUIRES(libraryLock);
    // Forgets every reader, connection and log; handles and connections keep counting up.
    void clear() BX_REQUIRES(libraryLock);

  private:
    bool takeFinger(Reader &reader) BX_REQUIRES(libraryLock);
    int32_t makeImage(Grab &grab, AbsImage **image) BX_REQUIRES(libraryLock);
    int32_t makeFileImage(Grab &grab, AbsImage **image) BX_REQUIRES(libraryLock);
    // Enters a made image in the ledger and hands it to the caller (frees it on failure).
    int32_t handOut(Grab &grab, unsigned char *memory, AbsImage **image) BX_REQUIRES(libraryLock);
    void deliver(Grab &grab, uint32_t message) BX_REQUIRES(libraryLock);
    void finishGrab(Grab &grab, int32_t status, const void *image) BX_REQUIRES(libraryLock);
    template <class P>
    void wakeGrabs(P concerned) BX_REQUIRES(libraryLock);
    void wakeGrabsOn(const std::vector<const Reader *> &readers) BX_REQUIRES(libraryLock);

    LibraryState &state_;
    Ledger &ledger_;
    ImageSource &images_;

    int32_t nextHandle_ BX_GUARDED_BY(libraryLock) = 1;
    uint32_t nextFingerKey_ BX_GUARDED_BY(libraryLock) = 0;
    // never reset, so stale handles stay unknown
    uint32_t nextConnection_ BX_GUARDED_BY(libraryLock) = 1;
    // every reader since reset, detached ones too
    std::vector<std::shared_ptr<Reader>> readers_ BX_GUARDED_BY(libraryLock);
    std::unordered_map<uint32_t, std::shared_ptr<Reader>> connections_ BX_GUARDED_BY(libraryLock);
    // grabs inside ABSGrab, each owned by its caller's stack
    std::vector<Grab *> running_ BX_GUARDED_BY(libraryLock);
    Log<bxsim_grab_record> grabLog_ BX_GUARDED_BY(libraryLock);
    Log<bxsim_cancel_record> cancelLog_ BX_GUARDED_BY(libraryLock);
};

}  // namespace bxsim
