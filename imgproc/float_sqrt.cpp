#include "imgproc/float_sqrt.h"

#include <cmath>

#ifdef __SSE2__
#include <xmmintrin.h>
#endif

void sqrtAsDouble(const float* in, float* out, int64_t n) {
    int64_t i = 0;
#ifdef __SSE2__
    // The root of a float taken in double and rounded to float is the
    // correctly rounded float root (double carries more than twice float's
    // bits, so the second rounding never changes the first's result), which
    // is what the single-precision instruction gives, four at a time.
    for (; i + 4 <= n; i += 4) _mm_storeu_ps(out + i, _mm_sqrt_ps(_mm_loadu_ps(in + i)));
#endif
    for (; i < n; ++i) out[i] = float(std::sqrt(double(in[i])));
}
