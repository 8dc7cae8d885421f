// Renders an impression: the sensor's pixels traced back through placement and elastic
// distortion (after Cappelli's model) into the master, then contact, skin condition and grey.
#include "simulator/fingerprint/impression.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "simulator/fingerprint/random.h"

namespace bxfp {
namespace {

constexpr float kMmPerInch = 25.4f;

// What a quality means for a touch: ranges drawn from, and how often the skin is dry or wet.
struct SkinProfile {
    float pressure[2];
    float contrast[2];
    float noise[2];  // grey levels
    float dryChance;
    float wetChance;
    float severity[2];  // of dryness or wetness
    float partialChance;
    float nearestCut;  // millimetres from the pad centre where a rolled-off finger may end
};

// Indexed by Quality: good, mixed, poor.
constexpr SkinProfile kSkin[] = {
    {{0.45f, 0.85f}, {0.85f, 1.0f}, {2.0f, 4.0f}, 0.15f, 0.1f, {0.0f, 0.3f}, 0.1f, 3.0f},
    {{0.3f, 0.9f}, {0.7f, 1.0f}, {3.0f, 6.0f}, 0.35f, 0.25f, {0.2f, 0.6f}, 0.15f, 3.0f},
    {{0.1f, 1.0f}, {0.35f, 0.7f}, {6.0f, 12.0f}, 0.5f, 0.45f, {0.6f, 1.0f}, 0.7f, 0.5f},
};

}  // namespace

Touch drawTouch(uint64_t key, const Format &format, Quality quality) {
    Rng rng(key);
    Touch t{};
    const float wMm =
        static_cast<float>(format.width) * kMmPerInch / static_cast<float>(format.dpiX);
    const float hMm =
        static_cast<float>(format.height) * kMmPerInch / static_cast<float>(format.dpiY);
    // People aim at the middle: most touches land near it, a few up to a third of the window
    // away (and never so far that a large window loses the finger).
    const float limX = std::min(wMm / 3.0f, 5.0f), limY = std::min(hMm / 3.0f, 7.0f);
    t.shiftX = std::clamp(rng.normal(limX * 0.2f, 5.0f), -limX, limX);
    t.shiftY = std::clamp(rng.normal(limY * 0.2f, 5.0f), -limY, limY);
    t.rotation = rng.normal(5.0f * kPi / 180.0f, 3.0f);
    t.twist = rng.normal(1.6f * kPi / 180.0f, 2.0f);
    t.pullX = rng.normal(0.24f, 2.0f);
    t.pullY = rng.normal(0.24f, 2.0f);
    t.rigidRadius = rng.range(1.5f, 3.0f);
    t.softRadius = t.rigidRadius + rng.range(5.0f, 8.0f);

    const SkinProfile &skin = kSkin[static_cast<int>(quality)];
    t.pressure = rng.range(skin.pressure[0], skin.pressure[1]);
    t.contrast = rng.range(skin.contrast[0], skin.contrast[1]);
    t.noise = rng.range(skin.noise[0], skin.noise[1]);
    float roll = rng.unit();
    if (roll < skin.dryChance) {
        t.dryness = rng.range(skin.severity[0], skin.severity[1]);
    } else if (roll < skin.dryChance + skin.wetChance) {
        t.wetness = rng.range(skin.severity[0], skin.severity[1]);
    }
    t.partial = rng.chance(skin.partialChance);
    t.cutAngle = rng.range(0.0f, 2.0f * kPi);
    t.cutOffset = rng.range(skin.nearestCut, 6.5f);
    return t;
}

void renderImpression(const Master &m, const Format &format, const Touch &t, uint64_t key,
                      unsigned char *out) {
    const uint32_t width = format.width, height = format.height;
    const float ppmmX = static_cast<float>(format.dpiX) / kMmPerInch;
    const float ppmmY = static_cast<float>(format.dpiY) / kMmPerInch;
    const float halfW = static_cast<float>(width) * 0.5f / ppmmX;
    const float halfH = static_cast<float>(height) * 0.5f / ppmmY;
    Rng rng(mix64(key ^ 0x6a09e667f3bcc909ULL));

    // Fields over the finger (skin) and over the sensor (platen); in millimetres.
    const float fx0 = m.padCentre.x - m.padSemiX - 2.0f, fy0 = m.padCentre.y - m.padSemiY - 2.0f;
    const float fw = 2.0f * m.padSemiX + 4.0f, fh = 2.0f * m.padSemiY + 4.0f;
    ValueNoise rim(rng, fx0, fy0, fw, fh, 2.5f);
    ValueNoise press(rng, fx0, fy0, fw, fh, 3.5f);
    ValueNoise patches(rng, fx0, fy0, fw, fh, 2.0f);
    ValueNoise breaks(rng, fx0, fy0, fw, fh, 0.3f);
    ValueNoise platen(rng, -halfW - 1.0f, -halfH - 1.0f, 2.0f * halfW + 2.0f, 2.0f * halfH + 2.0f,
                      4.0f);
    ValueNoise smudge(rng, -halfW - 1.0f, -halfH - 1.0f, 2.0f * halfW + 2.0f, 2.0f * halfH + 2.0f,
                      1.2f);

    const float background = rng.range(195.0f, 220.0f);
    // Light across the window is uneven: a ramp of about 80 grey levels from side to side.
    const float rampAngle = rng.range(0.0f, 2.0f * kPi);
    const float rampX = 40.0f * std::cos(rampAngle) / std::max(halfW, halfH);
    const float rampY = 40.0f * std::sin(rampAngle) / std::max(halfW, halfH);
    const float ridgeGrey = rng.range(5.0f, 35.0f) + (1.0f - t.pressure) * 35.0f;
    const float spread = 0.8f + 0.28f * t.pressure;
    const float invA = 1.0f / (m.padSemiX * spread), invB = 1.0f / (m.padSemiY * spread);
    const float cutX = std::cos(t.cutAngle), cutY = std::sin(t.cutAngle);
    const float cr = std::cos(t.rotation), sr = std::sin(t.rotation);
    const float twC = std::cos(t.twist) - 1.0f, twS = std::sin(t.twist);
    const float invSoft = 1.0f / (t.softRadius - t.rigidRadius);
    uint32_t grain = static_cast<uint32_t>(rng.next()) | 1u;
    const float grainScale = t.noise * (1.7f / 255.0f);

    for (uint32_t row = 0; row < height; ++row) {
        const float sy = (static_cast<float>(row) + 0.5f) / ppmmY - halfH;
        unsigned char *dst = out + static_cast<size_t>(row) * width;
        for (uint32_t col = 0; col < width; ++col) {
            const float sx = (static_cast<float>(col) + 0.5f) / ppmmX - halfW;
            // Sensor to finger: undo the placement.
            const float dx = sx - t.shiftX, dy = sy - t.shiftY;
            const Point f{cr * dx + sr * dy, -sr * dx + cr * dy};

            // The platen's light falls off towards the window's rim; residue smudges it.
            const float rim2 =
                (sx * sx) / (halfW * halfW + 1.0f) + (sy * sy) / (halfH * halfH + 1.0f);
            float bg = background + rampX * sx + rampY * sy + 40.0f * platen.at(sx, sy) +
                       10.0f * smudge.at(sx, sy) - 18.0f * std::min(rim2, 1.5f);
            float dark = 0.0f;
            const float ux = (f.x - m.padCentre.x) * invA, uy = (f.y - m.padCentre.y) * invB;
            const float rho2 = ux * ux + uy * uy;
            if (rho2 < 1.6f) {
                float rho = std::sqrt(rho2) + 0.06f * rim.at(f.x, f.y);
                float contact = smoothstep01((1.0f - rho) * 12.0f);
                if (t.partial) {
                    float side = (f.x - m.padCentre.x) * cutX + (f.y - m.padCentre.y) * cutY;
                    contact *= smoothstep01((t.cutOffset - side) * 1.2f);
                }
                if (contact > 0.0f) {
                    // Elastic distortion: the skin round the contact centre stays put, further
                    // out it follows the finger's twist and pull.
                    const float ex = f.x - m.padCentre.x, ey = f.y - m.padCentre.y;
                    const float r = std::sqrt(ex * ex + ey * ey);
                    const float mu = smoothstep01((r - t.rigidRadius) * invSoft);
                    const Point g{f.x + mu * (twC * ex - twS * ey + t.pullX),
                                  f.y + mu * (twS * ex + twC * ey + t.pullY)};
                    float ridge = m.ridge(g.x, g.y);
                    // Harder pressing flattens more skin onto the glass: thicker ridges.
                    const float p = t.pressure + 0.25f * press.at(f.x, f.y) - 0.3f * rho2;
                    const float patch = 0.5f + 0.5f * patches.at(f.x, f.y);
                    const float dry = t.dryness * patch, wet = t.wetness * patch;
                    const float threshold = 0.15f - 0.6f * (p - 0.5f) + 0.45f * dry - 0.55f * wet;
                    float ink = smoothstep01((ridge - threshold) * 1.0f + 0.5f);
                    if (dry > 0.0f) {
                        // Dry skin touches in spots: ridges break.
                        ink *= 1.0f - smoothstep01((breaks.at(g.x, g.y) + 0.6f - dry) * 3.0f) * dry;
                    }
                    if (wet > 0.0f) {
                        // Moisture fills the valleys between ridges.
                        ink = std::max(ink, wet * 0.7f * smoothstep01(ridge + 1.0f));
                    }
                    // Contact, and so contrast, varies over the finger; valleys between
                    // ridges are never quite as light as the bare platen.
                    const float local = t.contrast * (0.8f + 0.2f * press.at(g.y, g.x));
                    const float valley = 0.12f + 0.1f * patches.at(g.y, g.x);
                    dark =
                        contact * std::clamp(local * (valley + (1.0f - valley) * ink), 0.0f, 1.0f);
                }
            }
            grain ^= grain << 13;
            grain ^= grain >> 17;
            grain ^= grain << 5;
            const float n = (static_cast<float>(grain & 255u) +
                             static_cast<float>((grain >> 8) & 255u) - 255.0f) *
                            grainScale;
            const float v = bg - dark * (bg - ridgeGrey) + n;
            dst[col] = static_cast<unsigned char>(std::clamp(v, 0.0f, 255.0f) + 0.5f);
        }
    }
}

}  // namespace bxfp
