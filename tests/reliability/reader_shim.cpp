// The reader-library calls as the test program defines them: count, run the hook, forward to
// the simulator's libbsapi.so found behind this program with dlsym(RTLD_NEXT).
#include "reader_shim.h"

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "reader/bsapi.h"

namespace bxtest::shim {
namespace {

// Sits between the driver and the simulated library, with one shared State behind the test
// controls and the extern "C" functions. Every such function reports to enter, which wakes waiting
// tests and runs the hook, before the call goes on. Enumeration can swap the simulator's list for
// one built here; ownLists remembers those pointers so that ABSFree knows which allocator each
// list belongs to.
struct State {
    std::mutex mutex;  // guards every field below
    std::condition_variable changed;
    Hook hook;
    // Indexed by Call, whose last enumerator, Kinds, serves as the array size.
    std::array<uint64_t, static_cast<size_t>(Call::Kinds)> counts{};
    std::array<uint64_t, static_cast<size_t>(Call::Kinds)> returned{};
    std::vector<std::string> items;
    uint32_t overrides = 0;
    std::optional<uint32_t> reportedCount;
    std::set<void *> ownLists;
};

State &state() {
    static State *instance = new State;  // never destroyed: capture threads may outlive main
    return *instance;
}

void *real(const char *name) {
    // RTLD_NEXT skips the definitions in this program; an ordinary lookup could find the wrapper
    // itself and recurse without end.
    void *symbol = dlsym(RTLD_NEXT, name);
    if (symbol == nullptr) {
        std::fprintf(stderr, "reader shim: %s not found behind the test program\n", name);
        std::abort();
    }
    return symbol;
}

template <typename F>
F next(const char *name) {
    // The cast is unchecked, so F must match the library function's real signature.
    return reinterpret_cast<F>(real(name));
}

void enter(Call call) {
    Hook hook;
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        ++state().counts[static_cast<size_t>(call)];
        // The hook is copied and run without the lock, so one that blocks holds up only its own
        // call. Waiters have been notified by then, which lets waitCalls return while the call is
        // still held.
        hook = state().hook;
        state().changed.notify_all();
    }
    if (hook) {
        hook(call);
    }
}

void leave(Call call) {
    std::lock_guard<std::mutex> lock(state().mutex);
    ++state().returned[static_cast<size_t>(call)];
    state().changed.notify_all();
}

AbsDeviceList *buildList(const std::vector<std::string> &items) {
    const size_t size = absDeviceListSize(static_cast<uint32_t>(items.size()));
    // calloc zeroes the slots, so an item shorter than its slot ends in NUL, and the memory pairs
    // with std::free in ABSFree.
    auto *list = static_cast<AbsDeviceList *>(std::calloc(1, size));
    list->count = static_cast<uint32_t>(items.size());
    for (uint32_t i = 0; i < list->count; ++i) {
        char *slot = const_cast<char *>(absDeviceListItem(list, i));
        std::memcpy(slot, items[i].data(), std::min<size_t>(items[i].size(), ABS_DEVICE_ITEM_SIZE));
    }
    return list;
}

}  // namespace

void setHook(Hook hook) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().hook = std::move(hook);
}

uint64_t calls(Call call) {
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().counts[static_cast<size_t>(call)];
}

bool waitCalls(Call call, uint64_t count, std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(state().mutex);
    // One condition variable serves all kinds of call, so each wake-up checks this kind's count
    // again. A count already reached returns at once.
    return state().changed.wait_for(
        lock, bound, [&] { return state().counts[static_cast<size_t>(call)] >= count; });
}

bool waitReturned(Call call, uint64_t count, std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(state().mutex);
    return state().changed.wait_for(
        lock, bound, [&] { return state().returned[static_cast<size_t>(call)] >= count; });
}

void overrideLists(std::vector<std::string> items, uint32_t times,
                   std::optional<uint32_t> reportedCount) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().items = std::move(items);
    // Replaces whatever was still pending; zero times cancels it.
    state().overrides = times;
    state().reportedCount = reportedCount;
}

uint64_t ownListsOutstanding() {
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().ownLists.size();
}

void reset() {
    // ownLists is left alone: without its entry, a list still in the driver's hands would be sent
    // to the simulator, which did not allocate it.
    std::lock_guard<std::mutex> lock(state().mutex);
    state().hook = nullptr;
    state().counts.fill(0);
    state().returned.fill(0);
    state().items.clear();
    state().overrides = 0;
    state().reportedCount.reset();
}

}  // namespace bxtest::shim

using bxtest::shim::Call;
using bxtest::shim::enter;
using bxtest::shim::leave;
using bxtest::shim::next;
using bxtest::shim::state;

extern "C" {

int32_t ABSInitialize(void) {
    enter(Call::Initialize);
    // The static makes the lookup happen once, at the first call, and concurrent first calls wait
    // for it.
    static auto forward = next<int32_t (*)()>("ABSInitialize");
    return forward();
}

int32_t ABSTerminate(void) {
    enter(Call::Terminate);
    static auto forward = next<int32_t (*)()>("ABSTerminate");
    return forward();
}

int32_t ABSEnumerateDevices(const char *mask, AbsDeviceList **list) {
    enter(Call::Enumerate);
    static auto forward = next<int32_t (*)(const char *, AbsDeviceList **)>("ABSEnumerateDevices");
    // Fetched directly because ABSFree here resolves to the wrapper below, which would count the
    // call, run the hook and lock the mutex already held at the release.
    static auto release = next<int32_t (*)(void *)>("ABSFree");
    const int32_t status = forward(mask, list);
    // A failed enumeration returns before the override is spent: with times at 2, a failure
    // between two successes leaves both successes replaced.
    if (status != ABS_STATUS_OK || list == nullptr) {
        return status;
    }
    std::lock_guard<std::mutex> lock(state().mutex);
    if (state().overrides == 0) {
        return status;
    }
    --state().overrides;
    release(*list);
    *list = bxtest::shim::buildList(state().items);
    // Changed only after buildList, which sizes and fills the list by its true count. Two items
    // with a reported count of 5 still have just two slots.
    if (state().reportedCount) {
        (*list)->count = *state().reportedCount;
    }
    state().ownLists.insert(*list);
    return status;
}

int32_t ABSOpen(const char *device, uint32_t *connection) {
    enter(Call::Open);
    static auto forward = next<int32_t (*)(const char *, uint32_t *)>("ABSOpen");
    return forward(device, connection);
}

int32_t ABSGrab(uint32_t connection, AbsOperation *operation, uint32_t purpose, AbsImage **image,
                uint32_t flags) {
    enter(Call::Grab);
    static auto forward =
        next<int32_t (*)(uint32_t, AbsOperation *, uint32_t, AbsImage **, uint32_t)>("ABSGrab");
    return forward(connection, operation, purpose, image, flags);
}

int32_t ABSCancelOperation(uint32_t connection, uint32_t operationNumber) {
    enter(Call::Cancel);
    static auto forward = next<int32_t (*)(uint32_t, uint32_t)>("ABSCancelOperation");
    const int32_t status = forward(connection, operationNumber);
    // Counted after forwarding, so a test can tell a cancel that has come back from one that has
    // only arrived.
    leave(Call::Cancel);
    return status;
}

int32_t ABSClose(uint32_t connection) {
    enter(Call::Close);
    static auto forward = next<int32_t (*)(uint32_t)>("ABSClose");
    return forward(connection);
}

int32_t ABSFree(void *memory) {
    enter(Call::Free);
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        // Erasing and testing in one step under the lock means only one caller can free a given
        // list here. Other pointers go on to the simulator once the lock is released.
        if (state().ownLists.erase(memory) != 0) {
            std::free(memory);
            return ABS_STATUS_OK;
        }
    }
    static auto forward = next<int32_t (*)(void *)>("ABSFree");
    return forward(memory);
}

}  // extern "C"
