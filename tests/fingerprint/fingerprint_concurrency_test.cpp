// Synthetic impressions rendered by several threads at once from one finger: the same bytes as
// rendered one after the other. Apart from the other generator tests, so that only this one runs
// under ThreadSanitizer, which finds nothing in code that one thread runs.
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "simulator/fingerprint/fingerprint.h"

namespace {

using Image = std::vector<unsigned char>;

Image render(const bxfp::Finger &f, uint32_t n) {
    Image img(static_cast<size_t>(f.format().width) * f.format().height);
    f.impression(n, img.data());
    return img;
}

TEST(FingerprintDeterminism, ConcurrentRenderingMatchesSerial) {
    bxfp::Finger f(7, 1, bxfp::Format{256, 360, 500, 500}, bxfp::Quality::Mixed);
    constexpr uint32_t kThreads = 4;
    std::vector<Image> expected, got(kThreads);
    for (uint32_t n = 0; n < kThreads; ++n) {
        expected.push_back(render(f, n));
    }
    std::vector<std::thread> threads;
    for (uint32_t n = 0; n < kThreads; ++n) {
        threads.emplace_back([&f, &got, n] { got[n] = render(f, n); });
    }
    for (auto &t : threads) {
        t.join();
    }
    EXPECT_EQ(expected, got);
}

}  // namespace
