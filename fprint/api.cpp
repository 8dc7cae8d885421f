// The eight reader-library calls of libbsapi.so, over the libfprint backend: nesting of
// initialise/terminate, argument checks, the records handed to the caller, and one exception
// barrier per call.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <unordered_set>

#include "fprint/backend.h"
#include "fprint/records.h"
#include "fprint/status.h"

namespace bxfprint {
namespace {

bx::Mutex stateMutex;  // guards the four globals below; waiters use stateChanged
bx::CondVar stateChanged;
Backend *current BX_GUARDED_BY(stateMutex) = nullptr;
unsigned initCount BX_GUARDED_BY(stateMutex) = 0;
unsigned activeCalls BX_GUARDED_BY(stateMutex) = 0;  // calls using current right now
bool terminating BX_GUARDED_BY(stateMutex) = false;

// ABS calls in progress on this thread; non-zero inside a progress callback.
thread_local int callDepth = 0;
// This thread is inside ABSInitialize or ABSTerminate, which hold stateMutex: a call from a host
// callback that libfprint's enumeration dispatches here must not take it again.
thread_local bool changingState = false;

class ChangingState {
  public:
    ChangingState() { changingState = true; }
    ~ChangingState() { changingState = false; }
    ChangingState(const ChangingState &) = delete;
    ChangingState &operator=(const ChangingState &) = delete;
};

// The one exception barrier of an entry point: nothing may unwind into a C caller.
template <typename Body>
int32_t barrier(Body &&body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc &) {
        return kNoMemory;
    } catch (...) {
        return kFailed;
    }
}

bx::Mutex recordsMutex;  // guards records: every list and image handed out and not yet freed
std::unordered_set<void *> records BX_GUARDED_BY(recordsMutex);

// Holds the backend alive for the length of one call; ABSTerminate waits for every Call to end.
class Call {
  public:
    Call() : counted_(!changingState) {
        if (!counted_) {
            return;
        }
        bx::MutexLock lock(stateMutex);
        if (current != nullptr && !terminating) {
            backend_ = current;
            ++activeCalls;
        }
        ++callDepth;
    }
    ~Call() {
        if (!counted_) {
            return;
        }
        --callDepth;
        if (backend_ != nullptr) {
            bx::MutexLock lock(stateMutex);
            --activeCalls;
            stateChanged.notifyAll();
        }
    }
    Call(const Call &) = delete;
    Call &operator=(const Call &) = delete;

    Backend *backend() const { return backend_; }

  private:
    const bool counted_;  // false inside ABSInitialize/ABSTerminate: such a call finds no backend
    Backend *backend_ = nullptr;
};

}  // namespace

void *allocateRecord(size_t bytes) {
    void *memory = std::malloc(bytes);
    if (memory == nullptr) {
        return nullptr;
    }
    try {
        bx::MutexLock lock(recordsMutex);
        records.insert(memory);
    } catch (const std::bad_alloc &) {
        std::free(memory);
        return nullptr;
    }
    return memory;
}

bool releaseRecord(void *memory) {
    {
        bx::MutexLock lock(recordsMutex);
        if (records.erase(memory) == 0) {
            return false;
        }
    }
    std::free(memory);
    return true;
}

}  // namespace bxfprint

using namespace bxfprint;

extern "C" {

ABS_API int32_t ABSInitialize(void) {
    return barrier([]() -> int32_t {
        if (callDepth > 0 || changingState) {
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
        ChangingState changing;
        auto created = std::make_unique<Backend>();
        const int32_t status = created->start();
        if (status != kOk) {
            if (status == kTimedOut) {
                // libfprint may still be using it: it must outlive this call.
                created.release();
            }
            return status;
        }
        current = created.release();
        initCount = 1;
        return kOk;
    });
}

ABS_API int32_t ABSTerminate(void) {
    return barrier([]() -> int32_t {
        // From inside a progress callback the grab in progress would wait for itself, and from a
        // callback the backend dispatches, the backend would.
        if (callDepth > 0 || changingState || Backend::onBackendThread()) {
            return kBusy;
        }
        Backend *ending = nullptr;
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
        bool whole = false;
        {
            ChangingState changing;
            whole = ending->stop();
        }
        {
            bx::MutexLock lock(stateMutex);
            // Every call holding the backend is bounded by now: its grab was cancelled.
            while (activeCalls > 0) {
                stateChanged.wait(stateMutex);
            }
            current = nullptr;
            terminating = false;
            stateChanged.notifyAll();
        }
        if (whole) {
            delete ending;
        }
        return kOk;
    });
}

ABS_API int32_t ABSEnumerateDevices(const char *mask, AbsDeviceList **list) {
    return barrier([&]() -> int32_t {
        if (mask == nullptr || list == nullptr) {
            return kInvalidArgument;
        }
        *list = nullptr;
        Call call;
        if (call.backend() == nullptr) {
            return kNotInitialized;
        }
        std::vector<std::string> devices;
        // Every reader libfprint knows is on USB (or behind udev on the same machine).
        if (strncmp(mask, "usb", 3) == 0) {
            const int32_t status = call.backend()->enumerate(devices);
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
    return barrier([&]() -> int32_t {
        if (device == nullptr || connection == nullptr) {
            return kInvalidArgument;
        }
        Call call;
        if (call.backend() == nullptr) {
            return kNotInitialized;
        }
        return call.backend()->open(device, connection);
    });
}

ABS_API int32_t ABSGrab(uint32_t connection, AbsOperation *operation, uint32_t purpose,
                        AbsImage **image, uint32_t flags) {
    return barrier([&]() -> int32_t {
        (void)purpose;
        (void)flags;
        if (operation == nullptr || image == nullptr) {
            return kInvalidArgument;
        }
        *image = nullptr;
        Call call;
        if (call.backend() == nullptr) {
            return kNotInitialized;
        }
        return call.backend()->grab(connection, operation, image);
    });
}

ABS_API int32_t ABSCancelOperation(uint32_t connection, uint32_t operationNumber) {
    return barrier([&]() -> int32_t {
        Call call;
        if (call.backend() == nullptr) {
            return kNotInitialized;
        }
        return call.backend()->cancel(connection, operationNumber);
    });
}

ABS_API int32_t ABSClose(uint32_t connection) {
    return barrier([&]() -> int32_t {
        Call call;
        if (call.backend() == nullptr) {
            return kNotInitialized;
        }
        return call.backend()->close(connection);
    });
}

ABS_API int32_t ABSFree(void *memory) {
    return barrier([&]() -> int32_t {
        if (memory == nullptr) {
            return kOk;
        }
        return releaseRecord(memory) ? kOk : kInvalidArgument;
    });
}

}  // extern "C"
