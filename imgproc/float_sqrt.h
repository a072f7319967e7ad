#pragma once

#include <cstdint>

// out[i] = float(sqrt(double(in[i]))) for n samples, several at a time where
// the processor allows; the same correctly rounded roots as std::sqrt.
// `out` may be `in`.
void sqrtAsDouble(const float* in, float* out, int64_t n);
