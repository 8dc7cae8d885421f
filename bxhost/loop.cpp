// The commands' event loop.
#include "bxhost/loop.h"

namespace bxhost {

LoopEnd runEventLoop(Session &session, EventHandler &handler, bool watchOutput) {
    for (;;) {
        handler.handle(session.next(handler.wakeAt()));
        if (watchOutput && session.outputGone()) {
            return LoopEnd::OutputGone;
        }
        if (session.interruption() != 0) {
            return LoopEnd::Interrupted;
        }
        if (handler.done()) {
            return LoopEnd::Done;
        }
    }
}

}  // namespace bxhost
