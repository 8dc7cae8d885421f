// Synthetic fingerprints for the simulated reader: a master ridge pattern per finger, rendered
// into any number of distinct impressions as an area sensor at 500 dpi would take them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace bxfp {

enum class Pattern { Loop, Whorl, Arch };

// A point in the finger's frame, in pixels from the image centre (x right, y down).
struct Point {
    float x;
    float y;
};

class Finger {
  public:
    // The master ridge pattern is computed once here (the slow part). Any size from 1x1 up is
    // accepted; the finger covers a fixed physical area at 500 dpi whatever the sensor's size.
    Finger(uint64_t seed, uint32_t fingerIndex, uint32_t width, uint32_t height);

    Pattern pattern() const { return pattern_; }
    uint32_t width() const { return width_; }
    uint32_t height() const { return height_; }

    // Mean ridge period of this finger, in pixels.
    float ridgePeriod() const { return period_; }
    // Singular points of the master, before an impression's shift and rotation.
    const std::vector<Point> &cores() const { return cores_; }
    const std::vector<Point> &deltas() const { return deltas_; }

    // Renders impression n into out[width*height] (8-bit grey, row-major, dark ridges on a light
    // background). Deterministic for (seed, fingerIndex, n); impressions differ in placement,
    // rotation, pressure, contact area, blotches and noise. Safe to call from several threads.
    void impression(uint32_t n, unsigned char *out) const;

    // Memory the finger holds, about (its master ridge field).
    std::size_t bytes() const { return sizeof *this + master_.size(); }

  private:
    uint64_t key_;
    uint32_t width_;
    uint32_t height_;
    Pattern pattern_;
    float period_;
    std::vector<Point> cores_;
    std::vector<Point> deltas_;
    // Contact ellipse at nominal pressure, in the finger's frame.
    Point centre_;
    float semiX_;
    float semiY_;
    // Master ridge field, ridge strength -127 (valley) .. 127 (ridge crest), masterW_ x masterH_
    // pixels centred on the image centre.
    int masterW_;
    int masterH_;
    std::vector<int8_t> master_;
};

}  // namespace bxfp
