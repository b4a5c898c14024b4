// The validator's geometry. Every yes-or-no question is answered exactly:
// sides and distances of one unit by integer cross products compared in
// 128 bits, crossings and roundings as rationals. Floating point only
// measures (how far, how many degrees) for the text of a report, or
// bounds an irrational boundary (seg angles) with a margin far wider than
// its error, where the answer is then left undecided rather than guessed.
// None of it shares code or method with the builders.
#pragma once

#include <cstdint>

struct GeoPoint {
  int64_t x = 0;
  int64_t y = 0;
};

// The cross product (b - a) x (p - a): positive when p lies on the left of
// the line from a toward b, negative on its right, 0 on it.
// REQUIRES: coordinates within +-2^20.
int64_t geo_side(GeoPoint a, GeoPoint b, GeoPoint p);

// The same against the line through `origin` with direction (dx, dy).
int64_t geo_side_dir(GeoPoint origin, int64_t dx, int64_t dy, GeoPoint p);

// True when a point whose cross product against a line of direction
// (dx, dy) is `cross` lies one unit or more from that line:
// cross^2 >= dx^2 + dy^2. A line without direction is no line: false.
bool geo_unit_or_more(int64_t cross, int64_t dx, int64_t dy);

// The distance that `cross` stands for, for reports.
double geo_distance(int64_t cross, int64_t dx, int64_t dy);

// The largest integer whose square does not exceed v.
uint64_t geo_isqrt(uint64_t v);

// num/den rounded to the nearest integer, halves away from zero.
// REQUIRES: den != 0, |num| < 2^62.
int64_t geo_round_half_away(int64_t num, int64_t den);

// The meeting point of the line through p1 and p2 with the line through
// s1 and s2 as x = *x_num / *den, y = *y_num / *den. False when the lines
// are parallel (or a point is given twice).
bool geo_intersect(GeoPoint p1, GeoPoint p2, GeoPoint s1, GeoPoint s2, int64_t* x_num, int64_t* y_num, int64_t* den);

// True when the closed segment from (x1, y1) by (dx, dy) passes through the
// open square (x0, x0 + size) x (y0, y0 + size): a point strictly inside it,
// not only on its edge or at its corner.
bool geo_crosses_open_square(int64_t x1, int64_t y1, int64_t dx, int64_t dy, int64_t x0, int64_t y0, int64_t size);

// True when the closed segment meets the closed box [xlo, xhi] x [ylo, yhi].
bool geo_meets_closed_box(int64_t x1, int64_t y1, int64_t dx, int64_t dy, int64_t xlo, int64_t ylo, int64_t xhi,
                          int64_t yhi);

// How far the closed segment stays from the closed box (0 when it meets
// it), for reports.
double geo_box_distance(int64_t x1, int64_t y1, int64_t dx, int64_t dy, int64_t xlo, int64_t ylo, int64_t xhi,
                        int64_t yhi);

// How a binary angle (65536 to the turn, 0 along +x, 0x4000 along +y) fits
// the direction (dx, dy).
enum class GeoAngleFit {
  kRounded,    // the direction rounded to the nearest unit, halves away from zero
  kOther,      // any other value
  kUndecided,  // the direction lies too close to the middle between two units to tell
};
// A direction along the x axis, and the zero direction, have their fixed
// values: 0 for +x and for no direction, 0x8000 for -x.
GeoAngleFit geo_angle_fit(int64_t dx, int64_t dy, uint16_t angle);

// The difference between the binary angle and the direction (dx, dy), in
// angle units, from -32768 to 32768. 0 for a zero direction.
double geo_angle_gap(int64_t dx, int64_t dy, uint16_t angle);
