// Draws a finger's master: its class and singular points, pad, period and flow, then grows its
// ridges.
#include "simulator/fingerprint/master.h"

#include <algorithm>
#include <cmath>

#include "simulator/fingerprint/flow.h"
#include "simulator/fingerprint/random.h"

namespace bxfp {
namespace {

// Grid of the ridge pattern: fine enough for the shortest period (about 4 cells a ridge), coarse
// enough that growing a finger costs tens of milliseconds; impressions interpolate it.
constexpr float kCell = 0.1f;

Pattern drawPattern(Rng &rng) {
    // Roughly the shares in the population: loops the most, arches the fewest.
    float p = rng.unit();
    if (p < 0.33f) {
        return Pattern::LeftLoop;
    }
    if (p < 0.65f) {
        return Pattern::RightLoop;
    }
    if (p < 0.90f) {
        return Pattern::Whorl;
    }
    return p < 0.95f ? Pattern::Arch : Pattern::TentedArch;
}

}  // namespace

Master::Master(uint64_t key) {
    Rng rng(key);
    pattern = drawPattern(rng);
    periodMm = rng.range(0.47f, 0.55f);

    // A fingertip pad of about 16 x 22 mm; the frame's origin is near the core.
    padSemiX = rng.range(7.4f, 8.4f);
    padSemiY = rng.range(10.4f, 11.6f);
    padCentre = {rng.range(-0.5f, 0.5f), rng.range(1.2f, 2.4f)};

    FlowField flow;
    Point core{rng.range(-1.2f, 1.2f), rng.range(-1.4f, 0.8f)};
    switch (pattern) {
        case Pattern::LeftLoop:
        case Pattern::RightLoop: {
            float side = pattern == Pattern::LeftLoop ? -1.0f : 1.0f;
            flow.cores.push_back(core);
            flow.deltas.push_back(
                {core.x + side * rng.range(2.4f, 5.8f), core.y + rng.range(3.6f, 7.2f)});
            break;
        }
        case Pattern::Whorl: {
            float h = rng.range(-0.5f, 0.5f);
            float v = rng.range(0.35f, 0.9f);
            flow.cores.push_back({core.x - h, core.y - v});
            flow.cores.push_back({core.x + h, core.y + v});
            flow.deltas.push_back({core.x - rng.range(4.0f, 5.6f), core.y + rng.range(4.0f, 6.0f)});
            flow.deltas.push_back({core.x + rng.range(4.0f, 5.6f), core.y + rng.range(4.0f, 6.0f)});
            break;
        }
        case Pattern::TentedArch:
            flow.cores.push_back(core);
            flow.deltas.push_back(
                {core.x + rng.range(-0.3f, 0.3f), core.y + rng.range(1.8f, 2.8f)});
            break;
        case Pattern::Arch:
            break;
    }
    cores = flow.cores;
    deltas = flow.deltas;
    const bool arch = pattern == Pattern::Arch;
    flow.bendX = core.x + rng.range(-0.5f, 0.5f);
    flow.bendWidth = arch ? rng.range(2.3f, 3.3f) : rng.range(2.8f, 4.0f);
    flow.bendHeight = arch ? rng.range(3.8f, 5.6f) : rng.range(0.5f, 1.3f);
    flow.bendTop = core.y - 2.0f;
    flow.bendBottom = core.y + 7.0f;

    // The grid covers the pad and a margin that impressions' distortion can pull in.
    grid_.cell = kCell;
    const float left = padCentre.x - padSemiX - 0.6f, top = padCentre.y - padSemiY - 0.6f;
    grid_.x0 = left;
    grid_.y0 = top;
    grid_.width = static_cast<int>(std::ceil(2.0f * (padSemiX + 0.6f) / kCell)) + 1;
    grid_.height = static_cast<int>(std::ceil(2.0f * (padSemiY + 0.6f) / kCell)) + 1;
    invCell_ = 1.0f / kCell;
    maxX_ = static_cast<float>(grid_.width - 1);
    maxY_ = static_cast<float>(grid_.height - 1);

    ValueNoise wander(rng, left, top, 2.0f * padSemiX + 2.0f, 2.0f * padSemiY + 2.0f, 4.0f);
    // Slow wander of the flow: it is what tells apart fingers of one class to a matcher; without
    // it bozorth3 found impostor scores of 40-60 between loops of similar period.
    ValueNoise bend(rng, left, top, 2.0f * padSemiX + 2.0f, 2.0f * padSemiY + 2.0f, 2.5f);
    flow.wander = &bend;
    flow.wanderAmp = rng.range(0.45f, 0.7f);
    PeriodField period{periodMm, -0.004f, &wander, 0.02f};
    std::vector<float> ridge = growRidges(grid_, flow, period, rng);
    field_.resize(ridge.size());
    std::transform(ridge.begin(), ridge.end(), field_.begin(), [](float v) {
        return static_cast<int8_t>(std::lround(std::clamp(v, -1.0f, 1.0f) * 127.0f));
    });
}

}  // namespace bxfp
