// What a level this program built may show, as the validator judges it:
// the policy every end-to-end test of built levels shares.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "validate.h"

// The validator's options with this builder's own rules checked too.
ValidateOptions builder_rules();

// Adds a failure for every fault of the report and for every level not
// judged in full; of a generated file (`real` false) the points listed in
// soundness.cpp with their cause are the only faults allowed.
// `polyobject_cuts` is the number of polyobjects the program said it left
// cut: the report must find exactly those, and they are allowed.
void expect_sound(const ValidateReport& report, const std::string& what, bool real, int64_t polyobject_cuts = 0);

// Validates a built file with the builder's rules: `levels` levels, sound.
void expect_valid(const std::vector<uint8_t>& built, size_t levels, const std::string& what, bool real,
                  int64_t polyobject_cuts = 0);

// Sums the wrong points, roundings across a line and notes of the files one
// test validates, and prints them when the test ends.
class Tally {
 public:
  explicit Tally(std::string what);
  ~Tally();
  Tally(const Tally&) = delete;
  Tally& operator=(const Tally&) = delete;
  static void add(const LevelReport& level);

 private:
  static Tally* current_;
  std::string what_;
  int64_t levels_ = 0;
  std::map<std::string, int64_t> counts_;
};
