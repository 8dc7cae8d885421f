// Ridge growth by iterated Gabor filtering (after Cappelli, Maio and Maltoni's SFinGe).
#include "simulator/fingerprint/ridges.h"

#include <algorithm>
#include <cmath>

namespace bxfp {
namespace {

constexpr int kRadius = 6;
constexpr int kTaps = 2 * kRadius + 1;
constexpr int kAngles = 32;
constexpr int kFreqs = 6;
// Strength (RMS) each round is brought to before saturating at +-1, and the last round's.
constexpr float kRoundRms = 1.0f;
constexpr float kLastRms = 0.9f;

// Even Gabor kernels across the ridges (frequencies in cycles per cell), zero mean, unit gain on
// a matching sinusoid.
std::vector<float> gaborBank(float fLo, float fHi) {
    std::vector<float> bank(static_cast<size_t>(kAngles * kFreqs * kTaps * kTaps));
    for (int fi = 0; fi < kFreqs; ++fi) {
        float f = fLo + (fHi - fLo) * (static_cast<float>(fi) + 0.5f) / kFreqs;
        float sAcross = 0.42f / f;
        float sAlong = 0.8f / f;
        for (int ai = 0; ai < kAngles; ++ai) {
            float th = kPi * static_cast<float>(ai) / kAngles;
            float c = std::cos(th), s = std::sin(th);
            float *k = &bank[static_cast<size_t>((fi * kAngles + ai) * kTaps * kTaps)];
            std::vector<float> env(static_cast<size_t>(kTaps * kTaps));
            float sum = 0.0f, wsum = 0.0f;
            for (int y = -kRadius; y <= kRadius; ++y) {
                for (int x = -kRadius; x <= kRadius; ++x) {
                    float across = -static_cast<float>(x) * s + static_cast<float>(y) * c;
                    float along = static_cast<float>(x) * c + static_cast<float>(y) * s;
                    float w = std::exp(-0.5f * (across * across / (sAcross * sAcross) +
                                                along * along / (sAlong * sAlong)));
                    size_t i = static_cast<size_t>((y + kRadius) * kTaps + x + kRadius);
                    env[i] = w;
                    k[i] = w * std::cos(2.0f * kPi * f * across);
                    sum += k[i];
                    wsum += w;
                }
            }
            // Remove the DC response with the envelope's shape, then set the gain.
            float gain = 0.0f;
            for (int y = -kRadius; y <= kRadius; ++y) {
                for (int x = -kRadius; x <= kRadius; ++x) {
                    float across = -static_cast<float>(x) * s + static_cast<float>(y) * c;
                    size_t i = static_cast<size_t>((y + kRadius) * kTaps + x + kRadius);
                    k[i] -= sum * env[i] / wsum;
                    gain += k[i] * std::cos(2.0f * kPi * f * across);
                }
            }
            for (int i = 0; i < kTaps * kTaps; ++i) {
                k[i] /= gain;
            }
        }
    }
    return bank;
}

}  // namespace

std::vector<float> growRidges(const RidgeGrid &grid, const FlowField &flow,
                              const PeriodField &period, Rng &rng) {
    const int w = grid.width, h = grid.height;
    const float fLo = grid.cell / (period.mean * 1.15f);
    const float fHi = grid.cell / (period.mean * 0.85f);
    const std::vector<float> bank = gaborBank(fLo, fHi);

    // The filter each cell takes, from the fields at its centre.
    std::vector<uint16_t> kernelOf(static_cast<size_t>(w) * static_cast<size_t>(h));
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            float mx = grid.x0 + grid.cell * static_cast<float>(x);
            float my = grid.y0 + grid.cell * static_cast<float>(y);
            float a = flow.angle(mx, my);
            a -= kPi * std::floor(a / kPi);
            int ai = static_cast<int>(a * (kAngles / kPi) + 0.5f) % kAngles;
            float f = grid.cell / period.at(mx, my);
            int fi = std::clamp(static_cast<int>((f - fLo) / (fHi - fLo) * kFreqs), 0, kFreqs - 1);
            kernelOf[static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)] =
                static_cast<uint16_t>(fi * kAngles + ai);
        }
    }

    // Padded planes, so the filter never reads outside; the pad stays zero.
    const int pw = w + 2 * kRadius, ph = h + 2 * kRadius;
    std::vector<float> cur(static_cast<size_t>(pw) * static_cast<size_t>(ph), 0.0f);
    std::vector<float> next(cur.size(), 0.0f);
    auto at = [pw](std::vector<float> &v, int x, int y) -> float & {
        return v[static_cast<size_t>(y + kRadius) * static_cast<size_t>(pw) +
                 static_cast<size_t>(x + kRadius)];
    };
    // Every cell a seed of random strength: point seeds alone (as SFinGe grows) leave chains of
    // minutiae where their fronts meet, which measured no better with bozorth3.
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            at(cur, x, y) = rng.range(-1.0f, 1.0f);
        }
    }

    // Rounds enough for the ridges to settle into long runs along the flow.
    const int rounds = 24;
    for (int round = 0; round < rounds; ++round) {
        const bool last = round + 1 == rounds;
        double energy = 0.0;
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                const float *k =
                    &bank[static_cast<size_t>(
                              kernelOf[static_cast<size_t>(y) * static_cast<size_t>(w) +
                                       static_cast<size_t>(x)]) *
                          kTaps * kTaps];
                const float *src =
                    &cur[static_cast<size_t>(y) * static_cast<size_t>(pw) + static_cast<size_t>(x)];
                float acc = 0.0f;
                for (int ky = 0; ky < kTaps; ++ky) {
                    const float *row = src + static_cast<size_t>(ky) * static_cast<size_t>(pw);
                    const float *krow = k + ky * kTaps;
                    for (int kx = 0; kx < kTaps; ++kx) {
                        acc += krow[kx] * row[kx];
                    }
                }
                at(next, x, y) = acc;
                energy += static_cast<double>(acc) * acc;
            }
        }
        // Each round is brought to one strength and saturated a little: a mild saturation lets
        // the pattern settle into long smooth ridges (few minutiae), a hard one freezes every
        // defect of the noise. The last keeps a rounded ridge profile for pressure to work on.
        const float rms = static_cast<float>(std::sqrt(energy / (static_cast<double>(w) * h)));
        const float gain = rms > 0.0f ? (last ? kLastRms : kRoundRms) / rms : 0.0f;
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                float &v = at(next, x, y);
                v = std::clamp(v * gain, -1.0f, 1.0f);
            }
        }
        cur.swap(next);
    }

    std::vector<float> out(static_cast<size_t>(w) * static_cast<size_t>(h));
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            out[static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)] =
                at(cur, x, y);
        }
    }
    return out;
}

}  // namespace bxfp
