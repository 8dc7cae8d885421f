// Runs in the helper process.
// Work run by the owner of GLib's default main context, and the bridge source to the private one.
#include "fprint/helper/context_bridge.h"

#include <memory>
#include <vector>

#include "fprint/helper/log.h"
#include "fprint/helper/tsan_handoff.h"
#include "threads/mutex.h"

namespace bxfprint {

// Gets work done in GLib's default main context and lets a loop on that context drive a private
// one too. runOnDefaultContext runs the work in place when it can acquire the context; otherwise
// it queues an idle source, and runHandOff reports back through a shared HandOff. The source from
// newBridge offers the private context's descriptors and timeout as its own while preparing, then
// checks and dispatches that context from its own dispatch. The two thread-local flags decide, on
// each prepare, whether the bridge acts.
thread_local bool isBackendThread = false;
thread_local bool pumping = false;

namespace {

// The hand-off of work to whichever thread owns GLib's default main context.
struct HandOff {
    // Normally kWaiting, kRunning, kDone. The caller sets kAbandoned when its wait runs out, from
    // either of the first two.
    enum class State { kWaiting, kRunning, kDone, kAbandoned };
    std::function<void()> work;
    bx::Mutex mutex;  // guards state; the caller waits on changed
    bx::CondVar changed;
    State state BX_GUARDED_BY(mutex) = State::kWaiting;
};

gboolean runHandOff(gpointer data) {
    BXFPRINT_HANDOFF_ACQUIRE(data);
    auto *handOff = static_cast<std::shared_ptr<HandOff> *>(data);
    HandOff &h = **handOff;
    {
        bx::MutexLock lock(h.mutex);
        // An abandoned hand-off must not start: its caller has already been told kNotRun.
        if (h.state != HandOff::State::kWaiting) {
            return G_SOURCE_REMOVE;
        }
        h.state = HandOff::State::kRunning;
    }
    // Made thread-default here so that what libfprint starts completes in this same context.
    g_main_context_push_thread_default(g_main_context_default());
    // Run without the lock, since the caller needs the mutex to wake at its deadline. The
    // barrier's result is dropped, so kDone means the work ended, not that it succeeded.
    callbackBarrier("default context work", h.work);
    g_main_context_pop_thread_default(g_main_context_default());
    bx::MutexLock lock(h.mutex);
    h.state = HandOff::State::kDone;
    h.changed.notifyAll();
    return G_SOURCE_REMOVE;
}

// GLib allocates this as a raw block and treats it as a GSource, so source must stay first and no
// constructor runs; hence the vector is held by pointer.
struct Bridge {
    GSource source;
    GMainContext *inner;
    std::vector<GPollFD> *fds;  // registered with the source while prepared
    gint priority;
    bool prepared;
};

// Whoever owns the default context runs the bridge's functions, one owner at a time under
// GLib's context lock; this shows that ordering to ThreadSanitizer.
class BridgeTurn {
  public:
    explicit BridgeTurn(GSource *source) : source_(source) { BXFPRINT_HANDOFF_ACQUIRE(source_); }
    ~BridgeTurn() { BXFPRINT_HANDOFF_RELEASE(source_); }
    BridgeTurn(const BridgeTurn &) = delete;
    BridgeTurn &operator=(const BridgeTurn &) = delete;

  private:
    GSource *const source_;
};

// GLib keeps the address of each registered GPollFD, so they must be removed before the vector is
// cleared or resized.
void unregisterPolls(Bridge *bridge) {
    for (GPollFD &fd : *bridge->fds) {
        g_source_remove_poll(&bridge->source, &fd);
    }
    bridge->fds->clear();
}

gboolean bridgePrepare(GSource *source, gint *timeout) {
    const BridgeTurn turn(source);
    auto *bridge = reinterpret_cast<Bridge *>(source);
    unregisterPolls(bridge);
    bridge->prepared = false;
    *timeout = -1;
    // Preparing, querying and dispatching a context all require owning it.
    if (!isBackendThread || pumping || !g_main_context_is_owner(bridge->inner)) {
        return FALSE;
    }
    const gboolean ready = g_main_context_prepare(bridge->inner, &bridge->priority);
    gint count = 0;
    // The query returns how many descriptors it needs, even if more than fit. With 3 to report and
    // an empty vector, the first pass gets 3 and grows the vector; the second fills it and stops.
    const bool queried = callbackBarrier("bridge", [&] {
        for (;;) {
            count =
                g_main_context_query(bridge->inner, bridge->priority, timeout, bridge->fds->data(),
                                     static_cast<gint>(bridge->fds->size()));
            if (count <= static_cast<gint>(bridge->fds->size())) {
                break;
            }
            bridge->fds->resize(static_cast<size_t>(count));
        }
        bridge->fds->resize(static_cast<size_t>(count));
    });
    if (!queried) {
        // Out of memory for the descriptors: the inner context waits for the next pass.
        bridge->fds->clear();
        *timeout = 10;
        return FALSE;
    }
    // Registered only after the last resize, so the addresses GLib stores stay valid.
    for (GPollFD &fd : *bridge->fds) {
        g_source_add_poll(source, &fd);
    }
    bridge->prepared = true;
    return ready;
}

// Ready after every successful prepare, even if no descriptor fired; the inner context sorts that
// out in bridgeDispatch.
gboolean bridgeCheck(GSource *source) {
    const BridgeTurn turn(source);
    // The inner context's own check runs in dispatch, once per prepare.
    return reinterpret_cast<Bridge *>(source)->prepared;
}

gboolean bridgeDispatch(GSource *source, GSourceFunc, gpointer) {
    const BridgeTurn turn(source);
    auto *bridge = reinterpret_cast<Bridge *>(source);
    if (bridge->prepared) {
        bridge->prepared = false;
        // The outer poll wrote its results into these same records, which is how the inner context
        // learns what fired.
        g_main_context_check(bridge->inner, bridge->priority, bridge->fds->data(),
                             static_cast<gint>(bridge->fds->size()));
        g_main_context_dispatch(bridge->inner);
    }
    return G_SOURCE_CONTINUE;
}

void bridgeFinalize(GSource *source) {
    const BridgeTurn turn(source);
    auto *bridge = reinterpret_cast<Bridge *>(source);
    delete bridge->fds;
    g_main_context_unref(bridge->inner);
}

GSourceFuncs bridgeFuncs = {bridgePrepare,  bridgeCheck, bridgeDispatch,
                            bridgeFinalize, nullptr,     nullptr};

}  // namespace

Handed runOnDefaultContext(const std::function<void()> &work, uint32_t boundMs) {
    GMainContext *global = g_main_context_default();
    // Acquiring succeeds again for a thread that already owns the context. On this path the work
    // runs to its end and boundMs is not applied.
    if (g_main_context_acquire(global)) {
        g_main_context_push_thread_default(global);
        callbackBarrier("default context work", work);
        g_main_context_pop_thread_default(global);
        g_main_context_release(global);
        return Handed::kRan;
    }
    auto handOff = std::make_shared<HandOff>();
    // Copied, because after kStuck the loop may still be running it when the caller's function
    // object is gone.
    handOff->work = work;
    GSource *source = g_idle_source_new();
    // Idle sources default to a lower priority, at which a busy loop could starve this one.
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    auto *box = new std::shared_ptr<HandOff>(handOff);
    BXFPRINT_HANDOFF_RELEASE(box);
    // The box is the source's own reference to the hand-off, freed with the callback whether or
    // not it ran.
    g_source_set_callback(source, runHandOff, box, [](gpointer data) {
        delete static_cast<std::shared_ptr<HandOff> *>(data);
    });
    g_source_attach(source, global);
    const timespec deadline = bx::CondVar::deadlineAfter(boundMs);
    Handed outcome = Handed::kRan;
    {
        bx::MutexLock lock(handOff->mutex);
        while (handOff->state != HandOff::State::kDone) {
            if (!handOff->changed.waitUntil(handOff->mutex, deadline) &&
                bx::CondVar::passed(deadline)) {
                outcome =
                    handOff->state == HandOff::State::kWaiting ? Handed::kNotRun : Handed::kStuck;
                // Set under the lock runHandOff takes before starting, so work reported as kNotRun
                // cannot start later.
                handOff->state = HandOff::State::kAbandoned;
                break;
            }
        }
    }
    g_source_destroy(source);
    g_source_unref(source);
    return outcome;
}

GSource *newBridge(GMainContext *inner) {
    // Clearing keeps the capacity, so up to eight descriptors need no allocation while preparing.
    auto fds = std::make_unique<std::vector<GPollFD>>(8);
    GSource *source = g_source_new(&bridgeFuncs, sizeof(Bridge));
    auto *bridge = reinterpret_cast<Bridge *>(source);
    bridge->inner = g_main_context_ref(inner);
    bridge->fds = fds.release();
    bridge->fds->clear();
    bridge->priority = G_PRIORITY_DEFAULT;
    bridge->prepared = false;
    BXFPRINT_HANDOFF_RELEASE(source);
    return source;
}

}  // namespace bxfprint
