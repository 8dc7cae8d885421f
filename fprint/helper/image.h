// Runs in the helper process.
// libfprint's outcomes in this library's terms: its errors as statuses, its images as records.
#pragma once

#include <fprint.h>

#include <cstdint>

#include "reader/bsapi.h"

namespace bxfprint {

// Image sizes libfprint can process: smaller ones crash its minutiae detection.
inline constexpr uint32_t kMinImageSide = 16;
inline constexpr uint32_t kMaxImageSide = 5000;

// The status a libfprint error stands for; kFailed without one.
int32_t statusOf(const GError *error);
// Copies libfprint's image into the caller's record (header then pixels at byte offset 20).
int32_t makeImage(FpImage *image, AbsImage **out);

}  // namespace bxfprint
