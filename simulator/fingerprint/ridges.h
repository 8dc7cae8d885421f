// Ridge growth: a ridge pattern grown from a random field by iterated contextual (Gabor)
// filtering along the orientation and frequency fields; minutiae stay where the grown ridges
// disagree.
#pragma once

#include <cstdint>
#include <vector>

#include "simulator/fingerprint/flow.h"
#include "simulator/fingerprint/random.h"

namespace bxfp {

struct RidgeGrid {
    float x0;  // millimetres, centre of cell 0
    float y0;
    float cell;  // millimetres per cell
    int width;
    int height;
};

// Ridge strength per cell in [-1, 1] (ridge crest 1), row-major over the grid.
std::vector<float> growRidges(const RidgeGrid &grid, const FlowField &flow,
                              const PeriodField &period, Rng &rng);

}  // namespace bxfp
