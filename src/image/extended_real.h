#pragma once
// Extended precision for the floating-point steps of the image operations.
// Positions, weights and factors are evaluated with a 64-bit significand and
// rounded to double only where a value is kept in a double; that decides where
// a truncation or a rounding tie at an integer boundary falls.
#include <cmath>
#include <limits>

namespace brimvale {

static_assert(std::numeric_limits<long double>::digits == 64,
              "long double must be the 80-bit x87 format (64-bit significand)");

/// Round to nearest, halves to even, without passing through double.
inline long roundEvenX(long double v) { return std::lrint(v); }

}  // namespace brimvale
