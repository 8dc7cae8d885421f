// The eight reader-library calls of libbsapi.so, over the libfprint backend: nesting of
// initialise/terminate, argument checks, and the records handed to the caller.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_set>

#include "fprint/backend.h"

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

bx::Mutex recordsMutex;  // guards records: every list and image handed out and not yet freed
std::unordered_set<void *> records BX_GUARDED_BY(recordsMutex);

// Holds the backend alive for the length of one call; ABSTerminate waits for every Call to end.
class Call {
  public:
    Call() {
        bx::MutexLock lock(stateMutex);
        if (current != nullptr && !terminating) {
            backend_ = current;
            ++activeCalls;
        }
        ++callDepth;
    }
    ~Call() {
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
    auto *created = new (std::nothrow) Backend();
    if (created == nullptr) {
        return kNoMemory;
    }
    const int32_t status = created->start();
    if (status != kOk) {
        delete created;
        return status;
    }
    current = created;
    initCount = 1;
    return kOk;
}

ABS_API int32_t ABSTerminate(void) {
    // From inside a progress callback the grab in progress would wait for itself.
    if (callDepth > 0) {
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
    ending->stop();
    {
        bx::MutexLock lock(stateMutex);
        while (activeCalls > 0) {
            stateChanged.wait(stateMutex);
        }
        current = nullptr;
        terminating = false;
        stateChanged.notifyAll();
    }
    delete ending;
    return kOk;
}

ABS_API int32_t ABSEnumerateDevices(const char *mask, AbsDeviceList **list) {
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
}

ABS_API int32_t ABSOpen(const char *device, uint32_t *connection) {
    if (device == nullptr || connection == nullptr) {
        return kInvalidArgument;
    }
    Call call;
    if (call.backend() == nullptr) {
        return kNotInitialized;
    }
    return call.backend()->open(device, connection);
}

ABS_API int32_t ABSGrab(uint32_t connection, AbsOperation *operation, uint32_t purpose,
                        AbsImage **image, uint32_t flags) {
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
}

ABS_API int32_t ABSCancelOperation(uint32_t connection, uint32_t operationNumber) {
    Call call;
    if (call.backend() == nullptr) {
        return kNotInitialized;
    }
    return call.backend()->cancel(connection, operationNumber);
}

ABS_API int32_t ABSClose(uint32_t connection) {
    Call call;
    if (call.backend() == nullptr) {
        return kNotInitialized;
    }
    return call.backend()->close(connection);
}

ABS_API int32_t ABSFree(void *memory) {
    if (memory == nullptr) {
        return kOk;
    }
    return releaseRecord(memory) ? kOk : kInvalidArgument;
}

}  // extern "C"
