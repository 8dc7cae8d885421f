// Runs in both processes (libbsapi.so and its helper).
// The statuses every ABS call of this library reports.
#pragma once

#include <cstdint>

namespace bxfprint {

// Statuses of the ABS calls; every non-zero value is a failure.
enum Status : int32_t {
    kOk = 0,
    kFailed = -1,
    kInvalidArgument = -2,
    kNotInitialized = -3,
    kNoSuchDevice = -4,
    kBusy = -5,
    kCancelled = -6,
    kRemoved = -7,
    kTooHot = -8,
    kBadImage = -9,
    kTimedOut = -10,
    kNoMemory = -11,
};

}  // namespace bxfprint
