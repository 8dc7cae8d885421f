// Deterministic randomness for the synthesis: a fixed-output generator and smooth noise fields.
#pragma once

#include <algorithm>
#include <cstdint>
#include <numbers>
#include <vector>

namespace bxfp {

constexpr float kPi = std::numbers::pi_v<float>;

inline uint64_t mix64(uint64_t z) {
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// One splitmix64 step from state `x`: a well-mixed hash of a seed or a counter.
inline uint64_t mix(uint64_t x) {
    return mix64(x + 0x9e3779b97f4a7c15ULL);
}

// splitmix64: its output is fixed by the algorithm, unlike the std distributions, so images are
// the same whatever the standard library.
class Rng {
  public:
    explicit Rng(uint64_t seed) : state_(seed) {}
    uint64_t next() {
        state_ += 0x9e3779b97f4a7c15ULL;
        return mix64(state_);
    }
    // Uniform in [0, 1).
    float unit() { return static_cast<float>(next() >> 40) * (1.0f / 16777216.0f); }
    float range(float lo, float hi) { return lo + (hi - lo) * unit(); }
    float sign() { return (next() & 1) ? 1.0f : -1.0f; }
    // Roughly normal (sum of four uniforms), cut at +-limit standard deviations.
    float normal(float sigma, float limit) {
        float s = (unit() + unit() + unit() + unit() - 2.0f) * 1.7320508f;
        return sigma * std::clamp(s, -limit, limit);
    }
    bool chance(float p) { return unit() < p; }

  private:
    uint64_t state_;
};

inline float smoothstep01(float x) {
    x = std::clamp(x, 0.0f, 1.0f);
    return x * x * (3.0f - 2.0f * x);
}

// Smooth random field in [-1, 1] on a square lattice of the given cell size over
// [x0, x0 + w] x [y0, y0 + h] (any unit), smoothed bilinear between lattice points; constant
// beyond the border.
class ValueNoise {
  public:
    ValueNoise(Rng &rng, float x0, float y0, float w, float h, float cell)
        : x0_(x0), y0_(y0), inv_(1.0f / cell) {
        nx_ = static_cast<int>(std::max(0.0f, w) * inv_) + 3;
        ny_ = static_cast<int>(std::max(0.0f, h) * inv_) + 3;
        v_.resize(static_cast<size_t>(nx_) * static_cast<size_t>(ny_));
        for (float &v : v_) {
            v = rng.range(-1.0f, 1.0f);
        }
    }
    float at(float x, float y) const {
        float fx = std::clamp((x - x0_) * inv_, 0.0f, static_cast<float>(nx_ - 2));
        float fy = std::clamp((y - y0_) * inv_, 0.0f, static_cast<float>(ny_ - 2));
        int ix = std::min(static_cast<int>(fx), nx_ - 2);
        int iy = std::min(static_cast<int>(fy), ny_ - 2);
        float tx = smoothstep01(fx - static_cast<float>(ix));
        float ty = smoothstep01(fy - static_cast<float>(iy));
        const float *r0 =
            &v_[static_cast<size_t>(iy) * static_cast<size_t>(nx_) + static_cast<size_t>(ix)];
        const float *r1 = r0 + nx_;
        float a = r0[0] + (r0[1] - r0[0]) * tx;
        float b = r1[0] + (r1[1] - r1[0]) * tx;
        return a + (b - a) * ty;
    }

  private:
    float x0_, y0_, inv_;
    int nx_ = 0, ny_ = 0;
    std::vector<float> v_;
};

}  // namespace bxfp
