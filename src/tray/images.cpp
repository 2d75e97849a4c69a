#include "tray/images.h"

#include <algorithm>
#include <cmath>

namespace tray {
namespace {

struct Rgb {
  double r, g, b;
};

double clamp01(double value) { return std::clamp(value, 0.0, 1.0); }

// Distance from (x, y) to the segment (ax, ay)-(bx, by).
double segment_distance(double x, double y, double ax, double ay, double bx, double by) {
  const double dx = bx - ax, dy = by - ay;
  const double t = clamp01(((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy));
  return std::hypot(x - (ax + t * dx), y - (ay + t * dy));
}

double chevron_distance(double x, double y, double top, double half_width, double depth) {
  const double cx = 16.0;
  return std::min(segment_distance(x, y, cx - half_width, top, cx, top + depth),
                  segment_distance(x, y, cx, top + depth, cx + half_width, top));
}

platform::RgbaImage draw(Rgb square, Rgb mark) {
  constexpr int SIZE = 32;
  platform::RgbaImage image{SIZE, SIZE, std::vector<std::uint8_t>(SIZE * SIZE * 4)};
  for (int row = 0; row < SIZE; ++row) {
    for (int column = 0; column < SIZE; ++column) {
      const double x = column + 0.5, y = row + 0.5;
      // Rounded square of radius 7 with a soft one-pixel edge.
      const double qx = std::max(std::abs(x - 16.0) - 9.0, 0.0);
      const double qy = std::max(std::abs(y - 16.0) - 9.0, 0.0);
      const double outside = std::hypot(qx, qy) - 7.0;
      const double coverage = clamp01(0.5 - outside);
      // A large chevron and a smaller one nested in its upper opening.
      const double stroke = std::min(chevron_distance(x, y, 9.0, 9.0, 9.0) - 1.6,
                                     chevron_distance(x, y, 8.0, 4.5, 4.5) - 1.4);
      const double ink = clamp01(0.5 - stroke);
      std::uint8_t* pixel = &image.rgba[(row * SIZE + column) * 4];
      pixel[0] = static_cast<std::uint8_t>(std::lround(square.r + (mark.r - square.r) * ink));
      pixel[1] = static_cast<std::uint8_t>(std::lround(square.g + (mark.g - square.g) * ink));
      pixel[2] = static_cast<std::uint8_t>(std::lround(square.b + (mark.b - square.b) * ink));
      pixel[3] = static_cast<std::uint8_t>(std::lround(255.0 * coverage));
    }
  }
  return image;
}

}  // namespace

const platform::RgbaImage& tray_image(TrayColour colour) {
  static const platform::RgbaImage GREY = draw({16, 16, 16}, {170, 170, 170});
  static const platform::RgbaImage GREEN = draw({9, 16, 23}, {89, 231, 162});
  static const platform::RgbaImage RED = draw({40, 14, 30}, {231, 69, 142});
  switch (colour) {
    case TrayColour::Green:
      return GREEN;
    case TrayColour::Red:
      return RED;
    case TrayColour::Grey:
      break;
  }
  return GREY;
}

const platform::RgbaImage& window_icon() { return tray_image(TrayColour::Green); }

}  // namespace tray
