// Runs in the host's process (libbsapi.so).
// The eight reader-library calls of libbsapi.so, over the helper process that hosts libfprint:
// nesting of initialise/terminate, argument checks, the records handed to the caller, and one
// exception barrier per call.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "fprint/library/supervisor.h"
#include "fprint/wire/barrier.h"
#include "fprint/wire/records.h"
#include "fprint/wire/sandbox_layers.h"
#include "fprint/wire/status.h"
#include "threads/invariant.h"

namespace bxfprint {
namespace {

// The library's life between ABSInitialize and ABSTerminate; moveTo() is the one mover:
//   Down -> Starting -> Up      the first ABSInitialize starts the supervisor
//   Starting -> Down            its start failed
//   Up -> Terminating -> Down   the last ABSTerminate stops it
// Starting and Terminating run with no lock held: a call meanwhile fails at once (-3), and a
// nested ABSInitialize or ABSTerminate waits for the outcome.
enum class Phase { kDown, kStarting, kUp, kTerminating };

bx::Mutex stateMutex;  // guards the four globals below; taken alone; waiters use stateChanged
bx::CondVar stateChanged;
Phase phase BX_GUARDED_BY(stateMutex) = Phase::kDown;
Supervisor *current BX_GUARDED_BY(stateMutex) = nullptr;  // set exactly while Up or Terminating
unsigned initCount BX_GUARDED_BY(stateMutex) = 0;
unsigned activeCalls BX_GUARDED_BY(stateMutex) = 0;  // calls using current right now

void moveTo(Phase to) BX_REQUIRES(stateMutex) {
    const bool step =
        (to == Phase::kStarting && phase == Phase::kDown) ||
        (to == Phase::kUp && phase == Phase::kStarting) ||
        (to == Phase::kDown && (phase == Phase::kStarting || phase == Phase::kTerminating)) ||
        (to == Phase::kTerminating && phase == Phase::kUp);
    if (bx::invariant(step, "the library's phase moves only along its steps")) {
        phase = to;
    }
    stateChanged.notifyAll();
}

// Waits for a start or an end under way in another thread (each bounded by the helpers' own
// bounds).
void settle() BX_REQUIRES(stateMutex) {
    stateChanged.wait(stateMutex, []() BX_REQUIRES(stateMutex) {
        return phase != Phase::kStarting && phase != Phase::kTerminating;
    });
}

// ABS calls in progress on this thread; non-zero inside a progress callback.
thread_local int callDepth = 0;

// Holds the supervisor alive for the length of one call; ABSTerminate waits for every Call to end.
class Call {
  public:
    Call() {
        bx::MutexLock lock(stateMutex);
        if (phase == Phase::kUp) {
            supervisor_ = current;
            ++activeCalls;
        }
        ++callDepth;
    }
    ~Call() {
        --callDepth;
        if (supervisor_ != nullptr) {
            bx::MutexLock lock(stateMutex);
            --activeCalls;
            stateChanged.notifyAll();
        }
    }
    Call(const Call &) = delete;
    Call &operator=(const Call &) = delete;

    Supervisor *supervisor() const { return supervisor_; }

  private:
    Supervisor *supervisor_ = nullptr;
};

}  // namespace

}  // namespace bxfprint

using namespace bxfprint;

extern "C" {

ABS_API int32_t ABSInitialize(void) {
    return entryBarrier([]() -> int32_t {
        if (callDepth > 0) {
            return kBusy;
        }
        {
            bx::MutexLock lock(stateMutex);
            settle();
            if (initCount > 0) {
                ++initCount;
                return kOk;
            }
            moveTo(Phase::kStarting);
        }
        // No lock held across the spawn and the wait for the listing helper's hello.
        int32_t status = kNoMemory;
        std::unique_ptr<Supervisor> created;
        try {
            created = std::make_unique<Supervisor>();
            status = created->start();
        } catch (...) {
            bx::MutexLock lock(stateMutex);
            moveTo(Phase::kDown);
            throw;
        }
        bx::MutexLock lock(stateMutex);
        if (status != kOk) {
            moveTo(Phase::kDown);
            return status;
        }
        current = created.release();
        initCount = 1;
        moveTo(Phase::kUp);
        return kOk;
    });
}

ABS_API int32_t ABSTerminate(void) {
    return entryBarrier([]() -> int32_t {
        // From inside a progress callback the grab in progress would wait for itself.
        if (callDepth > 0) {
            return kBusy;
        }
        Supervisor *ending = nullptr;
        {
            bx::MutexLock lock(stateMutex);
            settle();
            if (initCount == 0) {
                return kNotInitialized;
            }
            if (--initCount > 0) {
                return kOk;
            }
            moveTo(Phase::kTerminating);
            ending = current;
        }
        // Ends the helper: every call still holding the supervisor fails or ends at once.
        ending->stop();
        {
            bx::MutexLock lock(stateMutex);
            // Every call holding the supervisor is bounded by now: its helper is gone.
            while (activeCalls > 0) {
                stateChanged.wait(stateMutex);
            }
            current = nullptr;
            moveTo(Phase::kDown);
        }
        delete ending;
        return kOk;
    });
}

ABS_API int32_t ABSEnumerateDevices(const char *mask, AbsDeviceList **list) {
    return entryBarrier([&]() -> int32_t {
        if (mask == nullptr || list == nullptr) {
            return kInvalidArgument;
        }
        *list = nullptr;
        Call call;
        if (call.supervisor() == nullptr) {
            return kNotInitialized;
        }
        std::vector<std::string> devices;
        // Every reader libfprint knows is on USB (or behind udev on the same machine).
        if (strncmp(mask, "usb", 3) == 0) {
            const int32_t status = call.supervisor()->enumerate(devices);
            if (status != kOk) {
                return status;
            }
        }
        const auto count = static_cast<uint32_t>(devices.size());
        auto *out = static_cast<AbsDeviceList *>(allocateRecord(absDeviceListSize(count)));
        if (out == nullptr) {
            return kNoMemory;
        }
        std::memset(out, 0, absDeviceListSize(count));
        out->count = count;
        for (uint32_t i = 0; i < count; ++i) {
            char *item = const_cast<char *>(absDeviceListItem(out, i));
            const size_t length = std::min<size_t>(devices[i].size(), ABS_DEVICE_ITEM_SIZE - 1);
            std::memcpy(item, devices[i].data(), length);
        }
        *list = out;
        return kOk;
    });
}

ABS_API int32_t ABSOpen(const char *device, uint32_t *connection) {
    return entryBarrier([&]() -> int32_t {
        if (device == nullptr || connection == nullptr) {
            return kInvalidArgument;
        }
        Call call;
        if (call.supervisor() == nullptr) {
            return kNotInitialized;
        }
        return call.supervisor()->open(device, connection);
    });
}

ABS_API int32_t ABSGrab(uint32_t connection, AbsOperation *operation, uint32_t purpose,
                        AbsImage **image, uint32_t flags) {
    return entryBarrier([&]() -> int32_t {
        (void)purpose;
        (void)flags;
        if (operation == nullptr || image == nullptr) {
            return kInvalidArgument;
        }
        *image = nullptr;
        Call call;
        if (call.supervisor() == nullptr) {
            return kNotInitialized;
        }
        return call.supervisor()->grab(connection, operation, image);
    });
}

ABS_API int32_t ABSCancelOperation(uint32_t connection, uint32_t operationNumber) {
    return entryBarrier([&]() -> int32_t {
        Call call;
        if (call.supervisor() == nullptr) {
            return kNotInitialized;
        }
        return call.supervisor()->cancel(connection, operationNumber);
    });
}

ABS_API int32_t ABSClose(uint32_t connection) {
    return entryBarrier([&]() -> int32_t {
        Call call;
        if (call.supervisor() == nullptr) {
            return kNotInitialized;
        }
        return call.supervisor()->close(connection);
    });
}

ABS_API int32_t ABSFree(void *memory) {
    return entryBarrier([&]() -> int32_t {
        if (memory == nullptr) {
            return kOk;
        }
        return releaseRecord(memory) ? kOk : kInvalidArgument;
    });
}

__attribute__((visibility("default"))) const char *bxfprintSandboxLayers(void) {
    // Probed at each call, as each helper probes at its start: the environment it passes on
    // may change between two helpers.
    thread_local char text[96];
    try {  // the C border: nothing thrown crosses it (the probe itself throws nothing)
        bxfprint::sandbox::describe(bxfprint::sandbox::planned(), text, sizeof text);
    } catch (...) {
        std::snprintf(text, sizeof text, "unknown");
    }
    return text;
}

}  // extern "C"
