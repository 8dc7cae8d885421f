// Runs in the helper process.
// GLib's default main context: work handed to its owner, and the bridge to the private context.
#pragma once

#include <glib.h>

#include <cstdint>
#include <functional>

namespace bxfprint {

enum class Handed { kRan, kNotRun, kStuck };

// Runs `work` on a thread that owns GLib's default main context, with that context as its
// thread-default: on this thread when it can own the context (also when it already does, from
// inside a loop that runs it), or else in the loop of the thread that owns it now. kNotRun when
// that loop did not take it within the bound (it then never will); kStuck when it took it and did
// not finish: `work`'s objects must then outlive this call.
Handed runOnDefaultContext(const std::function<void()> &work, uint32_t boundMs);

// GUsb's synchronous transfers (vfs301 uses them) run a loop on GLib's default main context and
// wait there for a completion that GUsb queues to the caller's thread-default context, the
// backend's private one. This source, in the default context, lets such a loop on the backend
// thread dispatch the private context too; anywhere else it does nothing.
// The caller attaches it to the default context; it holds a reference to `inner`.
GSource *newBridge(GMainContext *inner);

// The bridge acts only on the backend thread, and not while the backend itself iterates the
// default context.
extern thread_local bool isBackendThread;
extern thread_local bool pumping;  // the backend looks after the default context right now

}  // namespace bxfprint
