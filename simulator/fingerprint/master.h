// A finger's master: what stays the same in every impression (class, singular points, pad
// outline, ridge period and the ridge pattern itself), all in millimetres.
#pragma once

#include <cstdint>
#include <vector>

#include "simulator/fingerprint/fingerprint.h"
#include "simulator/fingerprint/ridges.h"

namespace bxfp {

class Master {
  public:
    explicit Master(uint64_t key);

    Pattern pattern;
    float periodMm;
    std::vector<Point> cores;
    std::vector<Point> deltas;
    // The pad's outline at full contact: an ellipse.
    Point padCentre;
    float padSemiX;
    float padSemiY;

    // Ridge strength at a point of the finger's frame, -1 (valley) .. 1 (crest); 0 off the grid.
    float ridge(float x, float y) const {
        float fx = (x - grid_.x0) * invCell_, fy = (y - grid_.y0) * invCell_;
        if (!(fx >= 0.0f && fy >= 0.0f && fx < maxX_ && fy < maxY_)) {
            return 0.0f;
        }
        int ix = static_cast<int>(fx), iy = static_cast<int>(fy);
        float tx = fx - static_cast<float>(ix), ty = fy - static_cast<float>(iy);
        const int8_t *r0 = &field_[static_cast<size_t>(iy) * static_cast<size_t>(grid_.width) +
                                   static_cast<size_t>(ix)];
        const int8_t *r1 = r0 + grid_.width;
        float a = static_cast<float>(r0[0]) + static_cast<float>(r0[1] - r0[0]) * tx;
        float b = static_cast<float>(r1[0]) + static_cast<float>(r1[1] - r1[0]) * tx;
        return (a + (b - a) * ty) * (1.0f / 127.0f);
    }

    std::size_t bytes() const { return sizeof *this + field_.size(); }

  private:
    RidgeGrid grid_;
    float invCell_;
    float maxX_;
    float maxY_;
    std::vector<int8_t> field_;
};

}  // namespace bxfp
