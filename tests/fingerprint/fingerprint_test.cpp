// Checks that synthetic impressions are reproducible, vary, hold a finger of the right size and
// ridge period in millimetres at any resolution, survive any format, and order by quality.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <vector>

#include "simulator/fingerprint/fingerprint.h"

namespace {

using Image = std::vector<unsigned char>;
using bxfp::Format;
using bxfp::Quality;

constexpr Format k500{256, 360, 500, 500};

Image render(const bxfp::Finger &f, uint32_t n) {
    Image img(static_cast<size_t>(f.format().width) * f.format().height);
    f.impression(n, img.data());
    return img;
}

// A square window of the image, centred on (cx, cy).
std::vector<float> window(const Image &img, uint32_t width, int cx, int cy, int side) {
    std::vector<float> w(static_cast<size_t>(side) * side);
    for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) {
            w[static_cast<size_t>(y) * side + x] =
                img[static_cast<size_t>(cy - side / 2 + y) * width + (cx - side / 2 + x)];
        }
    }
    return w;
}

float percentile(std::vector<float> v, double p) {
    auto k = static_cast<size_t>(p * static_cast<double>(v.size() - 1));
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
    return v[k];
}

// Frequency (cycles per pixel) of the strongest ring of the window's power spectrum, refined by
// the power-weighted mean around it, so that the ridges' direction does not matter.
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
    std::vector<std::complex<double>> twiddle(static_cast<size_t>(side));
    for (int k = 0; k < side; ++k) {
        twiddle[static_cast<size_t>(k)] = std::polar(1.0, -2.0 * pi * k / side);
    }
    // Separable DFT: rows first, then columns.
    std::vector<std::complex<double>> rows(static_cast<size_t>(side) * side);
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
            }
        }
    }
    // The lowest rings hold only shading.
    size_t peak = 3;
    for (size_t r = 3; r < ring.size() / 2; ++r) {
        peak = ring[r] > ring[peak] ? r : peak;
    }
    double weight = 0.0, moment = 0.0;
    for (size_t r = peak - 2; r <= peak + 2 && r < ring.size() / 2; ++r) {
        weight += ring[r];
        moment += ring[r] * static_cast<double>(r);
    }
    return moment / weight / side;
}

TEST(FingerprintDeterminism, SameInputsGiveSameBytesAndAnyChangeGivesOthers) {
    bxfp::Finger a(42, 3, k500, Quality::Mixed);
    bxfp::Finger again(42, 3, k500, Quality::Mixed);
    EXPECT_EQ(render(a, 0), render(again, 0));
    EXPECT_EQ(render(a, 7), render(again, 7));

    EXPECT_NE(render(a, 0), render(a, 1));
    EXPECT_NE(render(a, 0), render(bxfp::Finger(42, 4, k500, Quality::Mixed), 0));
    EXPECT_NE(render(a, 0), render(bxfp::Finger(43, 3, k500, Quality::Mixed), 0));
    EXPECT_NE(render(a, 0), render(bxfp::Finger(42, 3, k500, Quality::Poor), 0));
}

TEST(FingerprintDeterminism, TheFingerIsTheSameWhateverTheSensor) {
    for (uint32_t i = 0; i < 6; ++i) {
        bxfp::Finger small(9, i, Format{8, 8, 250, 250}, Quality::Good);
        bxfp::Finger large(9, i, Format{512, 720, 1000, 1000}, Quality::Poor);
        EXPECT_EQ(small.pattern(), large.pattern()) << "finger " << i;
        EXPECT_EQ(small.ridgePeriodMm(), large.ridgePeriodMm()) << "finger " << i;
    }
}

// Impressions must differ by placement, not only by sensor noise: ridges move by pixels, so the
// same window differs far more than noise alone would make it.
TEST(FingerprintImpressions, PlacementChangesBetweenImpressions) {
    bxfp::Finger f(11, 0, k500, Quality::Good);
    for (uint32_t n = 0; n < 4; ++n) {
        auto a = window(render(f, n), k500.width, 128, 200, 96);
        auto b = window(render(f, n + 1), k500.width, 128, 200, 96);
        double diff = 0.0;
        for (size_t i = 0; i < a.size(); ++i) {
            diff += std::abs(a[i] - b[i]);
        }
        EXPECT_GT(diff / static_cast<double>(a.size()), 20.0)
            << "impressions " << n << ", " << n + 1;
    }
}

struct PeriodCase {
    uint32_t dpi;
    uint64_t seed;
    uint32_t finger;
};

class FingerprintPeriod : public ::testing::TestWithParam<PeriodCase> {};

// Ridges are 0.40-0.55 mm apart whatever the resolution: the pixels follow the dpi.
TEST_P(FingerprintPeriod, RidgePeriodInMillimetres) {
    const PeriodCase c = GetParam();
    const Format format{c.dpi * 256 / 500, c.dpi * 360 / 500, c.dpi, c.dpi};
    bxfp::Finger f(c.seed, c.finger, format, Quality::Good);
    ASSERT_GE(f.ridgePeriodMm(), 0.40f);
    ASSERT_LE(f.ridgePeriodMm(), 0.55f);
    const double ppmm = c.dpi / 25.4;
    const int side = c.dpi >= 1000 ? 128 : 64;  // about 3.3 mm
    std::vector<double> periods;
    for (uint32_t n = 0; n < 3; ++n) {
        Image img = render(f, n);
        for (auto [ox, oy] : {std::pair{0.0, 0.0}, {-2.5, 2.5}, {2.5, 2.5}}) {
            auto w = window(img, format.width, static_cast<int>(format.width / 2 + ox * ppmm),
                            static_cast<int>(format.height / 2 + oy * ppmm), side);
            // Windows off the contact area say nothing about the ridges.
            if (percentile(w, 0.95) - percentile(w, 0.05) > 60.0f) {
                periods.push_back(1.0 / dominantFrequency(w, side) / ppmm);
            }
        }
    }
    ASSERT_GE(periods.size(), 5u);
    std::sort(periods.begin(), periods.end());
    const double median = periods[periods.size() / 2];
    EXPECT_GE(median, 0.40);
    EXPECT_LE(median, 0.55);
    EXPECT_NEAR(median, f.ridgePeriodMm(), 0.1 * f.ridgePeriodMm());
}

INSTANTIATE_TEST_SUITE_P(Dpi, FingerprintPeriod,
                         ::testing::Values(PeriodCase{500, 1, 0}, PeriodCase{500, 2, 5},
                                           PeriodCase{1000, 1, 0}, PeriodCase{1000, 99, 9}));

// The finger is about 16 x 22 mm at every resolution: the extent of its contact in a window
// larger than the finger, in millimetres, does not depend on the dpi.
TEST(FingerprintSize, FingerSpansTheSameMillimetresAtEveryResolution) {
    for (uint32_t dpi : {250u, 500u, 1000u}) {
        SCOPED_TRACE(::testing::Message() << dpi << " dpi");
        const uint32_t side = dpi * 40 / 25;  // 40.6 mm
        bxfp::Finger f(5, 2, Format{side, side, dpi, dpi}, Quality::Good);
        // The widest and tallest extent of ridged blocks (about 0.4 mm, strong grey range;
        // the bare platen holds only noise and slow shading) over a few impressions.
        const uint32_t block = dpi / 60;
        double wide = 0.0, tall = 0.0;
        for (uint32_t n = 0; n < 3; ++n) {
            Image img = render(f, n);
            uint32_t x0 = side, x1 = 0, y0 = side, y1 = 0;
            for (uint32_t by = 0; by + block <= side; by += block) {
                for (uint32_t bx = 0; bx + block <= side; bx += block) {
                    int lo = 255, hi = 0;
                    for (uint32_t y = by; y < by + block; ++y) {
                        for (uint32_t x = bx; x < bx + block; ++x) {
                            lo = std::min<int>(lo, img[static_cast<size_t>(y) * side + x]);
                            hi = std::max<int>(hi, img[static_cast<size_t>(y) * side + x]);
                        }
                    }
                    if (hi - lo > 80) {
                        x0 = std::min(x0, bx), x1 = std::max(x1, bx + block);
                        y0 = std::min(y0, by), y1 = std::max(y1, by + block);
                    }
                }
            }
            ASSERT_LT(x0, x1);
            wide = std::max(wide, (x1 - x0) * 25.4 / dpi);
            tall = std::max(tall, (y1 - y0) * 25.4 / dpi);
        }
        EXPECT_GT(wide, 11.0);
        EXPECT_LT(wide, 19.0);
        EXPECT_GT(tall, 15.0);
        EXPECT_LT(tall, 25.0);
        EXPECT_LT(wide, tall);
    }
}

// Skin and contact order by quality: ridges stand out less from their valleys in poor
// impressions than in good ones, over the same fingers and impression numbers.
TEST(FingerprintQuality, PoorImpressionsHaveLessRidgeContrastThanGood) {
    auto contrast = [](Quality q) {
        double sum = 0.0;
        for (uint32_t finger = 0; finger < 4; ++finger) {
            bxfp::Finger f(3, finger, k500, q);
            for (uint32_t n = 0; n < 4; ++n) {
                auto w = window(render(f, n), k500.width, 128, 180, 48);
                sum += percentile(w, 0.9) - percentile(w, 0.1);
            }
        }
        return sum / 16.0;
    };
    const double good = contrast(Quality::Good), mixed = contrast(Quality::Mixed),
                 poor = contrast(Quality::Poor);
    EXPECT_GT(good, mixed);
    EXPECT_GT(mixed, poor);
    EXPECT_GT(poor, 20.0) << "poor impressions still show ridges";
}

TEST(FingerprintPatterns, EveryClassOccursWithItsSingularPoints) {
    struct Expect {
        bxfp::Pattern pattern;
        size_t cores, deltas;
        int seen;
    };
    Expect table[] = {{bxfp::Pattern::LeftLoop, 1, 1, 0},
                      {bxfp::Pattern::RightLoop, 1, 1, 0},
                      {bxfp::Pattern::Whorl, 2, 2, 0},
                      {bxfp::Pattern::Arch, 0, 0, 0},
                      {bxfp::Pattern::TentedArch, 1, 1, 0}};
    // The master does not depend on the sensor, so a 1 x 1 one keeps this quick.
    for (uint32_t i = 0; i < 60; ++i) {
        bxfp::Finger f(5, i, Format{1, 1, 500, 500}, Quality::Mixed);
        for (Expect &e : table) {
            if (e.pattern == f.pattern()) {
                EXPECT_EQ(f.cores().size(), e.cores) << "finger " << i;
                EXPECT_EQ(f.deltas().size(), e.deltas) << "finger " << i;
                ++e.seen;
            }
        }
    }
    for (const Expect &e : table) {
        EXPECT_GT(e.seen, 0) << "class " << static_cast<int>(e.pattern);
    }
}

// Formats far from the nominal one, and resolutions no sensor has: each renders inside its
// buffer (a guard byte survives; sanitizer runs catch any other stray access), the same twice.
TEST(FingerprintFormats, AnyFormatRendersInsideItsBuffer) {
    const Format formats[] = {
        {1, 1, 500, 500},     {2, 700, 500, 500},     {700, 3, 500, 500},
        {300, 300, 0, 0},     {64, 64, 1, 1},         {64, 64, ~0u, ~0u},
        {200, 150, 333, 777}, {4096, 4096, 500, 500}, {1024, 768, 2000, 2000},
    };
    for (const Format &format : formats) {
        SCOPED_TRACE(::testing::Message() << format.width << "x" << format.height << " at "
                                          << format.dpiX << "x" << format.dpiY << " dpi");
        bxfp::Finger f(3, 2, format, Quality::Poor);
        EXPECT_EQ(f.format().width, format.width);
        EXPECT_GE(f.format().dpiX, 100u);
        EXPECT_LE(f.format().dpiY, 5000u);
        EXPECT_GT(f.bytes(), 1000u);
        Image img(static_cast<size_t>(format.width) * format.height + 1, 0x5a);
        f.impression(0, img.data());
        EXPECT_EQ(img.back(), 0x5a);
        img.pop_back();
        Image again(img.size());
        f.impression(0, again.data());
        EXPECT_EQ(img, again);
    }
    // Nothing to render is fine too.
    bxfp::Finger empty(3, 2, Format{0, 0, 500, 500}, Quality::Good);
    empty.impression(0, nullptr);
}

}  // namespace
