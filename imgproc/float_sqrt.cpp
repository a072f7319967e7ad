#include "imgproc/float_sqrt.h"

#include <cmath>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

void sqrtAsDouble(const float* in, float* out, int64_t n) {
    int64_t i = 0;
#ifdef __SSE2__
    // Two roots per instruction; the square root instruction is correctly
    // rounded like std::sqrt, it just never sets errno.
    for (; i + 4 <= n; i += 4) {
        const __m128 v = _mm_loadu_ps(in + i);
        const __m128d lo = _mm_sqrt_pd(_mm_cvtps_pd(v));
        const __m128d hi = _mm_sqrt_pd(_mm_cvtps_pd(_mm_movehl_ps(v, v)));
        _mm_storeu_ps(out + i, _mm_movelh_ps(_mm_cvtpd_ps(lo), _mm_cvtpd_ps(hi)));
    }
#endif
    for (; i < n; ++i) out[i] = float(std::sqrt(double(in[i])));
}
