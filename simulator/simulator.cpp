// The simulated reader library: virtual readers behind the eight ABS calls of reader/bsapi.h,
// scripted and observed through the bxsim_* calls of simulator/bxsim.h.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "reader/bsapi.h"
#include "simulator/bxsim.h"
#include "simulator/scenario.h"

#ifdef BXSIM_HAVE_FINGERPRINT
#include "simulator/fingerprint/fingerprint.h"
#endif

namespace bxsim {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kLogLimit = 65536;
constexpr uint32_t kMaxScript = 64;
constexpr size_t kFreedRemembered = 65536;
constexpr size_t kMaxMask = 4096;
constexpr uint32_t kMaxImageSide = 4096;
#ifdef BXSIM_HAVE_FINGERPRINT
// A reader carries kFingerSlots fingers in turn, each for kImagesPerSlot images.
constexpr uint32_t kFingerSlots = 4;
constexpr uint64_t kImagesPerSlot = 5;
// Built fingers are kept up to this many bytes of ridge field (whatever their count: a finger of a
// 1 x 1 reader is a few KiB, one of a 256 x 360 reader about 130 KiB), and at least kMinCached.
constexpr size_t kFingerCacheBytes = 64u << 20;
constexpr size_t kMinCachedFingers = 32;
#endif

uint64_t mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Cheap stand-in pixels: diagonal stripes that differ per reader and per image.
[[maybe_unused]] void fillPattern(unsigned char *out, const ImageFormat &format, uint32_t salt,
                                  uint64_t seq) {
    for (uint32_t y = 0; y < format.height; ++y) {
        unsigned char *row = out + static_cast<size_t>(y) * format.width;
        for (uint32_t x = 0; x < format.width; ++x) {
            row[x] = static_cast<unsigned char>(x * 7u + y * 3u + salt * 31u +
                                                static_cast<uint32_t>(seq) * 17u);
        }
    }
}

struct Reader {
    int32_t handle = 0;
    std::string device;
    uint32_t fingerKey =
        0;  // which fingers it carries: stable across re-plugs of a scenario reader
    ImageFormat format;
    bool attached = true;
    uint32_t queuedFingers = 0;
    // Finger schedule: tick k (k >= 1) lands at start + k * period + jitter(k).
    uint32_t periodMs = 0;
    uint32_t jitterPercent = 0;
    uint64_t jitterSeed = 0;
    Clock::time_point scheduleStart;
    uint64_t ticksUsed = 0;
    std::vector<uint32_t> script;
    uint64_t images = 0;
    uint64_t waitPoints = 0;
    std::shared_ptr<const std::vector<unsigned char>> pattern;  // instant mode's pixels
    // The wake of the grabs on this reader, with the simulator's mutex: an event wakes only the
    // grabs on the readers it concerns. It lives as long as the reader, which a grab and a
    // notifier each hold a share of, so a cancel can notify after it lets the mutex go.
    std::condition_variable wake;

    Clock::time_point tick(uint64_t k) const {
        using std::chrono::microseconds;
        const int64_t periodUs = static_cast<int64_t>(periodMs) * 1000;
        int64_t offset = 0;
        const int64_t spread = periodUs * jitterPercent / 100;
        if (spread > 0) {
            offset = static_cast<int64_t>(mix(jitterSeed ^ mix(k)) %
                                          static_cast<uint64_t>(2 * spread + 1)) -
                     spread;
        }
        return scheduleStart + microseconds(static_cast<int64_t>(k) * periodUs + offset);
    }

    // The latest tick at or before now (0 if none yet).
    uint64_t latestTick(Clock::time_point now) const {
        const int64_t elapsedUs =
            std::chrono::duration_cast<std::chrono::microseconds>(now - scheduleStart).count();
        if (elapsedUs <= 0) {
            return 0;
        }
        const uint64_t k0 =
            static_cast<uint64_t>(elapsedUs) / (static_cast<uint64_t>(periodMs) * 1000);
        for (uint64_t k = k0 + 1; k + 1 >= k0 && k > 0; --k) {
            if (tick(k) <= now) {
                return k;
            }
        }
        return 0;
    }
};

struct Grab {
    uint32_t connection = 0;
    uint32_t number = 0;
    const AbsOperation *operation = nullptr;
    AbsProgressCallback callback = nullptr;
    std::thread::id thread;
    std::shared_ptr<Reader> reader;
    uint64_t epoch = 0;
    uint64_t logIndex = 0;
    bool ended = false;  // cancelled, its connection closed, or the library terminated
    int32_t endStatus = BXSIM_STATUS_CANCELLED;
    std::vector<uint32_t> messages;  // to deliver on the grabbing thread, from messageHead on
    size_t messageHead = 0;
    uint32_t waitingPeriod = 0;
    Clock::time_point nextWaiting;
};

template <class T>
class Log {
  public:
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

struct FailScript {
    uint64_t after = 0;
    uint64_t times = 0;
    int32_t status = BXSIM_STATUS_FAILED;
    uint64_t calls = 0;
};

enum class MemoryKind { List, Image };

struct Allocation {
    MemoryKind kind;
    uint64_t epoch;  // allocations from before a reset are freed but no longer counted
};

struct TimedEvent {
    Clock::time_point at;
    size_t reader;  // index into the scenario's readers
    bool plug;
};

template <class F>
int32_t guarded(F &&body, int32_t onError = BXSIM_STATUS_FAILED) noexcept {
    try {
        return body();
    } catch (...) {
        return onError;
    }
}

class Simulator {
  public:
    int32_t initialize();
    int32_t terminate();
    int32_t enumerate(const char *mask, AbsDeviceList **list);
    int32_t open(const char *device, uint32_t *connection);
    int32_t grab(uint32_t connection, AbsOperation *operation, uint32_t purpose, AbsImage **image,
                 uint32_t flags);
    int32_t cancel(uint32_t connection, uint32_t number);
    int32_t close(uint32_t connection);
    int32_t release(void *memory);

    void reset();
    int32_t attach(const char *device);
    int32_t detach(const char *device, bool all);
    int32_t placeFinger(const char *device);
    int32_t setFingerPeriod(const char *device, uint32_t periodMs);
    int32_t scriptMessages(const char *device, const uint32_t *messages, uint32_t count);
    int32_t sendMessage(const char *device, uint32_t message);
    void setWaitingMessages(uint32_t periodMs);
    void fail(bxsim_call call, uint32_t after, uint32_t times, int32_t status);
    void setInstant(bool on);
    void setIgnoreForeignCancel(bool on);
    int32_t setImageFormat(uint32_t width, uint32_t height, uint32_t hdpi, uint32_t vdpi);
    void stats(bxsim_stats *out);
    uint32_t grabLog(bxsim_grab_record *out, uint32_t max);
    uint32_t cancelLog(bxsim_cancel_record *out, uint32_t max);
    int32_t waitGrabWaiting(const char *device, uint32_t count, uint32_t timeoutMs);
    int32_t waitEnumerations(uint32_t count, uint32_t timeoutMs);
    int32_t waitNoGrab(uint32_t timeoutMs);
    int32_t waitReaders(const char *device, uint32_t count, uint32_t timeoutMs);
    int32_t readerCount(const char *device);
    int32_t lastMask(char *out, uint32_t size);
    int32_t loadScenario(const char *text);
    int32_t scenarioError(char *out, uint32_t size);
    void loadFromEnvironment();
    void unload();

  private:
    using Lock = std::unique_lock<std::mutex>;

    bool scriptedFailure(bxsim_call call, int32_t &status);
    std::shared_ptr<Reader> attachLocked(std::string device, uint32_t fingerKey,
                                         const ImageFormat &format);
    bool takeFinger(Reader &reader);
    int32_t makeImage(Grab &grab, Lock &lock, AbsImage **image);
    void deliver(Grab &grab, uint32_t message, Lock &lock);
    void finishGrab(Grab &grab, int32_t status, const void *image);
    void endGrabs(uint32_t connection, bool all, int32_t status);
    template <class P>
    void wakeGrabs(P concerned);
    void wakeAllGrabs();
    void wakeGrabsOn(const std::vector<const Reader *> &readers);
    uint64_t waitPointsOf(const std::string &device) const;
    uint32_t attachedCount(const char *device) const;
    std::thread stopTimerLocked();
    void clearLocked();
    void installLocked(const Scenario &scenario);
    void startScenarioClockLocked();
    void applyDueEventsLocked(Clock::time_point now);
    void timerLoop(uint64_t epoch);
    static bool deviceText(const char *device, std::string &out);
#ifdef BXSIM_HAVE_FINGERPRINT
    struct FingerKey {
        uint64_t seed;
        uint32_t index;
        uint32_t width;
        uint32_t height;
        auto operator<=>(const FingerKey &) const = default;
    };
    struct CachedFinger {
        std::shared_ptr<const bxfp::Finger> finger;
        uint64_t lastUse;
    };
    std::shared_ptr<const bxfp::Finger> cachedFinger(const FingerKey &key);
    void cacheFinger(const FingerKey &key, std::shared_ptr<const bxfp::Finger> finger);
    // Built fingers (guarded by mutex_), the least recently used dropped first; kept across
    // resets: they depend on nothing else. Every reader in use keeps its fingers cached, so a
    // finger costs its build (milliseconds) once, not at every image.
    std::map<FingerKey, CachedFinger> fingers_;
    size_t fingerBytes_ = 0;
    uint64_t fingerUses_ = 0;
#endif
    template <class P>
    int32_t waitFor(uint32_t timeoutMs, P predicate);

    std::mutex mutex_;                   // guards every field below; never held across a callback
    std::condition_variable timerWake_;  // the timer waits here; notified when it has to leave
    std::condition_variable changed_;    // handshakes and reset wait here; notified on any change

    uint64_t epoch_ = 1;  // bumped by each reset: older grabs and memory stop being counted
    int resetting_ = 0;   // resets in progress; grabs starting meanwhile end at once
    int32_t depth_ = 0;
    bxsim_stats stats_{};
    FailScript failures_[BXSIM_CALL_KINDS];
    bool instant_ = false;
    bool ignoreForeign_ = false;
    uint32_t waitingMs_ = 0;
    ImageFormat format_;
    uint64_t seed_ = 1;
    int32_t nextHandle_ = 1;
    uint32_t nextFingerKey_ = 0;
    uint32_t nextConnection_ = 1;                   // never reset, so stale handles stay unknown
    std::vector<std::shared_ptr<Reader>> readers_;  // every reader since reset, detached ones too
    std::unordered_map<uint32_t, std::shared_ptr<Reader>> connections_;
    std::vector<Grab *> running_;  // grabs inside ABSGrab, each owned by its caller's stack
    Log<bxsim_grab_record> grabLog_;
    Log<bxsim_cancel_record> cancelLog_;
    uint64_t enumerationsReturned_ = 0;
    bool haveMask_ = false;
    std::string lastMask_;
    std::unordered_map<const void *, Allocation> live_;
    std::unordered_map<const void *, uint64_t> freed_;           // address -> serial of its free
    std::vector<std::pair<const void *, uint64_t>> freedOrder_;  // ring, oldest at freedNext_
    size_t freedNext_ = 0;
    uint64_t freeSerial_ = 0;
    // The scenario's timed plug events, waiting for the clock to start at ABSInitialize.
    std::vector<ScenarioReader> scenarioReaders_;
    std::vector<std::shared_ptr<Reader>> scenarioAttached_;  // by scenario reader, or null
    std::vector<TimedEvent> pendingEvents_;                  // sorted by time once the clock runs
    bool scenarioClockPending_ = false;
    std::thread timer_;  // plays pendingEvents_; started by the clock, joined by reset and unload
    std::string scenarioError_;
};

// ---------------------------------------------------------------------------------------------
// Reader-library calls

int32_t Simulator::initialize() {
    Lock lock(mutex_);
    ++stats_.initialize_calls;
    int32_t status = 0;
    if (scriptedFailure(BXSIM_CALL_INITIALIZE, status)) {
        return status;
    }
    ++depth_;
    if (scenarioClockPending_) {
        startScenarioClockLocked();
    }
    changed_.notify_all();
    return ABS_STATUS_OK;
}

int32_t Simulator::terminate() {
    Lock lock(mutex_);
    ++stats_.terminate_calls;
    if (depth_ == 0) {
        ++stats_.unbalanced_terminates;
        return BXSIM_STATUS_FAILED;
    }
    if (--depth_ == 0) {
        endGrabs(0, true, BXSIM_STATUS_FAILED);
    }
    changed_.notify_all();
    return ABS_STATUS_OK;
}

int32_t Simulator::enumerate(const char *mask, AbsDeviceList **list) {
    Lock lock(mutex_);
    ++stats_.enumerate_calls;
    if (list != nullptr) {
        *list = nullptr;
    }
    haveMask_ = mask != nullptr;
    lastMask_.assign(mask != nullptr ? mask : "", mask != nullptr ? strnlen(mask, kMaxMask) : 0);
    int32_t status = 0;
    const bool scripted = scriptedFailure(BXSIM_CALL_ENUMERATE, status);
    if (depth_ == 0) {
        ++stats_.calls_while_uninitialized;
        status = BXSIM_STATUS_FAILED;
    } else if (!scripted && (mask == nullptr || list == nullptr)) {
        status = BXSIM_STATUS_FAILED;
    } else if (!scripted) {
        const uint32_t count = attachedCount(nullptr);
        void *memory = std::calloc(1, absDeviceListSize(count));
        if (memory == nullptr) {
            status = BXSIM_STATUS_FAILED;
        } else {
            try {
                live_.emplace(memory, Allocation{MemoryKind::List, epoch_});
            } catch (...) {
                std::free(memory);
                throw;
            }
            freed_.erase(memory);
            auto *bytes = static_cast<char *>(memory);
            std::memcpy(bytes, &count, sizeof count);
            uint32_t index = 0;
            for (const auto &reader : readers_) {
                if (reader->attached) {
                    std::memcpy(bytes + ABS_DEVICE_LIST_HEADER_SIZE +
                                    static_cast<size_t>(index++) * ABS_DEVICE_ITEM_SIZE,
                                reader->device.data(), reader->device.size());
                }
            }
            ++stats_.lists_outstanding;
            *list = static_cast<AbsDeviceList *>(memory);
        }
    }
    ++enumerationsReturned_;
    changed_.notify_all();
    return status;
}

int32_t Simulator::open(const char *device, uint32_t *connection) {
    Lock lock(mutex_);
    ++stats_.open_calls;
    if (connection != nullptr) {
        *connection = 0;
    }
    int32_t status = 0;
    const bool scripted = scriptedFailure(BXSIM_CALL_OPEN, status);
    if (depth_ == 0) {
        ++stats_.calls_while_uninitialized;
        return BXSIM_STATUS_FAILED;
    }
    std::string name;
    if (scripted) {
        return status;
    }
    if (connection == nullptr || !deviceText(device, name)) {
        return BXSIM_STATUS_FAILED;
    }
    // Among readers attached under the same string, the least used one gets the connection.
    std::shared_ptr<Reader> best;
    size_t bestUse = 0;
    for (const auto &reader : readers_) {
        if (!reader->attached || reader->device != name) {
            continue;
        }
        size_t use = 0;
        for (const auto &[handle, target] : connections_) {
            use += target == reader ? 1 : 0;
        }
        if (!best || use < bestUse) {
            best = reader;
            bestUse = use;
        }
    }
    if (!best) {
        return BXSIM_STATUS_FAILED;
    }
    uint32_t handle = nextConnection_++;
    if (handle == 0) {
        handle = nextConnection_++;
    }
    connections_.emplace(handle, best);
    ++stats_.open_connections;
    *connection = handle;
    return ABS_STATUS_OK;
}

int32_t Simulator::grab(uint32_t connection, AbsOperation *operation, uint32_t purpose,
                        AbsImage **image, uint32_t flags) {
    Lock lock(mutex_);
    ++stats_.grab_calls;
    if (image != nullptr) {
        *image = nullptr;
    }
    bxsim_grab_record record{};
    record.connection = connection;
    record.purpose = purpose;
    record.flags = flags;
    record.status = 1;
    if (operation != nullptr) {
        record.operation_number = operation->number;
        record.context = operation->context;
        static_assert(sizeof(record.callback) == sizeof(operation->callback));
        std::memcpy(&record.callback, &operation->callback, sizeof record.callback);
        record.timeout = operation->timeout;
        record.operation_flags = operation->flags;
    }
    int32_t status = 0;
    const bool scripted = scriptedFailure(BXSIM_CALL_GRAB, status);
    std::shared_ptr<Reader> reader;
    if (depth_ == 0) {
        ++stats_.calls_while_uninitialized;
        status = BXSIM_STATUS_FAILED;
    } else if (scripted) {
    } else if (operation == nullptr || image == nullptr) {
        status = BXSIM_STATUS_FAILED;
    } else if (auto found = connections_.find(connection); found == connections_.end()) {
        status = BXSIM_STATUS_FAILED;
    } else if (!found->second->attached) {
        status = BXSIM_STATUS_DETACHED;
    } else if (resetting_ > 0) {
        status = BXSIM_STATUS_CANCELLED;
    } else {
        reader = found->second;
    }
    if (!reader) {
        record.status = status;
        grabLog_.push(record);
        return status;
    }

    Grab grab;
    grab.connection = connection;
    grab.number = operation->number;
    grab.operation = operation;
    grab.callback = operation->callback;
    grab.thread = std::this_thread::get_id();
    grab.reader = reader;
    grab.epoch = epoch_;
    running_.push_back(&grab);
    ++stats_.grabs_running;
    try {
        grab.logIndex = grabLog_.push(record);
    } catch (...) {
        finishGrab(grab, BXSIM_STATUS_FAILED, nullptr);
        throw;
    }
    // Whatever way this call leaves, the grab is unregistered with the lock held.
    struct Finish {
        Simulator &sim;
        Grab &grab;
        Lock &lock;
        int32_t status = BXSIM_STATUS_FAILED;
        const void *image = nullptr;
        ~Finish() {
            if (!lock.owns_lock()) {
                lock.lock();
            }
            sim.finishGrab(grab, status, image);
        }
    } finish{*this, grab, lock};

    if (!reader->script.empty() && grab.callback != nullptr) {
        const std::vector<uint32_t> script = reader->script;
        for (uint32_t message : script) {
            if (grab.ended || grab.epoch != epoch_ || !reader->attached) {
                break;
            }
            deliver(grab, message, lock);
        }
    }
    ++reader->waitPoints;
    changed_.notify_all();

    for (;;) {
        if (grab.epoch != epoch_) {
            finish.status = BXSIM_STATUS_CANCELLED;
            return finish.status;
        }
        if (grab.ended) {
            finish.status = grab.endStatus;
            return finish.status;
        }
        if (!reader->attached) {
            finish.status = BXSIM_STATUS_DETACHED;
            return finish.status;
        }
        if (grab.messageHead < grab.messages.size()) {
            const uint32_t message = grab.messages[grab.messageHead++];
            if (grab.messageHead == grab.messages.size()) {
                grab.messages.clear();
                grab.messageHead = 0;
            }
            if (grab.callback != nullptr) {
                deliver(grab, message, lock);
            }
            continue;
        }
        if (instant_ || takeFinger(*reader)) {
            finish.status = makeImage(grab, lock, image);
            finish.image = *image;
            return finish.status;
        }
        auto deadline = Clock::time_point::max();
        if (reader->periodMs > 0) {
            deadline = reader->tick(reader->ticksUsed + 1);
        }
        if (waitingMs_ > 0 && grab.callback != nullptr) {
            const auto now = Clock::now();
            if (grab.waitingPeriod != waitingMs_) {
                grab.waitingPeriod = waitingMs_;
                grab.nextWaiting = now + std::chrono::milliseconds(waitingMs_);
            }
            if (grab.nextWaiting <= now) {
                grab.nextWaiting += std::chrono::milliseconds(waitingMs_);
                if (grab.nextWaiting <= now) {
                    grab.nextWaiting = now + std::chrono::milliseconds(waitingMs_);
                }
                grab.messages.push_back(BXSIM_MESSAGE_WAITING);
                continue;
            }
            deadline = std::min(deadline, grab.nextWaiting);
        }
        if (deadline == Clock::time_point::max()) {
            grab.reader->wake.wait(lock);
        } else {
            grab.reader->wake.wait_until(lock, deadline);
        }
    }
}

int32_t Simulator::cancel(uint32_t connection, uint32_t number) {
    Lock lock(mutex_);
    ++stats_.cancel_calls;
    bxsim_cancel_record record{connection, number, 0, 0, 0};
    std::vector<std::shared_ptr<Reader>> woken;
    int32_t status = BXSIM_STATUS_FAILED;
    if (depth_ == 0) {
        ++stats_.calls_while_uninitialized;
    } else {
        const auto self = std::this_thread::get_id();
        for (Grab *grab : running_) {
            if (grab->epoch != epoch_ || grab->connection != connection || grab->number != number) {
                continue;
            }
            record.matched = 1;
            const bool own = grab->thread == self;
            record.on_grabbing_thread |= own ? 1 : 0;
            if (ignoreForeign_ && !own) {
                record.ignored = 1;
                grab->messages.push_back(BXSIM_MESSAGE_WAITING);
            } else {
                grab->ended = true;
                grab->endStatus = BXSIM_STATUS_CANCELLED;
            }
            woken.push_back(grab->reader);
        }
        status = record.matched != 0 ? ABS_STATUS_OK : BXSIM_STATUS_FAILED;
    }
    cancelLog_.push(record);
    // Woken after the mutex is free: a grab woken under it would only block on it again, and a
    // stop of hundreds of readers then queues every woken grab behind the next cancel.
    lock.unlock();
    for (const auto &reader : woken) {
        reader->wake.notify_all();
    }
    return status;
}

int32_t Simulator::close(uint32_t connection) {
    Lock lock(mutex_);
    ++stats_.close_calls;
    if (depth_ == 0) {
        ++stats_.calls_while_uninitialized;
        return BXSIM_STATUS_FAILED;
    }
    auto found = connections_.find(connection);
    if (found == connections_.end()) {
        ++stats_.bad_closes;
        return BXSIM_STATUS_FAILED;
    }
    connections_.erase(found);
    --stats_.open_connections;
    endGrabs(connection, false, BXSIM_STATUS_FAILED);
    return ABS_STATUS_OK;
}

int32_t Simulator::release(void *memory) {
    if (memory == nullptr) {
        return ABS_STATUS_OK;
    }
    Lock lock(mutex_);
    const int32_t status = depth_ == 0 ? BXSIM_STATUS_FAILED : ABS_STATUS_OK;
    if (depth_ == 0) {
        ++stats_.calls_while_uninitialized;
    }
    auto found = live_.find(memory);
    if (found == live_.end()) {
        if (freed_.count(memory) != 0) {
            ++stats_.double_frees;
        } else {
            ++stats_.unknown_frees;
        }
        return BXSIM_STATUS_FAILED;
    }
    if (found->second.epoch == epoch_) {
        if (found->second.kind == MemoryKind::List) {
            --stats_.lists_outstanding;
        } else {
            --stats_.images_outstanding;
        }
    }
    live_.erase(found);
    try {
        const uint64_t serial = ++freeSerial_;
        freed_[memory] = serial;
        if (freedOrder_.size() < kFreedRemembered) {
            freedOrder_.emplace_back(memory, serial);
        } else {
            const auto [old, oldSerial] = freedOrder_[freedNext_];
            if (auto entry = freed_.find(old);
                entry != freed_.end() && entry->second == oldSerial) {
                freed_.erase(entry);
            }
            freedOrder_[freedNext_] = {memory, serial};
            freedNext_ = (freedNext_ + 1) % kFreedRemembered;
        }
    } catch (...) {
        // Forgetting a freed address only weakens double-free detection.
    }
    lock.unlock();
    std::free(memory);
    return status;
}

// ---------------------------------------------------------------------------------------------
// Grab internals (called with the lock held)

bool Simulator::scriptedFailure(bxsim_call call, int32_t &status) {
    FailScript &script = failures_[call];
    const uint64_t n = ++script.calls;
    if (script.times == 0 || n <= script.after) {
        return false;
    }
    if (script.times != BXSIM_FOREVER && n > script.after + script.times) {
        return false;
    }
    status = script.status;
    return true;
}

bool Simulator::takeFinger(Reader &reader) {
    if (reader.queuedFingers > 0) {
        --reader.queuedFingers;
        return true;
    }
    if (reader.periodMs == 0) {
        return false;
    }
    // Scheduled fingers do not pile up: a grab that comes late finds at most one waiting.
    const uint64_t k = reader.latestTick(Clock::now());
    if (k > reader.ticksUsed) {
        reader.ticksUsed = k;
        return true;
    }
    return false;
}

void Simulator::deliver(Grab &grab, uint32_t message, Lock &lock) {
    ++stats_.progress_calls;
    lock.unlock();
    grab.callback(grab.operation, message, nullptr);
    lock.lock();
}

int32_t Simulator::makeImage(Grab &grab, Lock &lock, AbsImage **image) {
    Reader &reader = *grab.reader;
    const uint64_t seq = reader.images++;
    const ImageFormat format = reader.format;
    const bool instant = instant_;
    std::shared_ptr<const std::vector<unsigned char>> pattern = reader.pattern;
    [[maybe_unused]] const uint32_t salt = static_cast<uint32_t>(reader.handle);
#ifdef BXSIM_HAVE_FINGERPRINT
    // Instant mode's pattern is the first impression of the reader's first finger.
    const uint64_t slot = instant ? 0 : (seq / kImagesPerSlot) % kFingerSlots;
    const FingerKey key{seed_, reader.fingerKey * kFingerSlots + static_cast<uint32_t>(slot),
                        format.width, format.height};
    std::shared_ptr<const bxfp::Finger> finger = instant && pattern ? nullptr : cachedFinger(key);
#endif
    lock.unlock();

    const size_t pixels = static_cast<size_t>(format.width) * format.height;
    auto *memory = static_cast<unsigned char *>(std::malloc(ABS_IMAGE_HEADER_SIZE + pixels));
    bool madePattern = false;
    bool madeFinger = false;
    if (memory != nullptr) {
        const AbsImage header{format.width, format.height, 0, format.horizontalDpi,
                              format.verticalDpi};
        std::memcpy(memory, &header, sizeof header);
        unsigned char *out = memory + ABS_IMAGE_HEADER_SIZE;
        try {
#ifdef BXSIM_HAVE_FINGERPRINT
            if ((!instant || !pattern) && !finger) {
                // The slow part, so outside the lock; a racing grab may build it too.
                finger = std::make_shared<const bxfp::Finger>(key.seed, key.index, key.width,
                                                              key.height);
                madeFinger = true;
            }
#endif
            if (instant) {
                if (!pattern) {
                    auto made = std::make_shared<std::vector<unsigned char>>(pixels);
#ifdef BXSIM_HAVE_FINGERPRINT
                    finger->impression(0, made->data());
#else
                    fillPattern(made->data(), format, salt, 0);
#endif
                    pattern = std::move(made);
                    madePattern = true;
                }
                std::memcpy(out, pattern->data(), pixels);
                // Consecutive images still differ, in their first bytes.
                std::memcpy(out, &seq, std::min(pixels, sizeof seq));
            } else {
#ifdef BXSIM_HAVE_FINGERPRINT
                finger->impression(static_cast<uint32_t>(seq), out);
#else
                fillPattern(out, format, salt, seq);
#endif
            }
        } catch (...) {
            std::free(memory);
            memory = nullptr;
        }
    }

    lock.lock();
    if (madePattern && !reader.pattern) {
        reader.pattern = pattern;
    }
#ifdef BXSIM_HAVE_FINGERPRINT
    if (madeFinger) {
        cacheFinger(key, std::move(finger));
    }
#else
    (void)madeFinger;
#endif
    if (memory == nullptr) {
        return BXSIM_STATUS_FAILED;
    }
    try {
        live_.emplace(memory, Allocation{MemoryKind::Image, grab.epoch});
    } catch (...) {
        std::free(memory);
        return BXSIM_STATUS_FAILED;
    }
    freed_.erase(memory);
    if (grab.epoch == epoch_) {
        ++stats_.images_outstanding;
    }
    *image = reinterpret_cast<AbsImage *>(memory);
    return ABS_STATUS_OK;
}

#ifdef BXSIM_HAVE_FINGERPRINT
std::shared_ptr<const bxfp::Finger> Simulator::cachedFinger(const FingerKey &key) {
    auto found = fingers_.find(key);
    if (found == fingers_.end()) {
        return nullptr;
    }
    found->second.lastUse = ++fingerUses_;
    return found->second.finger;
}

void Simulator::cacheFinger(const FingerKey &key, std::shared_ptr<const bxfp::Finger> finger) {
    if (cachedFinger(key)) {
        return;
    }
    const size_t bytes = finger->bytes();
    // Only after a build (milliseconds), so the scan for the oldest costs nothing by comparison.
    while (!fingers_.empty() && fingers_.size() >= kMinCachedFingers &&
           fingerBytes_ + bytes > kFingerCacheBytes) {
        auto oldest = std::min_element(
            fingers_.begin(), fingers_.end(),
            [](const auto &a, const auto &b) { return a.second.lastUse < b.second.lastUse; });
        fingerBytes_ -= oldest->second.finger->bytes();
        fingers_.erase(oldest);
    }
    fingers_.emplace(key, CachedFinger{std::move(finger), ++fingerUses_});
    fingerBytes_ += bytes;
}
#endif

void Simulator::finishGrab(Grab &grab, int32_t status, const void *image) {
    running_.erase(std::remove(running_.begin(), running_.end(), &grab), running_.end());
    if (grab.epoch == epoch_) {
        --stats_.grabs_running;
        if (status == ABS_STATUS_OK) {
            ++stats_.images_returned;
        }
        if (bxsim_grab_record *record = grabLog_.at(grab.logIndex)) {
            record->status = status;
            record->image = image;
        }
    }
    changed_.notify_all();
}

void Simulator::endGrabs(uint32_t connection, bool all, int32_t status) {
    for (Grab *grab : running_) {
        if (!grab->ended && (all || grab->connection == connection)) {
            grab->ended = true;
            grab->endStatus = status;
            grab->reader->wake.notify_all();
        }
    }
}

// Only the grabs an event concerns are woken: with hundreds parked, waking them all for every
// cancel or finger made each one a thundering herd on the one mutex.
template <class P>
void Simulator::wakeGrabs(P concerned) {
    for (Grab *grab : running_) {
        if (concerned(*grab)) {
            grab->reader->wake.notify_all();
        }
    }
}

void Simulator::wakeAllGrabs() {
    wakeGrabs([](const Grab &) { return true; });
}

void Simulator::wakeGrabsOn(const std::vector<const Reader *> &readers) {
    wakeGrabs([&](const Grab &grab) {
        return std::find(readers.begin(), readers.end(), grab.reader.get()) != readers.end();
    });
}

// ---------------------------------------------------------------------------------------------
// Control calls

bool Simulator::deviceText(const char *device, std::string &out) {
    if (device == nullptr) {
        return false;
    }
    const size_t length = strnlen(device, BXSIM_MAX_DEVICE + 1);
    if (length == 0 || length > BXSIM_MAX_DEVICE) {
        return false;
    }
    out.assign(device, length);
    return true;
}

std::shared_ptr<Reader> Simulator::attachLocked(std::string device, uint32_t fingerKey,
                                                const ImageFormat &format) {
    auto reader = std::make_shared<Reader>();
    reader->handle = nextHandle_;
    reader->device = std::move(device);
    reader->fingerKey = fingerKey;
    reader->format = format;
    readers_.push_back(reader);
    ++nextHandle_;
    changed_.notify_all();
    return reader;
}

uint32_t Simulator::attachedCount(const char *device) const {
    uint32_t count = 0;
    for (const auto &reader : readers_) {
        count += reader->attached && (device == nullptr || reader->device == device) ? 1 : 0;
    }
    return count;
}

uint64_t Simulator::waitPointsOf(const std::string &device) const {
    uint64_t total = 0;
    for (const auto &reader : readers_) {
        total += reader->device == device ? reader->waitPoints : 0;
    }
    return total;
}

int32_t Simulator::attach(const char *device) {
    std::string name;
    if (!deviceText(device, name)) {
        return -1;
    }
    Lock lock(mutex_);
    return attachLocked(std::move(name), nextFingerKey_++, format_)->handle;
}

int32_t Simulator::detach(const char *device, bool all) {
    std::string name;
    if (!all && !deviceText(device, name)) {
        return 0;
    }
    Lock lock(mutex_);
    int32_t count = 0;
    for (const auto &reader : readers_) {
        if (reader->attached && (all || reader->device == name)) {
            reader->attached = false;
            ++count;
        }
    }
    wakeGrabs([](const Grab &grab) { return !grab.reader->attached; });
    changed_.notify_all();
    return count;
}

int32_t Simulator::placeFinger(const char *device) {
    std::string name;
    if (!deviceText(device, name)) {
        return 0;
    }
    Lock lock(mutex_);
    std::vector<const Reader *> touched;
    for (const auto &reader : readers_) {
        if (reader->attached && reader->device == name) {
            ++reader->queuedFingers;
            touched.push_back(reader.get());
        }
    }
    wakeGrabsOn(touched);
    return static_cast<int32_t>(touched.size());
}

int32_t Simulator::setFingerPeriod(const char *device, uint32_t periodMs) {
    std::string name;
    if (!deviceText(device, name)) {
        return 0;
    }
    Lock lock(mutex_);
    const auto now = Clock::now();
    std::vector<const Reader *> touched;
    for (const auto &reader : readers_) {
        if (reader->attached && reader->device == name) {
            reader->periodMs = periodMs;
            reader->jitterPercent = 0;
            reader->scheduleStart = now;
            reader->ticksUsed = 0;
            touched.push_back(reader.get());
        }
    }
    wakeGrabsOn(touched);
    return static_cast<int32_t>(touched.size());
}

int32_t Simulator::scriptMessages(const char *device, const uint32_t *messages, uint32_t count) {
    std::string name;
    if (!deviceText(device, name) || count > kMaxScript || (count > 0 && messages == nullptr)) {
        return -1;
    }
    Lock lock(mutex_);
    int32_t touched = 0;
    for (const auto &reader : readers_) {
        if (reader->attached && reader->device == name) {
            reader->script.assign(messages, messages + count);
            ++touched;
        }
    }
    return touched;
}

int32_t Simulator::sendMessage(const char *device, uint32_t message) {
    std::string name;
    if (!deviceText(device, name)) {
        return 0;
    }
    Lock lock(mutex_);
    int32_t sent = 0;
    for (Grab *grab : running_) {
        if (grab->epoch == epoch_ && !grab->ended && grab->reader->attached &&
            grab->reader->device == name) {
            grab->messages.push_back(message);
            grab->reader->wake.notify_all();
            sent = 1;
        }
    }
    return sent;
}

void Simulator::setWaitingMessages(uint32_t periodMs) {
    Lock lock(mutex_);
    waitingMs_ = periodMs;
    wakeAllGrabs();
}

void Simulator::fail(bxsim_call call, uint32_t after, uint32_t times, int32_t status) {
    if (static_cast<int>(call) < 0 || static_cast<int>(call) >= BXSIM_CALL_KINDS) {
        return;
    }
    Lock lock(mutex_);
    failures_[call] = FailScript{after, times, status != 0 ? status : BXSIM_STATUS_FAILED, 0};
}

void Simulator::setInstant(bool on) {
    Lock lock(mutex_);
    instant_ = on;
    wakeAllGrabs();
}

void Simulator::setIgnoreForeignCancel(bool on) {
    Lock lock(mutex_);
    ignoreForeign_ = on;
}

int32_t Simulator::setImageFormat(uint32_t width, uint32_t height, uint32_t hdpi, uint32_t vdpi) {
    if (width < 1 || width > kMaxImageSide || height < 1 || height > kMaxImageSide) {
        return -1;
    }
    Lock lock(mutex_);
    format_ = ImageFormat{width, height, hdpi, vdpi};
    return 0;
}

void Simulator::stats(bxsim_stats *out) {
    if (out == nullptr) {
        return;
    }
    Lock lock(mutex_);
    *out = stats_;
    out->init_depth = depth_;
}

uint32_t Simulator::grabLog(bxsim_grab_record *out, uint32_t max) {
    Lock lock(mutex_);
    return grabLog_.copy(out, max);
}

uint32_t Simulator::cancelLog(bxsim_cancel_record *out, uint32_t max) {
    Lock lock(mutex_);
    return cancelLog_.copy(out, max);
}

template <class P>
int32_t Simulator::waitFor(uint32_t timeoutMs, P predicate) {
    Lock lock(mutex_);
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    return changed_.wait_until(lock, deadline, predicate) ? 0 : -1;
}

int32_t Simulator::waitGrabWaiting(const char *device, uint32_t count, uint32_t timeoutMs) {
    std::string name;
    if (!deviceText(device, name)) {
        return -1;
    }
    return waitFor(timeoutMs, [&] { return waitPointsOf(name) >= count; });
}

int32_t Simulator::waitEnumerations(uint32_t count, uint32_t timeoutMs) {
    return waitFor(timeoutMs, [&] { return enumerationsReturned_ >= count; });
}

int32_t Simulator::waitNoGrab(uint32_t timeoutMs) {
    return waitFor(timeoutMs, [&] { return stats_.grabs_running == 0; });
}

int32_t Simulator::waitReaders(const char *device, uint32_t count, uint32_t timeoutMs) {
    std::string name;
    if (device != nullptr && !deviceText(device, name)) {
        return -1;
    }
    const char *filter = device != nullptr ? name.c_str() : nullptr;
    return waitFor(timeoutMs, [&] { return attachedCount(filter) == count; });
}

int32_t Simulator::readerCount(const char *device) {
    std::string name;
    if (device != nullptr && !deviceText(device, name)) {
        return 0;
    }
    Lock lock(mutex_);
    return static_cast<int32_t>(attachedCount(device != nullptr ? name.c_str() : nullptr));
}

int32_t Simulator::lastMask(char *out, uint32_t size) {
    Lock lock(mutex_);
    if (!haveMask_) {
        if (out != nullptr && size > 0) {
            out[0] = '\0';
        }
        return -1;
    }
    if (out != nullptr && size > 0) {
        const size_t n = std::min<size_t>(lastMask_.size(), size - 1);
        std::memcpy(out, lastMask_.data(), n);
        out[n] = '\0';
    }
    return static_cast<int32_t>(lastMask_.size());
}

// ---------------------------------------------------------------------------------------------
// Reset, scenarios, the timer

std::thread Simulator::stopTimerLocked() {
    // The timer leaves once epoch_ moves on; the caller joins it without the lock.
    timerWake_.notify_all();
    return std::move(timer_);
}

void Simulator::reset() {
    Lock lock(mutex_);
    ++resetting_;
    // Even if clearing throws, grabs must not stay refused for ever.
    struct Done {
        Simulator &sim;
        Lock &lock;
        ~Done() {
            if (!lock.owns_lock()) {
                lock.lock();
            }
            --sim.resetting_;
            sim.changed_.notify_all();
        }
    } done{*this, lock};
    ++epoch_;
    for (Grab *grab : running_) {
        grab->ended = true;
        grab->endStatus = BXSIM_STATUS_CANCELLED;
        grab->reader->wake.notify_all();
    }
    std::thread timer = stopTimerLocked();
    if (timer.joinable()) {
        lock.unlock();
        timer.join();
        lock.lock();
    }
    // Grabs of this thread (reset from inside a progress callback) cannot be waited for; they
    // notice the new epoch when their callback returns.
    const auto self = std::this_thread::get_id();
    changed_.wait(lock, [&] {
        return std::none_of(running_.begin(), running_.end(),
                            [&](const Grab *grab) { return grab->thread != self; });
    });
    clearLocked();
}

void Simulator::clearLocked() {
    depth_ = 0;
    stats_ = bxsim_stats{};
    for (FailScript &script : failures_) {
        script = FailScript{};
    }
    instant_ = false;
    ignoreForeign_ = false;
    waitingMs_ = 0;
    format_ = ImageFormat{};
    seed_ = 1;
    nextHandle_ = 1;
    nextFingerKey_ = 0;
    std::vector<std::shared_ptr<Reader>>().swap(readers_);
    std::unordered_map<uint32_t, std::shared_ptr<Reader>>().swap(connections_);
    grabLog_.clear();
    cancelLog_.clear();
    enumerationsReturned_ = 0;
    haveMask_ = false;
    std::string().swap(lastMask_);
    std::unordered_map<const void *, uint64_t>().swap(freed_);
    std::vector<std::pair<const void *, uint64_t>>().swap(freedOrder_);
    freedNext_ = 0;
    std::vector<ScenarioReader>().swap(scenarioReaders_);
    std::vector<std::shared_ptr<Reader>>().swap(scenarioAttached_);
    std::vector<TimedEvent>().swap(pendingEvents_);
    scenarioClockPending_ = false;
    wakeAllGrabs();
}

void Simulator::installLocked(const Scenario &scenario) {
    seed_ = scenario.seed;
    format_ = scenario.format;
    instant_ = scenario.instant;
    ignoreForeign_ = scenario.ignoreForeignCancel;
    waitingMs_ = scenario.waitingMs;
    for (const ScenarioFailure &failure : scenario.failures) {
        failures_[failure.call] =
            FailScript{failure.after, failure.times,
                       failure.status != 0 ? failure.status : BXSIM_STATUS_FAILED, 0};
    }
    scenarioReaders_ = scenario.readers;
    for (ScenarioReader &reader : scenarioReaders_) {
        if (reader.fingerMs < 0) {
            reader.fingerMs = scenario.fingerMs;
        }
        if (reader.jitterPercent < 0) {
            reader.jitterPercent = static_cast<int32_t>(scenario.jitterPercent);
        }
        if (!reader.hasFormat) {
            reader.format = scenario.format;
        }
    }
    scenarioAttached_.assign(scenarioReaders_.size(), nullptr);
    nextFingerKey_ = static_cast<uint32_t>(scenarioReaders_.size());
    scenarioClockPending_ = !scenarioReaders_.empty();
}

void Simulator::startScenarioClockLocked() {
    scenarioClockPending_ = false;
    const auto start = Clock::now();
    pendingEvents_.clear();
    for (size_t i = 0; i < scenarioReaders_.size(); ++i) {
        for (const PlugEvent &event : scenarioReaders_[i].events) {
            pendingEvents_.push_back(
                TimedEvent{start + std::chrono::milliseconds(event.atMs), i, event.plug});
        }
    }
    std::stable_sort(pendingEvents_.begin(), pendingEvents_.end(),
                     [](const TimedEvent &a, const TimedEvent &b) { return a.at < b.at; });
    // Readers plugged at 0 are there for the very first enumeration.
    applyDueEventsLocked(start);
    if (!pendingEvents_.empty()) {
        const uint64_t epoch = epoch_;
        try {
            timer_ = std::thread([this, epoch] { timerLoop(epoch); });
        } catch (...) {
            std::fprintf(stderr, "bxsim: no timer thread; timed plug events will not happen\n");
        }
    }
}

void Simulator::applyDueEventsLocked(Clock::time_point now) {
    size_t applied = 0;
    for (const TimedEvent &event : pendingEvents_) {
        if (event.at > now) {
            break;
        }
        ++applied;
        const ScenarioReader &plan = scenarioReaders_[event.reader];
        std::shared_ptr<Reader> &current = scenarioAttached_[event.reader];
        if (event.plug && !current) {
            current = attachLocked(plan.device, static_cast<uint32_t>(event.reader), plan.format);
            current->periodMs = static_cast<uint32_t>(plan.fingerMs);
            current->jitterPercent = static_cast<uint32_t>(plan.jitterPercent);
            current->jitterSeed = mix(seed_ ^ mix(event.reader + 1));
            current->scheduleStart = event.at;
        } else if (!event.plug && current) {
            current->attached = false;
            current.reset();
        }
    }
    if (applied > 0) {
        pendingEvents_.erase(pendingEvents_.begin(),
                             pendingEvents_.begin() + static_cast<std::ptrdiff_t>(applied));
        wakeGrabs([](const Grab &grab) { return !grab.reader->attached; });
        changed_.notify_all();
    }
}

void Simulator::timerLoop(uint64_t epoch) {
    Lock lock(mutex_);
    while (epoch_ == epoch && !pendingEvents_.empty()) {
        const auto next = pendingEvents_.front().at;
        if (Clock::now() >= next) {
            applyDueEventsLocked(Clock::now());
        } else {
            timerWake_.wait_until(lock, next);
        }
    }
}

int32_t Simulator::loadScenario(const char *text) {
    Scenario scenario;
    std::string error;
    bool ok = false;
    if (text == nullptr) {
        error = "no scenario text";
    } else {
        const size_t length = strnlen(text, kMaxScenarioText + 1);
        if (length > kMaxScenarioText) {
            error = "scenario text longer than " + std::to_string(kMaxScenarioText) + " bytes";
        } else {
            ok = parseScenario(std::string_view(text, length), scenario, error);
        }
    }
    if (!ok) {
        Lock lock(mutex_);
        scenarioError_ = error;
        return -1;
    }
    reset();
    Lock lock(mutex_);
    installLocked(scenario);
    scenarioError_.clear();
    return 0;
}

int32_t Simulator::scenarioError(char *out, uint32_t size) {
    Lock lock(mutex_);
    if (out != nullptr && size > 0) {
        const size_t n = std::min<size_t>(scenarioError_.size(), size - 1);
        std::memcpy(out, scenarioError_.data(), n);
        out[n] = '\0';
    }
    return static_cast<int32_t>(scenarioError_.size());
}

void Simulator::loadFromEnvironment() {
    const char *name = std::getenv("BXSIM_SCENARIO");
    const char *text = std::getenv("BXSIM_SCENARIO_TEXT");
    if (name != nullptr && std::strcmp(name, "none") == 0) {
        return;
    }
    std::string content;
    std::string origin = "default scenario";
    if (text != nullptr) {
        content = text;
        origin = "BXSIM_SCENARIO_TEXT";
    } else if (name != nullptr && name[0] != '\0') {
        origin = name;
        std::ifstream file(name, std::ios::binary);
        std::vector<char> buffer(kMaxScenarioText + 1);
        file.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        content.assign(buffer.data(), file ? buffer.size() : static_cast<size_t>(file.gcount()));
        const char *fault = !file && !file.eof()                      ? "cannot read scenario file"
                            : content.size() > kMaxScenarioText       ? "scenario file over 1 MiB"
                            : content.find('\0') != std::string::npos ? "scenario file is not text"
                                                                      : nullptr;
        if (fault != nullptr) {
            std::fprintf(stderr, "bxsim: %s %s\n", fault, name);
            Lock lock(mutex_);
            scenarioError_ = std::string(fault) + " " + name;
            return;
        }
    } else {
        content = kDefaultScenario;
    }
    if (loadScenario(content.c_str()) != 0) {
        char message[512];
        scenarioError(message, sizeof message);
        std::fprintf(stderr, "bxsim: %s: %s\n", origin.c_str(), message);
    }
}

void Simulator::unload() {
    Lock lock(mutex_);
    ++epoch_;
    wakeAllGrabs();  // they see the new epoch and return
    std::thread timer = stopTimerLocked();
    if (timer.joinable()) {
        lock.unlock();
        timer.join();
        lock.lock();
    }
    // With grabs still blocked in other threads (a process exiting mid-capture) nothing is torn
    // down under them; otherwise everything goes, so an unloaded library leaves no leak behind.
    if (!running_.empty()) {
        return;
    }
    clearLocked();
    for (auto &[memory, allocation] : live_) {
        std::free(const_cast<void *>(memory));
    }
    std::unordered_map<const void *, Allocation>().swap(live_);
    std::string().swap(scenarioError_);
#ifdef BXSIM_HAVE_FINGERPRINT
    fingers_.clear();
    fingerBytes_ = 0;
#endif
}

// The one simulator: built on first use in static storage and never destroyed, so that no
// thread still inside a call at exit meets a destroyed object.
Simulator &sim() {
    alignas(Simulator) static unsigned char storage[sizeof(Simulator)];
    static Simulator *instance = new (storage) Simulator();
    return *instance;
}

__attribute__((constructor)) void onLoad() {
    try {
        sim().loadFromEnvironment();
    } catch (...) {
        std::fprintf(stderr, "bxsim: scenario not loaded (out of memory)\n");
    }
}

__attribute__((destructor)) void onUnload() {
    try {
        sim().unload();
    } catch (...) {
    }
}

}  // namespace
}  // namespace bxsim

using bxsim::guarded;
using bxsim::sim;

extern "C" {

int32_t ABSInitialize(void) {
    return guarded([] { return sim().initialize(); });
}
int32_t ABSTerminate(void) {
    return guarded([] { return sim().terminate(); });
}
int32_t ABSEnumerateDevices(const char *mask, AbsDeviceList **list) {
    return guarded([&] { return sim().enumerate(mask, list); });
}
int32_t ABSOpen(const char *device, uint32_t *connection) {
    return guarded([&] { return sim().open(device, connection); });
}
int32_t ABSGrab(uint32_t connection, AbsOperation *operation, uint32_t purpose, AbsImage **image,
                uint32_t flags) {
    return guarded([&] { return sim().grab(connection, operation, purpose, image, flags); });
}
int32_t ABSCancelOperation(uint32_t connection, uint32_t operationNumber) {
    return guarded([&] { return sim().cancel(connection, operationNumber); });
}
int32_t ABSClose(uint32_t connection) {
    return guarded([&] { return sim().close(connection); });
}
int32_t ABSFree(void *memory) {
    return guarded([&] { return sim().release(memory); });
}

void bxsim_reset(void) {
    guarded([] {
        sim().reset();
        return 0;
    });
}
int32_t bxsim_attach(const char *device) {
    return guarded([&] { return sim().attach(device); }, -1);
}
int32_t bxsim_detach(const char *device) {
    return guarded([&] { return sim().detach(device, false); }, 0);
}
int32_t bxsim_detach_all(void) {
    return guarded([] { return sim().detach(nullptr, true); }, 0);
}
int32_t bxsim_place_finger(const char *device) {
    return guarded([&] { return sim().placeFinger(device); }, 0);
}
int32_t bxsim_set_finger_period(const char *device, uint32_t period_ms) {
    return guarded([&] { return sim().setFingerPeriod(device, period_ms); }, 0);
}
int32_t bxsim_script_messages(const char *device, const uint32_t *messages, uint32_t count) {
    return guarded([&] { return sim().scriptMessages(device, messages, count); }, -1);
}
int32_t bxsim_send_message(const char *device, uint32_t message) {
    return guarded([&] { return sim().sendMessage(device, message); }, 0);
}
void bxsim_set_waiting_messages(uint32_t period_ms) {
    guarded([&] {
        sim().setWaitingMessages(period_ms);
        return 0;
    });
}
void bxsim_fail(bxsim_call call, uint32_t after, uint32_t times, int32_t status) {
    guarded([&] {
        sim().fail(call, after, times, status);
        return 0;
    });
}
void bxsim_set_instant(int on) {
    guarded([&] {
        sim().setInstant(on != 0);
        return 0;
    });
}
void bxsim_set_ignore_foreign_cancel(int on) {
    guarded([&] {
        sim().setIgnoreForeignCancel(on != 0);
        return 0;
    });
}
int32_t bxsim_set_image_format(uint32_t width, uint32_t height, uint32_t horizontal_dpi,
                               uint32_t vertical_dpi) {
    return guarded(
        [&] { return sim().setImageFormat(width, height, horizontal_dpi, vertical_dpi); }, -1);
}
void bxsim_get_stats(bxsim_stats *stats) {
    guarded([&] {
        sim().stats(stats);
        return 0;
    });
}
uint32_t bxsim_grab_log(bxsim_grab_record *out, uint32_t max) {
    return static_cast<uint32_t>(
        guarded([&] { return static_cast<int32_t>(sim().grabLog(out, max)); }, 0));
}
uint32_t bxsim_cancel_log(bxsim_cancel_record *out, uint32_t max) {
    return static_cast<uint32_t>(
        guarded([&] { return static_cast<int32_t>(sim().cancelLog(out, max)); }, 0));
}
int32_t bxsim_wait_grab_waiting(const char *device, uint32_t count, uint32_t timeout_ms) {
    return guarded([&] { return sim().waitGrabWaiting(device, count, timeout_ms); }, -1);
}
int32_t bxsim_wait_enumerations(uint32_t count, uint32_t timeout_ms) {
    return guarded([&] { return sim().waitEnumerations(count, timeout_ms); }, -1);
}
int32_t bxsim_wait_no_grab(uint32_t timeout_ms) {
    return guarded([&] { return sim().waitNoGrab(timeout_ms); }, -1);
}
int32_t bxsim_wait_readers(const char *device, uint32_t count, uint32_t timeout_ms) {
    return guarded([&] { return sim().waitReaders(device, count, timeout_ms); }, -1);
}
int32_t bxsim_reader_count(const char *device) {
    return guarded([&] { return sim().readerCount(device); }, 0);
}
int32_t bxsim_last_enumerate_mask(char *out, uint32_t size) {
    return guarded([&] { return sim().lastMask(out, size); }, -1);
}
int32_t bxsim_load_scenario(const char *text) {
    return guarded([&] { return sim().loadScenario(text); }, -1);
}
int32_t bxsim_scenario_error(char *out, uint32_t size) {
    return guarded([&] { return sim().scenarioError(out, size); }, 0);
}

}  // extern "C"
