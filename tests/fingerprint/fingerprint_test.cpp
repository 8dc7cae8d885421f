// Checks that synthetic impressions are reproducible, vary, and look like 500 dpi fingerprints:
// grey range, ridge coverage and ridge frequency, odd sensor sizes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <thread>
#include <vector>

#include "simulator/fingerprint/fingerprint.h"

namespace {

constexpr uint32_t kW = 256;
constexpr uint32_t kH = 360;

using Image = std::vector<unsigned char>;

// The sensor the tests render for, unless they say otherwise: 256 x 360 at 500 dpi.
bxfp::Format format(uint32_t w = kW, uint32_t h = kH) {
    return bxfp::Format{w, h, 500, 500};
}

bxfp::Finger finger(uint64_t seed, uint32_t index, uint32_t w = kW, uint32_t h = kH) {
    return bxfp::Finger(seed, index, format(w, h), bxfp::Quality::Mixed);
}

Image render(const bxfp::Finger &f, uint32_t n, uint32_t w = kW, uint32_t h = kH) {
    Image img(static_cast<size_t>(w) * h);
    f.impression(n, img.data());
    return img;
}

// A square window around the image centre, moved by (offX, offY). The finger's pad sits below the
// image centre, so windows placed as the tests place them lie inside the contact area of every
// impression (smallest pad, largest shift and rotation).
std::vector<float> centreWindow(const Image &img, int side, int offX = 0, int offY = 0) {
    std::vector<float> w(static_cast<size_t>(side) * side);
    int x0 = static_cast<int>(kW) / 2 - side / 2 + offX;
    int y0 = static_cast<int>(kH) / 2 - side / 2 + offY;
    for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) {
            w[static_cast<size_t>(y) * side + x] = img[static_cast<size_t>(y0 + y) * kW + x0 + x];
        }
    }
    return w;
}

float percentile(std::vector<float> v, double p) {
    auto k = static_cast<size_t>(p * static_cast<double>(v.size() - 1));
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
    return v[k];
}

// Dominant frequency (cycles/pixel) from the rings of the window's power spectrum, so that the
// ridges' direction does not matter.
double dominantFrequency(const std::vector<float> &w, int side) {
    double mean = 0.0;
    for (float v : w) {
        mean += v;
    }
    mean /= static_cast<double>(w.size());
    const double pi = std::numbers::pi;
    std::vector<double> hann(static_cast<size_t>(side));
    for (int i = 0; i < side; ++i) {
        hann[static_cast<size_t>(i)] = 0.5 - 0.5 * std::cos(2.0 * pi * i / (side - 1));
    }
    std::vector<std::complex<double>> rows(static_cast<size_t>(side) * side);
    std::vector<std::complex<double>> twiddle(static_cast<size_t>(side));
    for (int k = 0; k < side; ++k) {
        twiddle[static_cast<size_t>(k)] = std::polar(1.0, -2.0 * pi * k / side);
    }
    // Separable DFT: rows first, then columns.
    for (int y = 0; y < side; ++y) {
        for (int u = 0; u < side; ++u) {
            std::complex<double> acc;
            for (int x = 0; x < side; ++x) {
                double v = (w[static_cast<size_t>(y) * side + x] - mean) *
                           hann[static_cast<size_t>(x)] * hann[static_cast<size_t>(y)];
                acc += v * twiddle[static_cast<size_t>((u * x) % side)];
            }
            rows[static_cast<size_t>(y) * side + u] = acc;
        }
    }
    std::vector<double> ring(static_cast<size_t>(side), 0.0);
    std::vector<int> ringBins(static_cast<size_t>(side), 0);
    for (int u = 0; u < side; ++u) {
        for (int v = 0; v < side; ++v) {
            std::complex<double> acc;
            for (int y = 0; y < side; ++y) {
                acc += rows[static_cast<size_t>(y) * side + u] *
                       twiddle[static_cast<size_t>((v * y) % side)];
            }
            int fu = u <= side / 2 ? u : u - side;
            int fv = v <= side / 2 ? v : v - side;
            auto r = static_cast<size_t>(std::lround(std::hypot(fu, fv)));
            if (r < ring.size()) {
                ring[r] += std::norm(acc);
                ++ringBins[r];
            }
        }
    }
    // Centroid of the mean power per bin (outer rings hold more bins); a short window spreads
    // the ridge peak over several rings. The lowest rings hold only shading.
    double weight = 0.0, moment = 0.0;
    for (size_t r = 3; r < ring.size() / 2; ++r) {
        double p = ring[r] / std::max(1, ringBins[r]);
        weight += p;
        moment += p * static_cast<double>(r);
    }
    return moment / weight / side;
}

TEST(FingerprintDeterminism, SameInputsGiveSameBytesAndAnyChangeGivesOthers) {
    bxfp::Finger a = finger(42, 3);
    bxfp::Finger again = finger(42, 3);
    EXPECT_EQ(render(a, 0), render(again, 0));
    EXPECT_EQ(render(a, 7), render(again, 7));

    EXPECT_NE(render(a, 0), render(a, 1));
    bxfp::Finger otherFinger = finger(42, 4);
    EXPECT_NE(render(a, 0), render(otherFinger, 0));
    bxfp::Finger otherSeed = finger(43, 3);
    EXPECT_NE(render(a, 0), render(otherSeed, 0));
}

TEST(FingerprintDeterminism, ConcurrentRenderingMatchesSerial) {
    bxfp::Finger f = finger(7, 1);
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

// Impressions must differ by placement, not only by sensor noise: ridges move by pixels, so the
// same window differs a lot more than noise alone would make it.
TEST(FingerprintImpressions, PlacementChangesBetweenImpressions) {
    bxfp::Finger f = finger(11, 0);
    for (uint32_t n = 0; n < 4; ++n) {
        auto a = centreWindow(render(f, n), 96, 0, 24);
        auto b = centreWindow(render(f, n + 1), 96, 0, 24);
        double diff = 0.0;
        for (size_t i = 0; i < a.size(); ++i) {
            diff += std::abs(a[i] - b[i]);
        }
        EXPECT_GT(diff / static_cast<double>(a.size()), 20.0)
            << "impressions " << n << ", " << n + 1;
    }
}

struct Case {
    uint64_t seed;
    uint32_t finger;
};

class FingerprintLooks : public ::testing::TestWithParam<Case> {};

TEST_P(FingerprintLooks, GreyRangeRidgeCoverageAndFrequency) {
    const Case c = GetParam();
    bxfp::Finger f = finger(c.seed, c.finger);
    for (uint32_t n = 0; n < 3; ++n) {
        SCOPED_TRACE(::testing::Message() << "impression " << n);
        Image img = render(f, n);

        // The whole image: light background at the corners, dark ridges, a broad grey range.
        std::vector<float> all(img.begin(), img.end());
        float lo = percentile(all, 0.02), hi = percentile(all, 0.98);
        EXPECT_GT(hi - lo, 110.0f);
        for (auto [x, y] : {std::pair{0u, 0u}, {kW - 1, 0u}}) {
            EXPECT_GT(img[y * kW + x], lo + 0.6f * (hi - lo)) << "corner " << x << "," << y;
        }

        // Inside the contact area ridges cover a plausible share, neither blots nor faint lines.
        auto win = centreWindow(img, 96, 0, 24);
        float wlo = percentile(win, 0.05), whi = percentile(win, 0.95);
        EXPECT_GT(whi - wlo, 80.0f);
        float mid = 0.5f * (wlo + whi);
        double dark = static_cast<double>(std::count_if(win.begin(), win.end(),
                                                        [mid](float v) { return v < mid; })) /
                      static_cast<double>(win.size());
        EXPECT_GT(dark, 0.25);
        EXPECT_LT(dark, 0.75);

        // Ridge frequency of a 500 dpi finger, at the centre and around it.
        for (auto [ox, oy] : {std::pair{0, 0}, {-25, 30}, {25, 30}}) {
            double freq = dominantFrequency(centreWindow(img, 64, ox, oy), 64);
            EXPECT_GE(freq, 0.07) << "window at " << ox << "," << oy;
            EXPECT_LE(freq, 0.14) << "window at " << ox << "," << oy;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Fingers, FingerprintLooks,
                         ::testing::Values(Case{1, 0}, Case{1, 1}, Case{1, 3}, Case{2, 5},
                                           Case{99, 9}, Case{0xfeedULL, 2}));

// Sizes far from the nominal one: tiny and thin views, and a view larger than the finger,
// whose border must be plain background. (Sanitizer runs catch any access outside the master.)
TEST(FingerprintSizes, OddSizesRenderInsideTheirBuffer) {
    struct Size {
        uint32_t w, h;
    };
    for (Size s : {Size{1, 1}, Size{2, 700}, Size{700, 3}, Size{640, 640}}) {
        SCOPED_TRACE(::testing::Message() << s.w << "x" << s.h);
        bxfp::Finger f = finger(3, 2, s.w, s.h);
        // A guard byte after the image must survive.
        Image img(static_cast<size_t>(s.w) * s.h + 1, 0x5a);
        f.impression(0, img.data());
        EXPECT_EQ(img.back(), 0x5a);
        img.pop_back();
        Image again(img.size());
        f.impression(0, again.data());
        EXPECT_EQ(img, again);
    }
    bxfp::Finger big = finger(3, 2, 640, 640);
    Image img = render(big, 1, 640, 640);
    std::vector<float> border, centre;
    for (uint32_t i = 0; i < 640; ++i) {
        border.push_back(img[i]);
        border.push_back(img[639u * 640u + i]);
        border.push_back(img[i * 640u]);
        border.push_back(img[i * 640u + 639u]);
    }
    for (uint32_t y = 300; y < 400; ++y) {
        for (uint32_t x = 280; x < 360; ++x) {
            centre.push_back(img[y * 640u + x]);
        }
    }
    // The border is flat background with only sensor noise; the centre holds ridges.
    EXPECT_LT(percentile(border, 0.98) - percentile(border, 0.02), 30.0f);
    EXPECT_GT(percentile(centre, 0.95) - percentile(centre, 0.05), 80.0f);
    EXPECT_GT(percentile(border, 0.5), percentile(centre, 0.5));
}

}  // namespace
