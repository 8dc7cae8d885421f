// The grab engine: readers and connections, and the grab that waits for a finger, delivers
// progress messages on its own thread without the lock, and hands out an image.
#include "simulator/grab_engine.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "simulator/fingerprint/random.h"

namespace bxsim {
namespace {

// Hands connections to attached readers and runs each grab as a loop on the calling thread until a
// finger, a cancel, a detach or a new epoch ends it. A running grab lives on its caller's stack
// and is listed in running_, so other calls end it or queue messages by writing to that object and
// waking its reader. The lock guards all of this state but is released around callbacks and image
// making, so anything read before such a gap must be checked again. Detached readers stay in the
// list until clear, and connections and grabs hold shared references that keep a reader alive
// after that.
constexpr uint32_t kMaxScript = 64;

}  // namespace

// Accepts 1 to BXSIM_MAX_DEVICE bytes and leaves out untouched on failure. The scan stops one byte
// past the limit, which is enough to tell a name of exactly the maximum length from a longer one
// without reading on through an unterminated buffer.
bool deviceText(const char *device, std::string &out) {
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

// Moment of the k-th scheduled finger. The offset is a hash of the seed and k, so asking again for
// the same k gives the same moment, which latestTick and the grab's deadline rely on. With a
// period of 1000 ms and 10 percent jitter, spread is 100000 us and the offset falls in
// -100000..100000, so tick 3 comes 2.9 to 3.1 s after the start.
Clock::time_point Reader::tick(uint64_t k) const {
    using std::chrono::microseconds;
    const int64_t periodUs = static_cast<int64_t>(periodMs) * 1000;
    int64_t offset = 0;
    const int64_t spread = periodUs * jitterPercent / 100;
    if (spread > 0) {
        offset = static_cast<int64_t>(bxfp::mix(jitterSeed ^ bxfp::mix(k)) %
                                      static_cast<uint64_t>(2 * spread + 1)) -
                 spread;
    }
    return scheduleStart + microseconds(static_cast<int64_t>(k) * periodUs + offset);
}

// Only a replayed reader can run out: it has no files, or has shown each of them once.
bool Reader::exhausted() const {
    return replayed && (!files || images >= files->images.size());
}

Clock::time_point Reader::nextDue() const {
    // exhausted() has to come before files->timed: it rules out a null list and an index past its
    // end. The maximum time point means that no replay moment is pending.
    if (!replayed || exhausted() || !files->timed || !capturing) {
        return Clock::time_point::max();
    }
    return captureStart + std::chrono::milliseconds(files->images[images].atMs);
}

// Number of the last scheduled finger at or before now, or 0 if there was none; tick 0 is the
// start itself and is not a finger. periodMs must not be 0, since it divides here.
uint64_t Reader::latestTick(Clock::time_point now) const {
    const int64_t elapsedUs =
        std::chrono::duration_cast<std::chrono::microseconds>(now - scheduleStart).count();
    if (elapsedUs <= 0) {
        return 0;
    }
    const uint64_t k0 = static_cast<uint64_t>(elapsedUs) / (static_cast<uint64_t>(periodMs) * 1000);
    // Jitter can move a tick across the unjittered estimate k0, so its neighbours are tried from
    // the latest down. With a period of 1000 ms, 10 percent jitter and 2950 ms elapsed, k0 is 2,
    // yet tick 3 may already have come at 2900 ms. Writing k + 1 >= k0 avoids the unsigned wrap
    // that k0 - 1 would have at k0 = 0.
    for (uint64_t k = k0 + 1; k + 1 >= k0 && k > 0; --k) {
        if (tick(k) <= now) {
            return k;
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Reader-library calls

int32_t GrabEngine::open(const char *device, uint32_t *connection) {
    ++state_.stats.open_calls;
    if (connection != nullptr) {
        *connection = 0;
    }
    std::string name;
    const bool named = deviceText(device, name);
    int32_t status = 0;
    // Looked up before the depth check, with an empty name if the device text was refused. An
    // uninitialized library still takes precedence over the scripted status.
    const bool scripted = state_.scriptedFailure(BXSIM_CALL_OPEN, name, status);
    if (state_.depth == 0) {
        ++state_.stats.calls_while_uninitialized;
        return BXSIM_STATUS_FAILED;
    }
    if (scripted) {
        return status;
    }
    if (connection == nullptr || !named) {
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
        // The strict comparison keeps the earlier attached reader on a tie. With two readers used
        // once and not at all, the second is taken; the next open then finds one each and takes
        // the first.
        if (!best || use < bestUse) {
            best = reader;
            bestUse = use;
        }
    }
    if (!best) {
        return BXSIM_STATUS_FAILED;
    }
    uint32_t handle = nextConnection_++;
    // 0 is what a failed open leaves in the caller's variable, so the counter skips it when it
    // wraps.
    if (handle == 0) {
        handle = nextConnection_++;
    }
    connections_.emplace(handle, best);
    ++state_.stats.open_connections;
    *connection = handle;
    return ABS_STATUS_OK;
}

int32_t GrabEngine::grab(uint32_t connection, AbsOperation *operation, uint32_t purpose,
                         AbsImage **image, uint32_t flags) {
    ++state_.stats.grab_calls;
    if (image != nullptr) {
        *image = nullptr;
    }
    bxsim_grab_record record{};
    record.connection = connection;
    record.purpose = purpose;
    record.flags = flags;
    // The value a grab shows in the log while it runs; a refusal below or finishGrab replaces it.
    record.status = 1;
    if (operation != nullptr) {
        record.operation_number = operation->number;
        record.context = operation->context;
        // The callback is a function pointer and is logged as raw bytes, which needs both fields
        // to have the same size.
        static_assert(sizeof(record.callback) == sizeof(operation->callback));
        std::memcpy(&record.callback, &operation->callback, sizeof record.callback);
        record.timeout = operation->timeout;
        record.operation_flags = operation->flags;
    }
    const auto found = connections_.find(connection);
    int32_t status = 0;
    // An unknown connection is looked up under an empty device name. When this returns true,
    // status already holds the scripted result, so the empty branch below has nothing to set.
    const bool scripted = state_.scriptedFailure(
        BXSIM_CALL_GRAB,
        found != connections_.end() ? std::string_view(found->second->device) : std::string_view(),
        status);
    // Stays null when the grab is refused. Otherwise this reference keeps the reader alive even if
    // close or clear drops the engine's own while the lock is released.
    std::shared_ptr<Reader> reader;
    if (state_.depth == 0) {
        ++state_.stats.calls_while_uninitialized;
        status = BXSIM_STATUS_FAILED;
    } else if (scripted) {
    } else if (operation == nullptr || image == nullptr) {
        status = BXSIM_STATUS_FAILED;
    } else if (found == connections_.end()) {
        status = BXSIM_STATUS_FAILED;
    } else if (!found->second->attached) {
        status = BXSIM_STATUS_DETACHED;
    } else if (state_.resetting > 0) {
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
    grab.epoch = state_.epoch;
    // From here other threads reach this stack object through running_, so no path may leave the
    // function without finishGrab taking it out again.
    running_.push_back(&grab);
    ++state_.stats.grabs_running;
    // The Finish guard does not exist yet, so a failing log push has to unregister the grab by
    // hand.
    try {
        grab.logIndex = grabLog_.push(record);
    } catch (...) {
        finishGrab(grab, BXSIM_STATUS_FAILED, nullptr);
        throw;
    }
    // Whatever way this call leaves, the grab is unregistered with the lock held (every scope
    // that lets it go takes it back, also on an exception).
    struct Finish {
        // Declared after grab and so destroyed before it, which keeps the pointer in running_
        // valid until it is erased. The default status makes an exception show up as a failed
        // grab.
        GrabEngine &engine;
        Grab &grab;
        int32_t status = BXSIM_STATUS_FAILED;
        const void *image = nullptr;
        ~Finish() BX_REQUIRES(libraryLock) { engine.finishGrab(grab, status, image); }
    } finish{*this, grab};

    if (!reader->script.empty() && grab.callback != nullptr) {
        // Iterates over a copy, because deliver releases the lock and scriptMessages may then
        // reassign the reader's script. The same gap is why each round checks again whether the
        // grab may go on; after a break the main loop finds the reason and sets the status.
        const std::vector<uint32_t> script = reader->script;
        for (uint32_t message : script) {
            if (grab.ended || grab.epoch != state_.epoch || !reader->attached) {
                break;
            }
            deliver(grab, message);
        }
    }
    // Counted after the script has run, so a rise in waitPointsOf means that a grab has got past
    // its scripted messages.
    ++reader->waitPoints;
    // Must be set before the loop: until capturing is true, nextDue reports no moment and a timed
    // replay would never show an image.
    if (!reader->capturing) {
        reader->capturing = true;
        reader->captureStart = Clock::now();
    }
    state_.changed.notify_all();

    // Each pass rechecks everything from the top, since both waiting and delivering let other
    // calls in. The order sets the precedence: a new epoch beats a cancel or close, those beat a
    // detach, and queued messages go out before a finger is taken. Messages still queued when the
    // grab ends are dropped.
    for (;;) {
        if (grab.epoch != state_.epoch) {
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
            // Taken off the queue before delivery, because more messages may be pushed while the
            // callback runs. Once the head reaches the end both are reset, so the vector does not
            // grow with messages already delivered.
            const uint32_t message = grab.messages[grab.messageHead++];
            if (grab.messageHead == grab.messages.size()) {
                grab.messages.clear();
                grab.messageHead = 0;
            }
            if (grab.callback != nullptr) {
                deliver(grab, message);
            }
            continue;
        }
        // Instant mode needs no finger and, through the short circuit, uses up none that are
        // queued or scheduled. It still stops at the end of a replay.
        if ((state_.instant && !reader->exhausted()) || takeFinger(*reader)) {
            finish.status = makeImage(grab, image);
            finish.image = *image;
            return finish.status;
        }
        auto deadline = reader->nextDue();
        if (reader->periodMs > 0) {
            // Sleeps until the first tick not yet used. With ticksUsed at 4, a period of 500 ms
            // and no jitter, that is 2500 ms after scheduleStart.
            deadline = reader->tick(reader->ticksUsed + 1);
        }
        const uint32_t waitingMs = state_.waitingMs;
        if (waitingMs > 0 && grab.callback != nullptr) {
            const auto now = Clock::now();
            // A changed interval starts afresh from now instead of keeping a moment computed with
            // the old one.
            if (grab.waitingPeriod != waitingMs) {
                grab.waitingPeriod = waitingMs;
                grab.nextWaiting = now + std::chrono::milliseconds(waitingMs);
            }
            if (grab.nextWaiting <= now) {
                // Stepping from the due moment keeps the rhythm, but a grab that is more than one
                // interval late starts again from now instead of sending a burst. With 100 ms and
                // a message due at 1000, running at 1030 sets the next to 1100, while running at
                // 1250 sets it to 1350.
                grab.nextWaiting += std::chrono::milliseconds(waitingMs);
                if (grab.nextWaiting <= now) {
                    grab.nextWaiting = now + std::chrono::milliseconds(waitingMs);
                }
                // Queued instead of delivered here, so that the next pass first checks whether the
                // grab has ended.
                grab.messages.push_back(BXSIM_MESSAGE_WAITING);
                continue;
            }
            deadline = std::min(deadline, grab.nextWaiting);
        }
        // An early or needless wake does no harm, since the loop decides again from the state it
        // finds.
        waitOnUntil(reader->wake, deadline);
    }
}

// Marks the matching grabs but does not notify them: the caller must wake the readers returned in
// woken, or the grabs sleep on until their deadline. Each attempt is logged, also one that matches
// nothing.
int32_t GrabEngine::cancel(uint32_t connection, uint32_t number,
                           std::vector<std::shared_ptr<Reader>> &woken) {
    ++state_.stats.cancel_calls;
    bxsim_cancel_record record{connection, number, 0, 0, 0};
    int32_t status = BXSIM_STATUS_FAILED;
    if (state_.depth == 0) {
        ++state_.stats.calls_while_uninitialized;
    } else {
        const auto self = std::this_thread::get_id();
        for (Grab *grab : running_) {
            if (grab->epoch != state_.epoch || grab->connection != connection ||
                grab->number != number) {
                continue;
            }
            record.matched = 1;
            // True when the cancel comes from within the grab's own callback, since deliver runs
            // that on the grabbing thread.
            const bool own = grab->thread == self;
            record.on_grabbing_thread |= own ? 1 : 0;
            // An ignored cancel still counts as matched and returns OK. The grab goes on and only
            // gets a waiting message, which gives its callback a turn on the grabbing thread.
            if (state_.ignoreForeign && !own) {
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
    return status;
}

int32_t GrabEngine::close(uint32_t connection) {
    ++state_.stats.close_calls;
    if (state_.depth == 0) {
        ++state_.stats.calls_while_uninitialized;
        return BXSIM_STATUS_FAILED;
    }
    auto found = connections_.find(connection);
    if (found == connections_.end()) {
        ++state_.stats.bad_closes;
        return BXSIM_STATUS_FAILED;
    }
    // Copied before the erase, which drops the map's reference and invalidates the iterator.
    const std::shared_ptr<Reader> reader = found->second;
    connections_.erase(found);
    --state_.stats.open_connections;
    // A replay's moments count from each start of capture: the next grab after the last
    // connection closed starts the clock again.
    reader->capturing = std::any_of(connections_.begin(), connections_.end(),
                                    [&](const auto &entry) { return entry.second == reader; }) &&
                        reader->capturing;
    // Grabs still running on this connection return failed, not cancelled; one that was cancelled
    // before keeps that status.
    endGrabs(connection, false, BXSIM_STATUS_FAILED);
    return ABS_STATUS_OK;
}

// ---------------------------------------------------------------------------------------------
// Grab internals

bool GrabEngine::takeFinger(Reader &reader) {
    if (reader.exhausted()) {
        if (reader.holdsAtEnd && !state_.replayRanOut) {
            state_.replayRanOut = true;
            std::fprintf(stderr,
                         "bxsim: replay %s has run out: its readers stay (hold), their grabs "
                         "wait until cancelled\n",
                         reader.replayOf.c_str());
        }
        return false;
    }
    if (reader.queuedFingers > 0) {
        --reader.queuedFingers;
        return true;
    }
    if (reader.replayed) {
        return !reader.files->timed || Clock::now() >= reader.nextDue();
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

// Runs the callback, which must not be null, with the lock released so that it can call back into
// the engine. The caller must treat engine state read earlier as stale.
void GrabEngine::deliver(Grab &grab, uint32_t message) {
    ++state_.stats.progress_calls;
    Released unlocked;
    grab.callback(grab.operation, message, nullptr);
}

int32_t GrabEngine::makeImage(Grab &grab, AbsImage **image) {
    Reader &reader = *grab.reader;
    if (reader.files) {
        return makeFileImage(grab, image);
    }
    // The number is taken and the reader's settings are copied while the lock is held, so two
    // grabs on one reader get different numbers and later changes do not reach the unlocked
    // rendering.
    const uint64_t seq = reader.images++;
    const ImageFormat format = reader.format;
    const bool instant = state_.instant;
    std::shared_ptr<const std::vector<unsigned char>> pattern = reader.pattern;
    // Instant mode's pattern is the first impression of the reader's first finger; once it is
    // made, an instant image renders nothing.
    Impression impression{};
    if (!instant || !pattern) {
        impression =
            impressionOf(state_.seed, reader.fingerKey, format, reader.hand, instant ? 0 : seq);
    }
    const size_t pixels = static_cast<size_t>(format.width) * format.height;
    unsigned char *memory = nullptr;
    bool madePattern = false;
    {
        Released unlocked;
        memory = static_cast<unsigned char *>(std::malloc(ABS_IMAGE_HEADER_SIZE + pixels));
        if (memory != nullptr) {
            const AbsImage header{format.width, format.height, 0, format.horizontalDpi,
                                  format.verticalDpi};
            std::memcpy(memory, &header, sizeof header);
            unsigned char *out = memory + ABS_IMAGE_HEADER_SIZE;
            try {
                if (instant) {
                    if (!pattern) {
                        // Rendered into its own buffer and then copied, since the image belongs to
                        // the caller and the pattern has to outlive it.
                        auto made = std::make_shared<std::vector<unsigned char>>(pixels);
                        images_.render(impression, made->data());
                        pattern = std::move(made);
                        madePattern = true;
                    }
                    std::memcpy(out, pattern->data(), pixels);
                    // Consecutive images still differ, in their first bytes.
                    std::memcpy(out, &seq, std::min(pixels, sizeof seq));
                } else {
                    images_.render(impression, out);
                }
            } catch (...) {
                std::free(memory);
                memory = nullptr;
            }
        }
    }
    // Two grabs may both have rendered a pattern while unlocked; the first to take the lock back
    // stores its own, and the other has already used its copy.
    if (madePattern && !reader.pattern) {
        reader.pattern = pattern;
    }
    if (memory == nullptr) {
        return BXSIM_STATUS_FAILED;
    }
    return handOut(grab, memory, image);
}

int32_t GrabEngine::makeFileImage(Grab &grab, AbsImage **image) {
    Reader &reader = *grab.reader;
    // A replay stops after its last file, but a reader that has files and is not replayed goes
    // round: with 3 files, the seventh image is 6 % 3 = 0, the first file again. The list must not
    // be empty.
    const std::vector<FileImage> &files = reader.files->images;
    // The list is immutable and shared by the reader, which the grab holds: safe without the lock.
    const FileImage &file = files[reader.images++ % files.size()];
    // A file without a resolution of its own takes the reader's, separately for each axis.
    const AbsImage header{file.width, file.height, 0, file.dpiX != 0 ? file.dpiX : reader.fileDpiX,
                          file.dpiY != 0 ? file.dpiY : reader.fileDpiY};
    const size_t pixels = static_cast<size_t>(file.width) * file.height;
    unsigned char *memory = nullptr;
    std::string error;
    {
        Released unlocked;
        try {
            std::shared_ptr<const std::vector<unsigned char>> data =
                images_.filePixels(file, error);
            if (data) {
                memory = static_cast<unsigned char *>(std::malloc(ABS_IMAGE_HEADER_SIZE + pixels));
            }
            if (memory != nullptr) {
                std::memcpy(memory, &header, sizeof header);
                std::memcpy(memory + ABS_IMAGE_HEADER_SIZE, data->data(), pixels);
            }
        } catch (...) {
            error = "out of memory";
        }
    }
    // The file counter moved on before loading, so a file that fails costs one grab and the next
    // grab tries the following file. An empty error text means that the allocation failed.
    if (memory == nullptr) {
        std::fprintf(stderr, "bxsim: image of '%s' not shown: %s\n", reader.device.c_str(),
                     error.empty() ? "out of memory" : error.c_str());
        return BXSIM_STATUS_FAILED;
    }
    return handOut(grab, memory, image);
}

int32_t GrabEngine::handOut(Grab &grab, unsigned char *memory, AbsImage **image) {
    try {
        // The lock was released while the image was made, so the epoch may have changed since the
        // grab began; the ledger is told whether it is still the current one. If recording throws,
        // the block is freed and the caller's pointer stays null.
        ledger_.handOut(memory, MemoryKind::Image, grab.epoch == state_.epoch);
    } catch (...) {
        std::free(memory);
        return BXSIM_STATUS_FAILED;
    }
    *image = reinterpret_cast<AbsImage *>(memory);
    return ABS_STATUS_OK;
}

void GrabEngine::finishGrab(Grab &grab, int32_t status, const void *image) {
    running_.erase(std::remove(running_.begin(), running_.end(), &grab), running_.end());
    // A grab that outlived its epoch leaves the counters and the log alone, as they may by now
    // describe the next one.
    if (grab.epoch == state_.epoch) {
        --state_.stats.grabs_running;
        if (status == ABS_STATUS_OK) {
            ++state_.stats.images_returned;
        }
        // The log may no longer have this record, hence the null check.
        if (bxsim_grab_record *record = grabLog_.at(grab.logIndex)) {
            record->status = status;
            record->image = image;
        }
    }
    state_.changed.notify_all();
}

void GrabEngine::endGrabs(uint32_t connection, bool all, int32_t status) {
    for (Grab *grab : running_) {
        // The first reason to end wins here, whereas cancelAll overwrites it. With all set,
        // connection is ignored.
        if (!grab->ended && (all || grab->connection == connection)) {
            grab->ended = true;
            grab->endStatus = status;
            grab->reader->wake.notify_all();
        }
    }
}

void GrabEngine::cancelAll() {
    for (Grab *grab : running_) {
        grab->ended = true;
        grab->endStatus = BXSIM_STATUS_CANCELLED;
        grab->reader->wake.notify_all();
    }
}

bool GrabEngine::anyGrabOn(const Reader &reader) const {
    return std::any_of(running_.begin(), running_.end(),
                       [&](const Grab *grab) BX_REQUIRES(libraryLock) {
                           return grab->reader.get() == &reader && !grab->ended &&
                                  grab->epoch == state_.epoch;
                       });
}

// Leaves out the given thread's own grabs: a call made from a callback would otherwise wait for a
// grab that cannot finish until the callback returns.
bool GrabEngine::anyRunningBesides(std::thread::id thread) const {
    return std::any_of(running_.begin(), running_.end(),
                       [&](const Grab *grab) { return grab->thread != thread; });
}

// Only the grabs an event concerns are woken: with hundreds parked, waking them all for every
// cancel or finger made each one a thundering herd on the one lock.
template <class P>
void GrabEngine::wakeGrabs(P concerned) {
    for (Grab *grab : running_) {
        if (concerned(*grab)) {
            // The condition belongs to the reader, so other grabs on the same reader wake too,
            // find nothing changed and wait again.
            grab->reader->wake.notify_all();
        }
    }
}

void GrabEngine::wakeAll() {
    wakeGrabs([](const Grab &) { return true; });
}

void GrabEngine::wakeDetached() {
    wakeGrabs([](const Grab &grab) BX_REQUIRES(libraryLock) { return !grab.reader->attached; });
}

void GrabEngine::wakeGrabsOn(const std::vector<const Reader *> &readers) {
    wakeGrabs([&](const Grab &grab) {
        return std::find(readers.begin(), readers.end(), grab.reader.get()) != readers.end();
    });
}

// running_ is left as it is, because its grabs still stand on their callers' stacks and remove
// themselves. nextConnection_ is not restarted either, so a connection number from before is not
// given out again until the counter wraps.
void GrabEngine::clear() {
    nextHandle_ = 1;
    nextFingerKey_ = 0;
    // Swapping with an empty container gives its storage back, which clear() on the container need
    // not do.
    std::vector<std::shared_ptr<Reader>>().swap(readers_);
    std::unordered_map<uint32_t, std::shared_ptr<Reader>>().swap(connections_);
    grabLog_.clear();
    cancelLog_.clear();
    wakeAll();
}

// ---------------------------------------------------------------------------------------------
// Readers and the control calls on them

std::vector<const std::string *> GrabEngine::attachedDevices() const {
    std::vector<const std::string *> devices;
    for (const auto &reader : readers_) {
        if (reader->attached) {
            devices.push_back(&reader->device);
        }
    }
    return devices;
}

uint32_t GrabEngine::attachedCount(const char *device) const {
    uint32_t count = 0;
    for (const auto &reader : readers_) {
        count += reader->attached && (device == nullptr || reader->device == device) ? 1 : 0;
    }
    return count;
}

uint64_t GrabEngine::waitPointsOf(const std::string &device) const {
    uint64_t total = 0;
    for (const auto &reader : readers_) {
        // Detached readers count too, so the total does not drop when a reader is unplugged.
        total += reader->device == device ? reader->waitPoints : 0;
    }
    return total;
}

std::shared_ptr<Reader> GrabEngine::attach(ReaderPlan plan) {
    auto reader = std::make_shared<Reader>();
    reader->handle = nextHandle_;
    reader->device = std::move(plan.device);
    reader->fingerKey = plan.fingerKey;
    reader->format = plan.format;
    reader->hand = plan.hand;
    reader->files = std::move(plan.files);
    reader->fileDpiX = plan.fileDpiX;
    reader->fileDpiY = plan.fileDpiY;
    reader->replayed = plan.replayed;
    reader->replayOf = std::move(plan.replayOf);
    reader->holdsAtEnd = plan.holdsAtEnd;
    reader->periodMs = plan.schedule.periodMs;
    reader->jitterPercent = plan.schedule.jitterPercent;
    reader->jitterSeed = plan.schedule.jitterSeed;
    reader->scheduleStart = plan.schedule.start;
    readers_.push_back(reader);
    ++nextHandle_;
    state_.changed.notify_all();
    return reader;
}

int32_t GrabEngine::attachDefault(std::string device) {
    ReaderPlan plan;
    plan.device = std::move(device);
    // Each default reader gets the next key, counting from 0 again after clear, so the same order
    // of attaching gives the same keys.
    plan.fingerKey = nextFingerKey_++;
    plan.format = state_.format;
    plan.hand = state_.hand;
    return attach(std::move(plan))->handle;
}

int32_t GrabEngine::detach(const std::string *device) {
    int32_t count = 0;
    for (const auto &reader : readers_) {
        if (reader->attached && (device == nullptr || reader->device == *device)) {
            reader->attached = false;
            ++count;
        }
    }
    // Runs after all flags are set. A grab woken here sees its reader detached and returns that
    // status.
    wakeDetached();
    state_.changed.notify_all();
    return count;
}

// Only sets the flag; grabs waiting on the reader learn of it once wakeDetached is called.
void GrabEngine::detachReader(Reader &reader) {
    reader.attached = false;
}

int32_t GrabEngine::placeFinger(const std::string &device) {
    std::vector<const Reader *> touched;
    for (const auto &reader : readers_) {
        if (reader->attached && reader->device == device) {
            // Placed fingers add up even when no grab is running, unlike scheduled ones. Each
            // reader under this name gets one, and one grab on it takes it.
            ++reader->queuedFingers;
            touched.push_back(reader.get());
        }
    }
    wakeGrabsOn(touched);
    return static_cast<int32_t>(touched.size());
}

int32_t GrabEngine::setFingerPeriod(const std::string &device, uint32_t periodMs) {
    const auto now = Clock::now();
    std::vector<const Reader *> touched;
    for (const auto &reader : readers_) {
        if (reader->attached && reader->device == device) {
            reader->periodMs = periodMs;
            reader->jitterPercent = 0;
            reader->scheduleStart = now;
            // Ticks count from the new start. A leftover value of 10 would swallow the first ten
            // fingers of the new schedule. The first finger comes one full period from now, and a
            // period of 0 turns the schedule off.
            reader->ticksUsed = 0;
            touched.push_back(reader.get());
        }
    }
    wakeGrabsOn(touched);
    return static_cast<int32_t>(touched.size());
}

int32_t GrabEngine::scriptMessages(const std::string &device, const uint32_t *messages,
                                   uint32_t count) {
    if (count > kMaxScript || (count > 0 && messages == nullptr)) {
        return -1;
    }
    int32_t touched = 0;
    for (const auto &reader : readers_) {
        if (reader->attached && reader->device == device) {
            // A count of 0 clears the script. The change applies to grabs that have not yet copied
            // theirs.
            reader->script.assign(messages, messages + count);
            ++touched;
        }
    }
    return touched;
}

int32_t GrabEngine::sendMessage(const std::string &device, uint32_t message) {
    int32_t sent = 0;
    for (Grab *grab : running_) {
        if (grab->epoch == state_.epoch && !grab->ended && grab->reader->attached &&
            grab->reader->device == device) {
            // A grab without a callback also counts as reached, though its loop drops the message.
            // The result is 1 or 0, not the number of grabs.
            grab->messages.push_back(message);
            grab->reader->wake.notify_all();
            sent = 1;
        }
    }
    return sent;
}

}  // namespace bxsim
