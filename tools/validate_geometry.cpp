#include "validate_geometry.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace {

using Wide = __int128;

// An end of the range of t over which a segment p + t*d lies within a
// slab: t = num/den with den > 0, excluded when `open`.
struct Bound {
  int64_t num;
  int64_t den;
  bool open;
};

// a/b < c/d for positive b and d.
bool less_fraction(int64_t a, int64_t b, int64_t c, int64_t d) { return Wide{a} * d < Wide{c} * b; }

// Narrows [low, high] to the t for which lo < p + t*d < hi (open) or
// lo <= p + t*d <= hi (closed). False when no t is left for d = 0.
bool clip(int64_t p, int64_t d, int64_t lo, int64_t hi, bool open, Bound* low, Bound* high) {
  if (d == 0) return open ? lo < p && p < hi : lo <= p && p <= hi;
  int64_t a = lo - p;
  int64_t b = hi - p;
  int64_t den = d;
  if (den < 0) {
    a = -a;
    b = -b;
    den = -den;
    std::swap(a, b);
  }
  // t from a/den to b/den.
  if (less_fraction(low->num, low->den, a, den) || (open && !less_fraction(a, den, low->num, low->den))) {
    *low = Bound{a, den, open};
  }
  if (less_fraction(b, den, high->num, high->den) || (open && !less_fraction(high->num, high->den, b, den))) {
    *high = Bound{b, den, open};
  }
  return true;
}

bool nonempty(const Bound& low, const Bound& high) {
  if (low.open || high.open) return less_fraction(low.num, low.den, high.num, high.den);
  return !less_fraction(high.num, high.den, low.num, low.den);
}

constexpr long double kPi = 3.141592653589793238462643383279502884L;

// The unit direction of `units` binary angle units (65536 to the turn).
void direction(long double units, long double* x, long double* y) {
  const long double radians = units * kPi / 32768.0L;
  *x = std::cos(radians);
  *y = std::sin(radians);
}

double point_box_distance(double px, double py, double xlo, double ylo, double xhi, double yhi) {
  const double ex = std::max({0.0, xlo - px, px - xhi});
  const double ey = std::max({0.0, ylo - py, py - yhi});
  return std::hypot(ex, ey);
}

double point_segment_distance(double px, double py, double x1, double y1, double dx, double dy) {
  const double length2 = dx * dx + dy * dy;
  double t = length2 > 0 ? ((px - x1) * dx + (py - y1) * dy) / length2 : 0;
  t = std::clamp(t, 0.0, 1.0);
  return std::hypot(px - (x1 + t * dx), py - (y1 + t * dy));
}

}  // namespace

int64_t geo_side(GeoPoint a, GeoPoint b, GeoPoint p) { return geo_side_dir(a, b.x - a.x, b.y - a.y, p); }

int64_t geo_side_dir(GeoPoint origin, int64_t dx, int64_t dy, GeoPoint p) {
  return dx * (p.y - origin.y) - dy * (p.x - origin.x);
}

bool geo_unit_or_more(int64_t cross, int64_t dx, int64_t dy) {
  const Wide length2 = Wide{dx} * dx + Wide{dy} * dy;
  return length2 > 0 && Wide{cross} * cross >= length2;
}

double geo_distance(int64_t cross, int64_t dx, int64_t dy) {
  const double length = std::hypot(static_cast<double>(dx), static_cast<double>(dy));
  return length > 0 ? std::fabs(static_cast<double>(cross)) / length : 0.0;
}

uint64_t geo_isqrt(uint64_t v) {
  uint64_t r = static_cast<uint64_t>(std::sqrt(static_cast<long double>(v)));
  while (r > 0 && Wide{r} * r > Wide{v}) --r;
  while (Wide{r + 1} * (r + 1) <= Wide{v}) ++r;
  return r;
}

int64_t geo_round_half_away(int64_t num, int64_t den) {
  const bool negative = (num < 0) != (den < 0);
  const Wide n = num < 0 ? -Wide{num} : Wide{num};
  const Wide d = den < 0 ? -Wide{den} : Wide{den};
  const Wide magnitude = (2 * n + d) / (2 * d);
  return static_cast<int64_t>(negative ? -magnitude : magnitude);
}

bool geo_intersect(GeoPoint p1, GeoPoint p2, GeoPoint s1, GeoPoint s2, int64_t* x_num, int64_t* y_num, int64_t* den) {
  // p1 + t (p2 - p1) lies on the line through s1 and s2 where
  // (s2 - s1) x (p1 + t (p2 - p1) - s1) = 0.
  const int64_t sx = s2.x - s1.x;
  const int64_t sy = s2.y - s1.y;
  const int64_t px = p2.x - p1.x;
  const int64_t py = p2.y - p1.y;
  const int64_t d = sx * py - sy * px;
  if (d == 0) return false;
  const int64_t t = sy * (p1.x - s1.x) - sx * (p1.y - s1.y);  // t = t_num / d
  *x_num = p1.x * d + px * t;
  *y_num = p1.y * d + py * t;
  *den = d;
  return true;
}

bool geo_crosses_open_square(int64_t x1, int64_t y1, int64_t dx, int64_t dy, int64_t x0, int64_t y0, int64_t size) {
  Bound low{0, 1, false};
  Bound high{1, 1, false};
  if (!clip(x1, dx, x0, x0 + size, true, &low, &high)) return false;
  if (!clip(y1, dy, y0, y0 + size, true, &low, &high)) return false;
  return nonempty(low, high);
}

bool geo_meets_closed_box(int64_t x1, int64_t y1, int64_t dx, int64_t dy, int64_t xlo, int64_t ylo, int64_t xhi,
                          int64_t yhi) {
  Bound low{0, 1, false};
  Bound high{1, 1, false};
  if (!clip(x1, dx, xlo, xhi, false, &low, &high)) return false;
  if (!clip(y1, dy, ylo, yhi, false, &low, &high)) return false;
  return nonempty(low, high);
}

double geo_box_distance(int64_t x1, int64_t y1, int64_t dx, int64_t dy, int64_t xlo, int64_t ylo, int64_t xhi,
                        int64_t yhi) {
  if (geo_meets_closed_box(x1, y1, dx, dy, xlo, ylo, xhi, yhi)) return 0;
  // Two convex sets apart: the gap is smallest at a corner of one of them.
  const double ax = static_cast<double>(x1);
  const double ay = static_cast<double>(y1);
  const double bx = static_cast<double>(x1 + dx);
  const double by = static_cast<double>(y1 + dy);
  const double lx = static_cast<double>(xlo), ly = static_cast<double>(ylo);
  const double hx = static_cast<double>(xhi), hy = static_cast<double>(yhi);
  double best = std::min(point_box_distance(ax, ay, lx, ly, hx, hy), point_box_distance(bx, by, lx, ly, hx, hy));
  const double corners[4][2] = {{lx, ly}, {hx, ly}, {lx, hy}, {hx, hy}};
  for (const auto& c : corners) {
    best = std::min(best, point_segment_distance(c[0], c[1], ax, ay, bx - ax, by - ay));
  }
  return best;
}

GeoAngleFit geo_angle_fit(int64_t dx, int64_t dy, uint16_t angle) {
  if (dy == 0) {
    const uint16_t fixed = dx < 0 ? 0x8000 : 0;
    return angle == fixed ? GeoAngleFit::kRounded : GeoAngleFit::kOther;
  }
  // The direction's angle u lies in (0, 32768) units above the x axis and
  // in (-32768, 0) below it; rounded, it is the signed unit k.
  int64_t k = angle;
  if (dy > 0 && k > 32768) return GeoAngleFit::kOther;
  if (dy < 0) {
    if (k != 0 && k < 32768) return GeoAngleFit::kOther;
    if (k != 0) k -= 65536;
  }
  // k is the rounding of u exactly when the direction lies strictly
  // between the directions of k - 1/2 and k + 1/2 units. No direction of
  // integer components lies on such a middle (its tangent is irrational),
  // so a cross product too small for the precision is undecided, not a tie.
  const long double vx = static_cast<long double>(dx);
  const long double vy = static_cast<long double>(dy);
  const long double margin = 1e-9L * std::hypot(vx, vy);
  long double lx, ly, hx, hy;
  direction(static_cast<long double>(k) - 0.5L, &lx, &ly);
  direction(static_cast<long double>(k) + 0.5L, &hx, &hy);
  const long double above_low = lx * vy - ly * vx;   // > 0: counter-clockwise of k - 1/2
  const long double below_high = vx * hy - vy * hx;  // > 0: clockwise of k + 1/2
  if (std::fabs(above_low) < margin || std::fabs(below_high) < margin) return GeoAngleFit::kUndecided;
  return above_low > 0 && below_high > 0 ? GeoAngleFit::kRounded : GeoAngleFit::kOther;
}

double geo_angle_gap(int64_t dx, int64_t dy, uint16_t angle) {
  if (dx == 0 && dy == 0) return 0;
  long double ax, ay;
  direction(static_cast<long double>(angle), &ax, &ay);
  const long double vx = static_cast<long double>(dx);
  const long double vy = static_cast<long double>(dy);
  const long double radians = std::atan2(ax * vy - ay * vx, ax * vx + ay * vy);
  return static_cast<double>(radians * 32768.0L / kPi);
}
