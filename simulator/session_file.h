// The reader of a recorded session (bxhost record's DIR/session.jsonl and its PNG files), turned
// into scenario readers that plug, unplug and show the recorded images again.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "simulator/image_file.h"
#include "simulator/scenario.h"

namespace bxsim {

// Bounds of a session: the file, one line, every image of every reader together.
constexpr size_t kMaxSessionBytes = 64u << 20;
constexpr size_t kMaxSessionLine = 64u << 10;
constexpr size_t kMaxSessionImages = kMaxFolderImages;

// Checks one image the session names (its path inside the session's folder) and gives its
// facts; may put the path the image is to be read from later in `path`. Returns "" or the
// reason. The library decodes the file; the fuzz target fakes it.
using ImageProbe = std::function<std::string(std::string &path, GreyImage &facts)>;

struct ReplayOptions {
    bool fast = false;  // each image as soon as a grab asks for it, not at its recorded moment
    bool hold = false;  // readers still plugged where the recording ended stay, not leave
};

// Parses the text of `folder`/session.jsonl into `out`: one reader per device string (a second
// one when the same string is plugged twice at once), in the order they were first plugged, its
// plug events at the recorded times and, per plug, the images recorded then, due at their
// moments after capture started (or as soon as asked for, `fast`). A reader still plugged at the
// end line leaves there (after its last image), unless `hold`. Stops between lines once
// `interrupt` (may be null) is set. On a fault returns "FILE: line N: reason" and leaves `out`
// untouched.
std::string parseSession(std::string_view text, const std::string &folder, ReplayOptions options,
                         const ImageProbe &probe, std::vector<ScenarioReader> &out,
                         const std::atomic<int> *interrupt = nullptr);

// Reads `folder`/session.jsonl (a regular file, opened so that it cannot block) and decodes
// every image it names through `budget`, refusing one whose file resolves outside the folder.
// Returns "" or the fault.
std::string loadSession(const std::string &folder, ReplayOptions options, LoadBudget &budget,
                        std::vector<ScenarioReader> &out);

}  // namespace bxsim
