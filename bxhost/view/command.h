// `bxhost view`: the live view in a browser, over the same plug-in session as `watch`.
#pragma once

#include "bxhost/cli.h"
#include "bxhost/session.h"

namespace bxhost {

// Serves the view until SIGINT or SIGTERM; returns the exit code.
int runView(SignalWatcher &signals, const Options &options);

}  // namespace bxhost
