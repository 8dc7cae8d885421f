// Synthetic fingers: one master pattern per finger, rendered as impressions for a given sensor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace bxfp {

enum class Quality { Good, Mixed, Poor };

// The sensor an impression is rendered for: image size in pixels and resolution in dots per inch.
struct Format {
    uint32_t width;
    uint32_t height;
    uint32_t dpiX;
    uint32_t dpiY;
};

// Henry's classes, as the master's singular points make them.
enum class Pattern { LeftLoop, RightLoop, Whorl, Arch, TentedArch };

struct Point {
    float x;
    float y;
};

class Master;

class Finger {
  public:
    // The slow part (master pattern), done once; the simulator caches Fingers by
    // (seed, fingerIndex, format, quality). Any format from 1x1 up is accepted; dpi 0 or absurd
    // values are clamped, never a crash. May throw std::bad_alloc (the caller has a barrier).
    Finger(uint64_t seed, uint32_t fingerIndex, const Format &format, Quality quality);
    ~Finger();
    Finger(const Finger &) = delete;
    Finger &operator=(const Finger &) = delete;

    // Renders impression n into out[width*height], 8-bit grey, row-major, dark ridges on a light
    // background; deterministic for (seed, fingerIndex, format, quality, n). Safe from several
    // threads at once (const).
    void impression(uint32_t n, unsigned char *out) const;
    // Memory the finger holds, about (the simulator's cache budget counts it).
    std::size_t bytes() const;

    // The format as rendered (dpi clamped), and what the master holds, for tests and tools.
    const Format &format() const { return format_; }
    Quality quality() const { return quality_; }
    Pattern pattern() const;
    // Mean ridge period of the master, in millimetres.
    float ridgePeriodMm() const;
    // Singular points in the finger's frame, millimetres.
    const std::vector<Point> &cores() const;
    const std::vector<Point> &deltas() const;

  private:
    uint64_t key_;
    Format format_;
    Quality quality_;
    std::unique_ptr<const Master> master_;
};

}  // namespace bxfp
