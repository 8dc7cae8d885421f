// The scenario of a simulated session: which readers exist, when each is plugged and unplugged,
// how often a finger lands on it, which calls fail. Parsed from a small line-based text.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "simulator/bxsim.h"
#include "simulator/fingerprint/fingerprint.h"
#include "simulator/image_file.h"

namespace bxsim {

// Bounds that keep a hostile scenario from costing more than a small, fixed amount.
constexpr size_t kMaxScenarioText = 1u << 20;
constexpr size_t kMaxScenarioLine = 4096;
constexpr size_t kMaxScenarioReaders = 64;
constexpr size_t kMaxScenarioEvents = 64;
constexpr uint64_t kMaxScenarioMs = 7ull * 24 * 3600 * 1000;  // a week
constexpr uint32_t kMaxJitterPercent = 45;  // below 50, scheduled fingers stay in order
constexpr uint32_t kMaxFingers = 1024;      // distinct fingers of one reader
constexpr uint32_t kMaxTurn = 1000000;      // images of one finger before the next

struct ImageFormat {
    uint32_t width = 256;
    uint32_t height = 360;
    uint32_t horizontalDpi = 500;
    uint32_t verticalDpi = 500;
};

// The fingers a reader's user presents: image n (0-based) shows finger (n / turn) % fingers.
struct Hand {
    uint32_t fingers = 4;
    uint32_t turn = 5;
    bxfp::Quality quality = bxfp::Quality::Mixed;
};

struct PlugEvent {
    uint64_t atMs;  // from the first ABSInitialize
    bool plug;
    bool recordingEnd = false;  // a replayed reader leaving where its recording ended
};

struct ScenarioReader {
    std::string device;
    std::vector<PlugEvent> events;  // alternating, starting with a plug, times increasing
    int64_t fingerMs = -1;          // -1: the scenario's default; 0: no scheduled finger
    int32_t jitterPercent = -1;     // -1: the scenario's default
    bool hasFormat = false;
    ImageFormat format;
    // 0: the scenario's default (for the quality: hasQuality false).
    uint32_t fingers = 0;
    uint32_t turn = 0;
    bool hasQuality = false;
    bxfp::Quality quality = bxfp::Quality::Mixed;
    // Images shown instead of synthetic fingers: one list for every plug (`images`), or one per
    // plug (a replay). Empty: the scenario's `images`, else synthetic fingers.
    std::vector<std::shared_ptr<const ImageList>> plugImages;
    bool replayed = false;  // from a session: its images come when due, not by a finger schedule
    std::string replayOf;   // the session's folder, for what the replay says when it runs out
    bool hold = false;      // `replay DIR hold`: it stays after its last image
    // Resolution of images whose files carry none; 0: the scenario's `dpi`, else the format's.
    uint32_t dpiX = 0;
    uint32_t dpiY = 0;
};

struct ScenarioFailure {
    bxsim_call call;
    uint32_t after;
    uint32_t times;
    int32_t status;
};

struct Scenario {
    uint64_t seed = 1;
    uint32_t fingerMs = 1000;
    uint32_t jitterPercent = 10;
    ImageFormat format;
    Hand hand;
    std::shared_ptr<const ImageList> images;  // `images`: of every reader that sets none
    uint32_t dpiX = 0;                        // `dpi`; 0: the format's
    uint32_t dpiY = 0;
    std::vector<ScenarioReader> readers;
    std::vector<ScenarioFailure> failures;
    uint32_t waitingMs = 0;
    bool instant = false;
    bool ignoreForeignCancel = false;
};

// Parses `text` into `out`, decoding the image files it names within one LoadBudget (which stops
// between files once `interrupt`, when given, is set). On failure returns false, leaves `out`
// untouched and sets `error` to one line naming the line number and the fault.
bool parseScenario(std::string_view text, Scenario &out, std::string &error,
                   const std::atomic<int> *interrupt = nullptr);

// The scenario applied at load when the environment names none.
extern const char *const kDefaultScenario;

}  // namespace bxsim
