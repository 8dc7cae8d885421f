// Fingerprint synthesis: an orientation field from singular points, ridges grown in it by
// iterated Gabor filtering of noise, and a cheap per-impression resampling of that master.
#include "simulator/fingerprint/fingerprint.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace bxfp {
namespace {

constexpr float kPi = std::numbers::pi_v<float>;

// Largest placement change of an impression; the master keeps this much data around the view.
constexpr float kMaxShift = 12.0f;
constexpr float kMaxRotation = 5.0f * kPi / 180.0f;
// Largest contact-area growth under heavy pressure.
constexpr float kMaxSpread = 1.06f;

uint64_t mix64(uint64_t z) {
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// splitmix64: its output is fixed by the algorithm, unlike the std distributions.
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

  private:
    uint64_t state_;
};

float smoothstep01(float x) {
    x = std::clamp(x, 0.0f, 1.0f);
    return x * x * (3.0f - 2.0f * x);
}

// Smooth random field on a coarse lattice, values in [-1, 1], sampled with smoothed bilinear
// interpolation; the lattice covers [x0, x0 + w] x [y0, y0 + h].
class ValueNoise {
  public:
    ValueNoise(Rng &rng, float x0, float y0, float w, float h, float cell)
        : x0_(x0), y0_(y0), inv_(1.0f / cell) {
        nx_ = static_cast<int>(w * inv_) + 3;
        ny_ = static_cast<int>(h * inv_) + 3;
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
        const float *r0 = &v_[static_cast<size_t>(iy) * static_cast<size_t>(nx_) + ix];
        const float *r1 = r0 + nx_;
        float a = r0[0] + (r0[1] - r0[0]) * tx;
        float b = r1[0] + (r1[1] - r1[0]) * tx;
        return a + (b - a) * ty;
    }
    // Samples row y at x = x0, x0 + 1, ... for out.size() points, for rendering's inner loop.
    void row(float y, float x0, std::vector<float> &lattice, std::vector<float> &out) const {
        float fy = std::clamp((y - y0_) * inv_, 0.0f, static_cast<float>(ny_ - 2));
        int iy = std::min(static_cast<int>(fy), ny_ - 2);
        float ty = smoothstep01(fy - static_cast<float>(iy));
        lattice.resize(static_cast<size_t>(nx_));
        const float *r0 = &v_[static_cast<size_t>(iy) * static_cast<size_t>(nx_)];
        for (int i = 0; i < nx_; ++i) {
            lattice[static_cast<size_t>(i)] = r0[i] + (r0[i + nx_] - r0[i]) * ty;
        }
        // Linear between lattice points along the row: cheap, and smooth enough at this scale.
        for (size_t i = 0; i < out.size();) {
            float fx = std::clamp((x0 + static_cast<float>(i) - x0_) * inv_, 0.0f,
                                  static_cast<float>(nx_ - 2));
            int ix = std::min(static_cast<int>(fx), nx_ - 2);
            float lo = lattice[static_cast<size_t>(ix)];
            float step = (lattice[static_cast<size_t>(ix) + 1] - lo) * inv_;
            float v = lo + (fx - static_cast<float>(ix)) * (step / inv_);
            // Pixels up to the next lattice point (at least one, so the loop always advances).
            float cellEnd = (static_cast<float>(ix + 1) / inv_) + x0_ - x0;
            size_t end =
                std::min(out.size(),
                         std::max(i + 1, static_cast<size_t>(std::max(0.0f, std::ceil(cellEnd)))));
            for (; i < end; ++i) {
                out[i] = v;
                v += step;
            }
        }
    }

  private:
    float x0_, y0_, inv_;
    int nx_ = 0, ny_ = 0;
    std::vector<float> v_;
};

// Ridge direction (radians, modulo pi) of the finger's flow at a point of its frame.
struct FlowModel {
    std::vector<Point> cores;
    std::vector<Point> deltas;
    // Arch-like bend of the ridges towards the fingertip, added to every pattern so that the
    // ridges far from the singular points follow the finger's outline instead of running flat.
    float bendX;
    float bendHeight;
    float bendWidth;
    float bendTop;
    float bendBottom;

    float angle(float x, float y) const {
        // Zero-pole model: each core turns the flow by +pi around it, each delta by -pi.
        float a = 0.0f;
        for (const Point &c : cores) {
            a += 0.5f * std::atan2(y - c.y, x - c.x);
        }
        for (const Point &d : deltas) {
            a -= 0.5f * std::atan2(y - d.y, x - d.x);
        }
        float u = (x - bendX) / bendWidth;
        float h = bendHeight * smoothstep01((bendBottom - y) / (bendBottom - bendTop));
        a += std::atan(h / bendWidth * u * std::exp(-0.5f * u * u));
        return a;
    }
};

constexpr int kRadius = 5;
constexpr int kTaps = 2 * kRadius + 1;
constexpr int kAngles = 32;
constexpr int kFreqs = 6;

// Even Gabor kernels across the ridges, zero mean, unit gain on a matching sinusoid.
std::vector<float> gaborBank(float fLo, float fHi) {
    std::vector<float> bank(static_cast<size_t>(kAngles * kFreqs * kTaps * kTaps));
    for (int fi = 0; fi < kFreqs; ++fi) {
        float f = fLo + (fHi - fLo) * (static_cast<float>(fi) + 0.5f) / kFreqs;
        float sAcross = 0.42f / f;
        float sAlong = 0.50f / f;
        for (int ai = 0; ai < kAngles; ++ai) {
            float th = kPi * static_cast<float>(ai) / kAngles;
            float c = std::cos(th), s = std::sin(th);
            float *k = &bank[static_cast<size_t>((fi * kAngles + ai) * kTaps * kTaps)];
            float sum = 0.0f, wsum = 0.0f;
            for (int y = -kRadius; y <= kRadius; ++y) {
                for (int x = -kRadius; x <= kRadius; ++x) {
                    float across = -static_cast<float>(x) * s + static_cast<float>(y) * c;
                    float along = static_cast<float>(x) * c + static_cast<float>(y) * s;
                    float w = std::exp(-0.5f * (across * across / (sAcross * sAcross) +
                                                along * along / (sAlong * sAlong)));
                    k[(y + kRadius) * kTaps + x + kRadius] = w * std::cos(2.0f * kPi * f * across);
                    sum += k[(y + kRadius) * kTaps + x + kRadius];
                    wsum += w;
                }
            }
            // Remove the DC response with the envelope's shape, then set the gain.
            float gain = 0.0f;
            for (int y = -kRadius; y <= kRadius; ++y) {
                for (int x = -kRadius; x <= kRadius; ++x) {
                    float across = -static_cast<float>(x) * s + static_cast<float>(y) * c;
                    float along = static_cast<float>(x) * c + static_cast<float>(y) * s;
                    float w = std::exp(-0.5f * (across * across / (sAcross * sAcross) +
                                                along * along / (sAlong * sAlong)));
                    float &v = k[(y + kRadius) * kTaps + x + kRadius];
                    v -= sum * w / wsum;
                    gain += v * std::cos(2.0f * kPi * f * across);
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

Finger::Finger(uint64_t seed, uint32_t fingerIndex, const Format &format, Quality /*quality*/)
    : key_(mix64(seed ^ mix64(0x5f1d6a3c00000000ULL + fingerIndex))),
      width_(format.width),
      height_(format.height) {
    Rng rng(key_);

    float pick = rng.unit();
    pattern_ = pick < 0.55f ? Pattern::Loop : (pick < 0.85f ? Pattern::Whorl : Pattern::Arch);
    period_ = rng.range(8.6f, 10.4f);

    // A fingertip pad is about 12 x 17 mm; the sensor cuts off its lower part.
    semiX_ = rng.range(115.0f, 135.0f);
    semiY_ = rng.range(165.0f, 195.0f);
    centre_ = {rng.range(-8.0f, 8.0f), rng.range(35.0f, 60.0f)};

    FlowModel flow{};
    Point core{rng.range(-18.0f, 18.0f), rng.range(-30.0f, 8.0f)};
    switch (pattern_) {
        case Pattern::Loop: {
            float side = rng.sign();
            flow.cores.push_back(core);
            flow.deltas.push_back(
                {core.x + side * rng.range(60.0f, 95.0f), core.y + rng.range(85.0f, 125.0f)});
            break;
        }
        case Pattern::Whorl: {
            float h = rng.range(-10.0f, 10.0f);
            float v = rng.range(7.0f, 18.0f);
            flow.cores.push_back({core.x - h, core.y - v});
            flow.cores.push_back({core.x + h, core.y + v});
            flow.deltas.push_back(
                {core.x - rng.range(80.0f, 110.0f), core.y + rng.range(80.0f, 120.0f)});
            flow.deltas.push_back(
                {core.x + rng.range(80.0f, 110.0f), core.y + rng.range(80.0f, 120.0f)});
            break;
        }
        case Pattern::Arch:
            break;
    }
    cores_ = flow.cores;
    deltas_ = flow.deltas;
    flow.bendX = core.x + rng.range(-10.0f, 10.0f);
    flow.bendWidth = pattern_ == Pattern::Arch ? rng.range(45.0f, 65.0f) : rng.range(55.0f, 80.0f);
    flow.bendHeight =
        pattern_ == Pattern::Arch ? rng.range(75.0f, 110.0f) : rng.range(10.0f, 25.0f);
    flow.bendTop = core.y - 40.0f;
    flow.bendBottom = core.y + 140.0f;

    // The master covers what any impression can show: the view plus the placement margin, cut
    // down to the largest contact area.
    float halfW = static_cast<float>(width_) * 0.5f;
    float halfH = static_cast<float>(height_) * 0.5f;
    float margin = kMaxShift + std::max(halfW, halfH) * std::sin(kMaxRotation) + 3.0f;
    float reachX = std::abs(centre_.x) + semiX_ * kMaxSpread + 3.0f;
    float reachY = std::abs(centre_.y) + semiY_ * kMaxSpread + 3.0f;
    masterW_ = 2 * static_cast<int>(std::ceil(std::min(halfW + margin, reachX))) + 1;
    masterH_ = 2 * static_cast<int>(std::ceil(std::min(halfH + margin, reachY))) + 1;
    const int mw = masterW_, mh = masterH_;
    const float ox = static_cast<float>(mw - 1) * 0.5f;
    const float oy = static_cast<float>(mh - 1) * 0.5f;

    // Ridge period varies a little over the finger.
    ValueNoise periodNoise(rng, -ox, -oy, static_cast<float>(mw), static_cast<float>(mh), 70.0f);
    const float fLo = 1.0f / (period_ * 1.08f), fHi = 1.0f / (period_ * 0.92f);
    std::vector<float> bank = gaborBank(fLo, fHi);
    std::vector<uint16_t> kernelOf(static_cast<size_t>(mw) * static_cast<size_t>(mh));
    for (int y = 0; y < mh; ++y) {
        for (int x = 0; x < mw; ++x) {
            float fx = static_cast<float>(x) - ox, fy = static_cast<float>(y) - oy;
            float a = flow.angle(fx, fy);
            a -= kPi * std::floor(a / kPi);
            int ai = static_cast<int>(a * (kAngles / kPi) + 0.5f) % kAngles;
            float f = 1.0f / (period_ * (1.0f + 0.06f * periodNoise.at(fx, fy)));
            int fi = std::clamp(static_cast<int>((f - fLo) / (fHi - fLo) * kFreqs), 0, kFreqs - 1);
            kernelOf[static_cast<size_t>(y) * mw + x] = static_cast<uint16_t>(fi * kAngles + ai);
        }
    }

    // Grow ridges: white noise filtered again and again along the flow, saturating each round.
    const int pw = mw + 2 * kRadius, ph = mh + 2 * kRadius;
    std::vector<float> cur(static_cast<size_t>(pw) * ph, 0.0f);
    std::vector<float> next(cur.size(), 0.0f);
    for (int y = 0; y < mh; ++y) {
        for (int x = 0; x < mw; ++x) {
            cur[static_cast<size_t>(y + kRadius) * pw + x + kRadius] = rng.range(-1.0f, 1.0f);
        }
    }
    constexpr int kRounds = 9;
    for (int round = 0; round < kRounds; ++round) {
        double energy = 0.0;
        for (int y = 0; y < mh; ++y) {
            for (int x = 0; x < mw; ++x) {
                const float *k =
                    &bank[static_cast<size_t>(kernelOf[static_cast<size_t>(y) * mw + x]) * kTaps *
                          kTaps];
                const float *src = &cur[static_cast<size_t>(y) * pw + x];
                float acc = 0.0f;
                for (int ky = 0; ky < kTaps; ++ky) {
                    const float *row = src + static_cast<size_t>(ky) * pw;
                    const float *krow = k + ky * kTaps;
                    for (int kx = 0; kx < kTaps; ++kx) {
                        acc += krow[kx] * row[kx];
                    }
                }
                next[static_cast<size_t>(y + kRadius) * pw + x + kRadius] = acc;
                energy += static_cast<double>(acc) * acc;
            }
        }
        float rms = static_cast<float>(std::sqrt(energy / (static_cast<double>(mw) * mh)));
        // Early rounds saturate hard so ridges form; the last keeps a rounded ridge profile so
        // that pressure can thicken or thin the ridges.
        float target = round + 1 < kRounds ? 2.0f : 1.1f;
        float gain = rms > 0.0f ? target / rms : 0.0f;
        for (int y = 0; y < mh; ++y) {
            float *row = &next[static_cast<size_t>(y + kRadius) * pw + kRadius];
            for (int x = 0; x < mw; ++x) {
                row[x] = std::clamp(row[x] * gain, -1.0f, 1.0f);
            }
        }
        cur.swap(next);
    }

    // Sweat pores: small dents along the ridge crests, which show when the finger is dry or
    // pressed lightly.
    const int pores = mw * mh / 90;
    for (int i = 0; i < pores; ++i) {
        int px =
            kRadius + 2 + static_cast<int>(rng.next() % static_cast<uint64_t>(std::max(1, mw - 4)));
        int py =
            kRadius + 2 + static_cast<int>(rng.next() % static_cast<uint64_t>(std::max(1, mh - 4)));
        if (cur[static_cast<size_t>(py) * pw + px] < 0.6f) {
            continue;
        }
        float depth = rng.range(0.5f, 1.1f);
        for (int y = -2; y <= 2; ++y) {
            for (int x = -2; x <= 2; ++x) {
                float d2 = static_cast<float>(x * x + y * y);
                cur[static_cast<size_t>(py + y) * pw + px + x] -= depth * std::exp(-d2 / 1.6f);
            }
        }
    }

    master_.resize(static_cast<size_t>(mw) * mh);
    for (int y = 0; y < mh; ++y) {
        for (int x = 0; x < mw; ++x) {
            float v = cur[static_cast<size_t>(y + kRadius) * pw + x + kRadius];
            master_[static_cast<size_t>(y) * mw + x] =
                static_cast<int8_t>(std::lround(std::clamp(v, -1.0f, 1.0f) * 127.0f));
        }
    }
}

void Finger::impression(uint32_t n, unsigned char *out) const {
    if (width_ == 0 || height_ == 0) {
        return;
    }
    Rng rng(mix64(key_ ^ mix64(0xa24baed4963ee407ULL + n)));

    // Placement: the finger lands a little differently each time.
    float shiftX = rng.range(-1.0f, 1.0f) * (kMaxShift - 2.0f);
    float shiftY = rng.range(-1.0f, 1.0f) * (kMaxShift - 2.0f);
    float rot = rng.range(-1.0f, 1.0f) * (kMaxRotation * 0.8f);
    // Pressure: harder presses widen the contact area, thicken and darken the ridges.
    float pressure = rng.unit();
    float spread = 0.90f + (kMaxSpread - 0.90f) * pressure;
    float threshold = 0.22f - 0.44f * pressure;
    const float softness = 0.28f;
    float background = rng.range(205.0f, 238.0f);
    float valley = background - rng.range(6.0f, 22.0f);
    float ridge = rng.range(12.0f, 50.0f) + (1.0f - pressure) * 35.0f;
    float noiseAmp = rng.range(3.0f, 9.0f);

    // A few dry (broken, faint ridges) or wet (merged ridges) blotches.
    struct Blotch {
        float x, y, invR2, amount;
    };
    Blotch blotches[3];
    int blotchCount = static_cast<int>(rng.next() % 4);
    for (int i = 0; i < blotchCount; ++i) {
        float r = rng.range(0.0f, 0.75f), phi = rng.range(0.0f, 2.0f * kPi);
        float radius = rng.range(14.0f, 40.0f);
        blotches[i] = {centre_.x + semiX_ * r * std::cos(phi),
                       centre_.y + semiY_ * r * std::sin(phi), 1.0f / (radius * radius),
                       rng.range(0.35f, 0.7f) * rng.sign()};
    }
    float halfW = static_cast<float>(width_) * 0.5f, halfH = static_cast<float>(height_) * 0.5f;
    // The rim of the contact area wanders, and skin contact varies over the finger.
    ValueNoise edge(rng, -halfW - 16.0f, -halfH - 16.0f, 2.0f * halfW + 32.0f, 2.0f * halfH + 32.0f,
                    30.0f);
    ValueNoise patchy(rng, -halfW - 16.0f, -halfH - 16.0f, 2.0f * halfW + 32.0f,
                      2.0f * halfH + 32.0f, 22.0f);
    const float patchyAmp = rng.range(0.05f, 0.2f);

    const float cs = std::cos(rot), sn = std::sin(rot);
    const float ox = static_cast<float>(masterW_ - 1) * 0.5f;
    const float oy = static_cast<float>(masterH_ - 1) * 0.5f;
    const float invA = 1.0f / (semiX_ * spread), invB = 1.0f / (semiY_ * spread);
    const float maxX = static_cast<float>(masterW_ - 1), maxY = static_cast<float>(masterH_ - 1);
    uint32_t noise = static_cast<uint32_t>(rng.next()) | 1u;
    const float left = -(static_cast<float>(width_) - 1.0f) * 0.5f;
    std::vector<float> lattice, edgeRow(width_), patchyRow(width_);

    for (uint32_t row = 0; row < height_; ++row) {
        float py = static_cast<float>(row) - (static_cast<float>(height_) - 1.0f) * 0.5f;
        unsigned char *dst = out + static_cast<size_t>(row) * width_;
        edge.row(py, left, lattice, edgeRow);
        patchy.row(py, left, lattice, patchyRow);
        for (uint32_t col = 0; col < width_; ++col) {
            float px = static_cast<float>(col) - (static_cast<float>(width_) - 1.0f) * 0.5f;
            // Image point to finger frame: undo the shift, then the rotation.
            float dx = px - shiftX, dy = py - shiftY;
            float qx = cs * dx + sn * dy;
            float qy = -sn * dx + cs * dy;

            noise ^= noise << 13;
            noise ^= noise >> 17;
            noise ^= noise << 5;
            float grain = (static_cast<float>(noise & 255u) +
                           static_cast<float>((noise >> 8) & 255u) - 255.0f) *
                          (noiseAmp / 255.0f);

            float ux = (qx - centre_.x) * invA, uy = (qy - centre_.y) * invB;
            float rho2 = ux * ux + uy * uy;
            float v = background;
            if (rho2 < 1.3f) {
                float contact = 1.0f;
                if (rho2 > 0.7f) {
                    float rho = std::sqrt(rho2) + 0.05f * edgeRow[col];
                    contact = std::clamp((1.0f - rho) * 8.0f, 0.0f, 1.0f);
                }
                float mx = qx + ox, my = qy + oy;
                if (contact > 0.0f && mx >= 0.0f && my >= 0.0f && mx < maxX && my < maxY) {
                    int ix = static_cast<int>(mx), iy = static_cast<int>(my);
                    float tx = mx - static_cast<float>(ix), ty = my - static_cast<float>(iy);
                    const int8_t *m = &master_[static_cast<size_t>(iy) * masterW_ + ix];
                    float a = m[0] + (m[1] - m[0]) * tx;
                    float b = m[masterW_] + (m[masterW_ + 1] - m[masterW_]) * tx;
                    float r = (a + (b - a) * ty) * (1.0f / 127.0f);
                    float t = threshold + patchyAmp * patchyRow[col];
                    for (int i = 0; i < blotchCount; ++i) {
                        float bx = qx - blotches[i].x, by = qy - blotches[i].y;
                        float w = 1.0f - (bx * bx + by * by) * blotches[i].invR2;
                        if (w > 0.0f) {
                            t += blotches[i].amount * w * w;
                        }
                    }
                    // Ridges fade and break up towards the rim of the contact area.
                    t += (1.0f - contact) * 0.6f;
                    float dark = smoothstep01((r - t + softness) * (0.5f / softness));
                    float base = background + (valley - background) * contact;
                    v = base - (base - ridge) * dark;
                }
            }
            dst[col] = static_cast<unsigned char>(std::clamp(v + grain + 0.5f, 0.0f, 255.0f));
        }
    }
}

std::size_t Finger::bytes() const {
    return sizeof *this + master_.size();
}

}  // namespace bxfp
