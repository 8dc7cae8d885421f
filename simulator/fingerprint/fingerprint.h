// Synthetic fingerprints for the simulated reader: a master ridge pattern per finger, rendered
// into any number of distinct impressions as an area sensor would take them.
#pragma once

#include <cstddef>
#include <cstdint>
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

// This renderer's own: the pattern class of a master, and points in its frame.
enum class Pattern { Loop, Whorl, Arch };

// A point in the finger's frame, in pixels from the image centre (x right, y down).
struct Point {
    float x;
    float y;
};

class Finger {
  public:
    // The slow part (master pattern), done once; the simulator caches Fingers by
    // (seed, fingerIndex, format, quality). Any format from 1x1 up must be accepted; dpi 0 or
    // absurd values are clamped, never a crash. May throw std::bad_alloc (the caller has a
    // barrier). This renderer draws at 500 dpi whatever the format says, and ignores the quality.
    Finger(uint64_t seed, uint32_t fingerIndex, const Format &format, Quality quality);
    // Renders impression n into out[width*height], 8-bit grey, row-major, dark ridges on a light
    // background; deterministic for (seed, fingerIndex, format, quality, n). Safe from several
    // threads at once (const).
    void impression(uint32_t n, unsigned char *out) const;
    // Memory the finger holds, about (the simulator's cache budget counts it).
    std::size_t bytes() const;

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
