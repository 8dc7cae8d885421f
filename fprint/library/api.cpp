// Runs in the host's process (libbsapi.so).
// The eight reader-library calls of libbsapi.so, over the helper process that hosts libfprint:
// nesting of initialise/terminate, argument checks, the records handed to the caller, and one
// exception barrier per call.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "fprint/wire/barrier.h"
#include "fprint/wire/records.h"
#include "fprint/wire/status.h"
#include "fprint/library/supervisor.h"

namespace bxfprint {
namespace {

bx::Mutex stateMutex;  // guards the four globals below; waiters use stateChanged
bx::CondVar stateChanged;
Supervisor *current BX_GUARDED_BY(stateMutex) = nullptr;
unsigned initCount BX_GUARDED_BY(stateMutex) = 0;
unsigned activeCalls BX_GUARDED_BY(stateMutex) = 0;  // calls using current right now
bool terminating BX_GUARDED_BY(stateMutex) = false;

// ABS calls in progress on this thread; non-zero inside a progress callback.
thread_local int callDepth = 0;

// Holds the supervisor alive for the length of one call; ABSTerminate waits for every Call to end.
class Call {
  public:
    Call() {
        bx::MutexLock lock(stateMutex);
        if (current != nullptr && !terminating) {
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
        bx::MutexLock lock(stateMutex);
        while (terminating) {
            stateChanged.wait(stateMutex);
        }
        if (initCount > 0) {
            ++initCount;
            return kOk;
        }
        auto created = std::make_unique<Supervisor>();
        const int32_t status = created->start();
        if (status != kOk) {
            return status;
        }
        current = created.release();
        initCount = 1;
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
            while (terminating) {
                stateChanged.wait(stateMutex);
            }
            if (initCount == 0) {
                return kNotInitialized;
            }
            if (--initCount > 0) {
                return kOk;
            }
            terminating = true;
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
            terminating = false;
            stateChanged.notifyAll();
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

}  // extern "C"
