// The simulated reader library's accounting as tests check it: after a test, everything the
// library handed out has come back and every call was balanced.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "reader/bsapi.h"
#include "simulator/bxsim.h"
#include "support/bounds.h"

namespace bxtest {

inline bxsim_stats simStats() {
    bxsim_stats stats;
    bxsim_get_stats(&stats);
    return stats;
}

// The simulator's grab and cancel records, oldest first.
inline std::vector<bxsim_grab_record> grabLog() {
    std::vector<bxsim_grab_record> log(bxsim_grab_log(nullptr, 0));
    log.resize(bxsim_grab_log(log.data(), static_cast<uint32_t>(log.size())));
    return log;
}

inline std::vector<bxsim_cancel_record> cancelLog() {
    std::vector<bxsim_cancel_record> log(bxsim_cancel_log(nullptr, 0));
    log.resize(bxsim_cancel_log(log.data(), static_cast<uint32_t>(log.size())));
    return log;
}

// The format an image comes in: its size and its resolution in dpi.
struct ImageFormat {
    uint32_t width, height, horizontalDpi, verticalDpi;
};

// Grabs one image on an open connection (of a reader that delivers at once, e.g. instant mode)
// and checks its format; the image is freed again.
inline void expectGrabbedFormat(uint32_t connection, const ImageFormat &want) {
    AbsOperation operation{1, nullptr, nullptr, 0, ABS_OPERATION_FLAGS};
    AbsImage *image = nullptr;
    ASSERT_EQ(ABSGrab(connection, &operation, ABS_PURPOSE_ENROLL, &image, ABS_GRAB_FLAGS), 0);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->width, want.width);
    EXPECT_EQ(image->height, want.height);
    EXPECT_EQ(image->horizontalResolution, want.horizontalDpi);
    EXPECT_EQ(image->verticalResolution, want.verticalDpi);
    ABSFree(image);
}

inline void expectSimulatorBalanced() {
    ASSERT_EQ(bxsim_wait_no_grab(hangBoundMs()), 0) << "a grab is still running";
    const bxsim_stats stats = simStats();
    EXPECT_EQ(stats.init_depth, 0);
    EXPECT_EQ(stats.unbalanced_terminates, 0u);
    EXPECT_EQ(stats.open_connections, 0u);
    EXPECT_EQ(stats.bad_closes, 0u);
    EXPECT_EQ(stats.lists_outstanding, 0u);
    EXPECT_EQ(stats.images_outstanding, 0u);
    EXPECT_EQ(stats.double_frees, 0u);
    EXPECT_EQ(stats.unknown_frees, 0u);
    EXPECT_EQ(stats.calls_while_uninitialized, 0u);
}

}  // namespace bxtest
