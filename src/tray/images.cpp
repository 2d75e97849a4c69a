#include "tray/images.h"

#include <array>
#include <cstdint>

namespace tray {
namespace {

// The images are drawn by the compiler: every function below runs at compile
// time, so the program carries the finished pixels and draws nothing at run
// time.

constexpr int SIZE = 32;
using Pixels = std::array<std::uint8_t, SIZE * SIZE * 4>;

struct Rgb {
  double r, g, b;
};

struct Palette {
  Rgb square;
  // A soft light in the top left corner of the square, mixed in by `glow_strength`.
  Rgb glow;
  double glow_strength;
  // The chevrons shade from the top colour to the bottom one.
  Rgb mark_top;
  Rgb mark_bottom;
};

constexpr double clamp01(double value) { return value < 0 ? 0 : value > 1 ? 1 : value; }
constexpr double absolute(double value) { return value < 0 ? -value : value; }
constexpr double larger(double a, double b) { return a > b ? a : b; }
constexpr double smaller(double a, double b) { return a < b ? a : b; }

constexpr double square_root(double value) {
  if (value <= 0) return 0;
  double guess = value > 1 ? value : 1;
  for (int i = 0; i < 40; ++i) guess = (guess + value / guess) / 2;
  return guess;
}

constexpr double length(double x, double y) { return square_root(x * x + y * y); }

constexpr double mix(double from, double to, double amount) { return from + (to - from) * amount; }

constexpr Rgb mix(Rgb from, Rgb to, double amount) {
  return {mix(from.r, to.r, amount), mix(from.g, to.g, amount), mix(from.b, to.b, amount)};
}

constexpr std::uint8_t channel(double value) {
  return static_cast<std::uint8_t>(clamp01(value / 255) * 255 + 0.5);
}

// Distance from (x, y) to the segment (ax, ay)-(bx, by).
constexpr double segment_distance(double x, double y, double ax, double ay, double bx, double by) {
  const double dx = bx - ax, dy = by - ay;
  const double t = clamp01(((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy));
  return length(x - (ax + t * dx), y - (ay + t * dy));
}

// A downward chevron with its arms' tops at `top`, `half_width` to each side
// of the centre, and its point `depth` below them.
constexpr double chevron_distance(double x, double y, double top, double half_width, double depth) {
  constexpr double CENTRE = SIZE / 2.0;
  return smaller(segment_distance(x, y, CENTRE - half_width, top, CENTRE, top + depth),
                 segment_distance(x, y, CENTRE, top + depth, CENTRE + half_width, top));
}

constexpr Pixels draw(Palette palette) {
  Pixels pixels{};
  for (int row = 0; row < SIZE; ++row) {
    for (int column = 0; column < SIZE; ++column) {
      const double x = column + 0.5, y = row + 0.5;
      // A rounded square (corner radius 8) whose edge fades out over two
      // pixels, so the corners melt into the background.
      const double qx = larger(absolute(x - 16.0) - 8.0, 0.0);
      const double qy = larger(absolute(y - 16.0) - 8.0, 0.0);
      const double outside = length(qx, qy) - 8.0;
      const double coverage = clamp01(0.5 - outside / 2.0);
      // A large chevron and a smaller one nested in its upper opening.
      const double stroke = smaller(chevron_distance(x, y, 10.0, 9.0, 9.0) - 1.6,
                                    chevron_distance(x, y, 8.0, 4.5, 4.5) - 1.4);
      const double ink = clamp01(0.5 - stroke);
      const double glow = palette.glow_strength * clamp01(1.0 - length(x - 4.0, y - 4.0) / 20.0);
      const Rgb ground = mix(palette.square, palette.glow, glow);
      const Rgb mark = mix(palette.mark_top, palette.mark_bottom, clamp01((y - 8.0) / 12.0));
      const Rgb colour = mix(ground, mark, ink);
      const int at = (row * SIZE + column) * 4;
      pixels[at] = channel(colour.r);
      pixels[at + 1] = channel(colour.g);
      pixels[at + 2] = channel(colour.b);
      pixels[at + 3] = channel(255.0 * coverage);
    }
  }
  return pixels;
}

constexpr Pixels GREY_PIXELS =
    draw({{16, 16, 16}, {16, 16, 16}, 0.0, {177, 177, 177}, {160, 160, 160}});
constexpr Pixels GREEN_PIXELS =
    draw({{9, 16, 23}, {24, 84, 60}, 0.45, {89, 231, 162}, {89, 231, 162}});
constexpr Pixels RED_PIXELS =
    draw({{44, 14, 34}, {44, 14, 34}, 0.0, {231, 69, 142}, {231, 69, 142}});

platform::RgbaImage image_of(const Pixels& pixels) {
  return {SIZE, SIZE, std::vector<std::uint8_t>(pixels.begin(), pixels.end())};
}

}  // namespace

const platform::RgbaImage& tray_image(TrayColour colour) {
  static const platform::RgbaImage GREY = image_of(GREY_PIXELS);
  static const platform::RgbaImage GREEN = image_of(GREEN_PIXELS);
  static const platform::RgbaImage RED = image_of(RED_PIXELS);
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
