// bxhost check's callbacks: each event is judged as it comes against the order the contract
// gives (11, the image, 10), and a callback after its reader's stop returned is counted late.
#include "bxhost/check/recorder.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "bxhost/events.h"
#include "bxhost/host.h"
#include "bxhost/plugin_abi.h"

namespace bxhost {
namespace {

// Images whose sizes and resolutions lie outside these are not a fingerprint reader's.
constexpr int32_t kMinSide = 16, kMaxSide = 4096;
constexpr int32_t kMinDpi = 100, kMaxDpi = 10000;
// Faults kept in words per capture; the rest are only counted.
constexpr size_t kFaultsKept = 3;

// The count grows even when the words are dropped: a fifth fault leaves count at 5 and faults at
// three strings, so totals must be read from count, not from the vector's size.
void keep(std::vector<std::string> &faults, int &count, const std::string &fault) {
    ++count;
    if (faults.size() < kFaultsKept) {
        faults.push_back(fault);
    }
}

// Both ends are allowed: a side of 16 or 4096 passes, 15 and 4097 do not. Negative values fail the
// low bound, which image() relies on before it converts sides to size_t.
bool plausible(int32_t value, int32_t low, int32_t high) {
    return value >= low && value <= high;
}

}  // namespace

// strnlen stops at 64 bytes, so an id that lacks its terminator is not read beyond that.
std::string readerText(const char *id) {
    return id != nullptr ? std::string(id, strnlen(id, 64)) : std::string("(null)");
}

Recorder &Recorder::instance() {
    // Never destroyed: a plug-in thread bxhost had to abandon may still call back at exit.
    static Recorder *recorder = new Recorder;
    return *recorder;
}

void Recorder::setDriver(Driver driver) {
    bx::MutexLock lock(mutex_);
    driver_ = driver;
}

// The fresh record and the erased stop mark go in under one lock. Were the mark left from an
// earlier capture of the same reader, callbacks of the new one would be counted late.
void Recorder::beginCapture(const std::string &reader) {
    bx::MutexLock lock(mutex_);
    captures_[reader] = CaptureRecord{};
    stopped_.erase(reader);
}

// Returns a copy, so the caller can examine it while callbacks go on changing the original. An
// unknown reader gives an empty record, the same as one that heard nothing.
CaptureRecord Recorder::capture(const std::string &reader) {
    bx::MutexLock lock(mutex_);
    auto found = captures_.find(reader);
    return found != captures_.end() ? found->second : CaptureRecord{};
}

void Recorder::stopReturned(const std::string &reader) {
    bx::MutexLock lock(mutex_);
    stopped_.insert(reader);
}

void Recorder::finalizeReturned() {
    bx::MutexLock lock(mutex_);
    finalized_ = true;
}

// plugs_ and nullIds_ survive a new session, so their readers have to compare against what was
// there before.
void Recorder::initializeCalled() {
    bx::MutexLock lock(mutex_);
    finalized_ = false;
    stopped_.clear();
    captures_.clear();
}

std::vector<PlugEvent> Recorder::plugs() {
    bx::MutexLock lock(mutex_);
    return plugs_;
}

NullIds Recorder::nullIds() {
    bx::MutexLock lock(mutex_);
    return nullIds_;
}

// Clearing the old result and flag together keeps a check from taking an earlier stop's outcome
// for this one. Until the image comes, stopFromCallbackMade() is false; while the call runs it is
// true with no result; afterwards both are set.
void Recorder::armStopFromCallback(const std::string &reader) {
    bx::MutexLock lock(mutex_);
    stopFromCallbackReader_ = reader;
    stopFromCallbackResult_.reset();
    stopFromCallbackMade_ = false;
}

bool Recorder::stopFromCallbackMade() {
    bx::MutexLock lock(mutex_);
    return stopFromCallbackMade_;
}

std::optional<int32_t> Recorder::stopFromCallback() {
    bx::MutexLock lock(mutex_);
    return stopFromCallbackResult_;
}

// changes_ is read before done() is tested. A callback that lands between the test and the wait
// makes changes_ differ from seen, so the wait ends at once instead of missing it. done() runs
// unlocked because it may call the recorder's own locking getters.
bool Recorder::waitFor(const std::function<bool()> &done, double seconds,
                       const std::function<bool()> &stop) {
    const Clock::time_point deadline = after(seconds);
    for (;;) {
        uint64_t seen = 0;
        {
            bx::MutexLock lock(mutex_);
            seen = changes_;
        }
        if (done()) {
            return true;
        }
        // Tested after done(), so a condition that comes true right at the deadline still counts
        // as met.
        if (stop() || Clock::now() >= deadline) {
            return false;
        }
        bx::MutexLock lock(mutex_);
        // The 100 ms limit matters because nothing signals changed_ when stop() turns true or the
        // deadline passes.
        changed_.waitFor(mutex_, 100, [&]() BX_REQUIRES(mutex_) { return changes_ != seen; });
    }
}

// The count rises before the lookup, so waitFor also wakes for a reader with no record. The
// pointer is good only while mutex_ is held, since initializeCalled() empties the map it points
// into.
CaptureRecord *Recorder::heard(const std::string &reader, const char *what) {
    ++changes_;
    auto found = captures_.find(reader);
    if (found == captures_.end()) {
        return nullptr;
    }
    CaptureRecord &record = found->second;
    // A late callback is still returned its record, so it is judged for order and format as well
    // as counted.
    if (finalized_ || stopped_.count(reader) != 0) {
        if (record.lateCallbacks++ == 0) {
            record.firstLate = std::string(what) + (finalized_ ? " after finalize returned"
                                                               : " after stopCapture returned");
        }
    }
    // gettid() names the thread the plug-in called on, as this runs inside its callback.
    record.threads.insert(gettid());
    return &record;
}

void Recorder::status(const char *id, int32_t event) {
    const std::string reader = readerText(id);
    {
        bx::MutexLock lock(mutex_);
        // A null id is counted here and then looked up as "(null)" like any other text.
        nullIds_.statuses += id == nullptr ? 1 : 0;
        CaptureRecord *record =
            heard(reader, event == kFingerDown ? "a finger-down (11)" : "a finger-up (10)");
        if (record != nullptr) {
            if (event == kFingerDown) {
                ++record->fingerDowns;
                // The state moves to Down even after a fault, so one missing event is reported
                // once: 11, image, 11, image, 10 gives a single fault, at the second 11.
                if (record->finger != CaptureRecord::Finger::Up) {
                    keep(record->faults, record->faultCount,
                         "a finger-down (11) came without a finger-up (10) after the one before");
                }
                record->finger = CaptureRecord::Finger::Down;
            } else if (event == kFingerUp) {
                ++record->fingerUps;
                // Only Up is a fault here: 11 followed by 10 with no image between is accepted.
                if (record->finger == CaptureRecord::Finger::Up) {
                    keep(record->faults, record->faultCount,
                         "a finger-up (10) came without a finger-down (11) before it");
                }
                record->finger = CaptureRecord::Finger::Up;
            } else {
                // An unknown code leaves the finger state as it was, so the events after it are
                // judged as if it had not come.
                keep(record->faults, record->faultCount,
                     "status event " + std::to_string(event) + " is neither 11 nor 10");
            }
        }
    }
    changed_.notifyAll();
}

void Recorder::image(const char *id, int32_t width, int32_t height, const unsigned char *pixels,
                     int32_t horizontalDpi, int32_t verticalDpi) {
    const std::string reader = readerText(id);
    Driver driver;
    bool stopHere = false;
    {
        bx::MutexLock lock(mutex_);
        nullIds_.images += id == nullptr ? 1 : 0;
        CaptureRecord *record = heard(reader, "an image");
        if (record != nullptr) {
            if (record->images++ == 0) {
                record->firstImageAt = secondsSinceStart();
            }
            record->lastImageAt = secondsSinceStart();
            // A second image under one 11 finds the state at Imaged and is a fault too. images has
            // already been raised, so 11, image, image names "image 2".
            if (record->finger != CaptureRecord::Finger::Down) {
                keep(record->faults, record->faultCount,
                     "image " + std::to_string(record->images) +
                         " came without a finger-down (11) before it");
            }
            record->finger = CaptureRecord::Finger::Imaged;
            record->width = width;
            record->height = height;
            record->horizontalDpi = horizontalDpi;
            record->verticalDpi = verticalDpi;
            const bool sized =
                plausible(width, kMinSide, kMaxSide) && plausible(height, kMinSide, kMaxSide);
            // Size, null pointer and uniform pixels are tried in turn, so one image adds at most
            // one format fault.
            if (!sized || !plausible(horizontalDpi, kMinDpi, kMaxDpi) ||
                !plausible(verticalDpi, kMinDpi, kMaxDpi)) {
                keep(record->formatFaults, record->formatFaultCount,
                     std::to_string(width) + "x" + std::to_string(height) + " at " +
                         std::to_string(horizontalDpi) + "x" + std::to_string(verticalDpi) +
                         " dpi is not a fingerprint image's size");
            } else if (pixels == nullptr) {
                keep(record->formatFaults, record->formatFaultCount, "the pixels are null");
            } else {
                // Only a size judged plausible is read: a wrong one would read past the buffer.
                const size_t count = static_cast<size_t>(width) * static_cast<size_t>(height);
                // The size check guarantees at least 16 x 16 = 256 pixels, so the first exists.
                // One byte is read per pixel.
                const unsigned char first = pixels[0];
                if (std::all_of(pixels, pixels + count,
                                [first](unsigned char p) { return p == first; })) {
                    keep(record->formatFaults, record->formatFaultCount,
                         "every pixel is " + std::to_string(first));
                }
            }
            // Disarmed before the call, so a further image that arrives while stopCapture runs
            // does not call it again. The driver is copied out for use without the lock.
            if (stopFromCallbackReader_ == reader) {
                stopFromCallbackReader_.clear();
                stopFromCallbackMade_ = true;
                stopHere = true;
                driver = driver_;
            }
        }
    }
    if (stopHere) {
        // Made with mutex_ released: a callback on another thread needs that lock, and a stop that
        // waited for it would otherwise never return.
        const int32_t result = driver.stopCapture(reader.c_str());
        bx::MutexLock lock(mutex_);
        stopFromCallbackResult_ = result;
        // heard() counted the image, not the result. Without this second change a waiter could see
        // no difference and sleep out its 100 ms.
        ++changes_;
    }
    changed_.notifyAll();
}

// Plug events bypass heard(), so they are not tied to a capture or counted late.
void Recorder::onPlug(const char *id, int32_t event) {
    try {
        Recorder &recorder = instance();
        {
            bx::MutexLock lock(recorder.mutex_);
            if (id == nullptr) {
                ++recorder.nullIds_.plugs;  // no reader to check: only counted, for arrival
            } else {
                recorder.plugs_.push_back({readerText(id), event, gettid(), secondsSinceStart()});
            }
            ++recorder.changes_;
        }
        recorder.changed_.notifyAll();
    } catch (...) {
        // Nothing may cross back into the plug-in; a lost event shows as a missing arrival.
    }
}

// Exceptions such as a failed allocation while copying the id end here, as in onPlug.
void Recorder::onStatus(const char *id, int32_t event) {
    try {
        instance().status(id, event);
    } catch (...) {
    }
}

void Recorder::onImage(const char *id, int32_t width, int32_t height, const unsigned char *pixels,
                       int32_t horizontalDpi, int32_t verticalDpi) {
    try {
        instance().image(id, width, height, pixels, horizontalDpi, verticalDpi);
    } catch (...) {
    }
}

}  // namespace bxhost
