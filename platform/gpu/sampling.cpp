// Texture sampling: bilinear filtering with wrapping, one texel or a span of them.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/gpu/internal.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace VekMP::Gpu {

// Turns wrapped texture coordinates into four floats from 0 to 1 by blending the four nearest
// texels of a tightly packed texture, four bytes each. The single-point sampler defines the
// result, and the span sampler produces it for a run of pixels, taking cheaper routes when the
// span moves along one texture row. Pixels that a cheaper route can't handle go back through the
// single-point sampler, so a change to the filtering arithmetic has to be made in both. A view
// with no texels or a zero dimension yields zeros. No state is kept between calls.
void sample_linear_wrap(const TextureView& t, float u, float v, float rgba[4]) {
    if (!t.texels || !t.width || !t.height) {
        rgba[0] = rgba[1] = rgba[2] = rgba[3] = 0;
        return;
    }
    // Texel centres lie at half-integer positions, so subtracting 0.5 makes a whole number mean
    // exactly on a texel. With width 4 and u = 0, fx is -0.5, flx is -1 and ax is 0.5: an even
    // blend of column 3, reached by wrapping, and column 0.
    const float fx = u * float(t.width) - 0.5f, fy = v * float(t.height) - 0.5f;
    const float flx = std::floor(fx), fly = std::floor(fy);
    const float ax = fx - flx, ay = fy - fly;
    auto wrap = [](float f, std::uint32_t n) {
        // NaN fails f == f. It and huge values must be caught before the integer conversion, which
        // is undefined for values out of range.
        if (!(f == f) || std::fabs(f) > 1e9f) return std::uint32_t(0);
        std::int64_t i = std::int64_t(f) % std::int64_t(n);
        // The remainder keeps the sign of the dividend, so -1 with n = 4 gives -1 and becomes 3
        // here.
        if (i < 0) i += n;
        return std::uint32_t(i);
    };
    const std::uint32_t x0 = wrap(flx, t.width), y0 = wrap(fly, t.height);
    // The right and lower neighbours wrap too; in a texture one texel wide, x1 equals x0.
    const std::uint32_t x1 = x0 + 1 == t.width ? 0 : x0 + 1, y1 = y0 + 1 == t.height ? 0 : y0 + 1;
    const std::uint8_t* r0 = t.texels + std::size_t(y0) * t.width * 4;
    const std::uint8_t* r1 = t.texels + std::size_t(y1) * t.width * 4;
    for (int c = 0; c < 4; ++c) {
        const float a = float(r0[x0 * 4 + c]) * (1 - ax) + float(r0[x1 * 4 + c]) * ax;
        const float b = float(r1[x0 * 4 + c]) * (1 - ax) + float(r1[x1 * 4 + c]) * ax;
        rgba[c] = (a * (1 - ay) + b * ay) * (1.f / 255.f);
    }
}

// Results are stored by channel, out[c][i], so out needs four rows and n must not exceed kMaxSpan.
// du and dv only help choose the route; positions come from u and v.
void sample_span_linear_wrap(const TextureView& t, const float* u, const float* v, int n, bool affine, float du,
                             float dv, float (*out)[kMaxSpan]) {
    if (!t.texels || !t.width || !t.height) {
        for (int c = 0; c < 4; ++c)
            for (int i = 0; i < n; ++i) out[c][i] = 0;
        return;
    }
    // One texel per pixel along a row: if the first sample is also on a texel centre, every blend
    // weight is practically zero and texels can be copied. Only u[0] and v[0] are read, so the
    // rest must follow from affine stepping.
    if (affine && dv == 0.f && std::fabs(du * float(t.width) - 1.f) < 1e-4f) {
        const float fx = u[0] * float(t.width) - 0.5f, fy = v[0] * float(t.height) - 0.5f;
        const float rx = std::round(fx), ry = std::round(fy);
        if (std::fabs(fx - rx) < 1e-3f && std::fabs(fy - ry) < 1e-3f && std::fabs(rx) < 1e8f && std::fabs(ry) < 1e8f) {
            std::int64_t x = std::int64_t(rx) % t.width, y = std::int64_t(ry) % t.height;
            if (x < 0) x += t.width;
            if (y < 0) y += t.height;
            const std::uint8_t* row = t.texels + std::size_t(y) * t.width * 4;
            for (int i = 0; i < n;) {
                // Texels up to the row's end, then wrap.
                const int run = int(std::min<std::int64_t>(n - i, std::int64_t(t.width) - x));
                const std::uint8_t* px = row + std::size_t(x) * 4;
                std::uint64_t any = 0;
                for (int k = 0; k < run; ++k) {
                    std::uint32_t v;
                    std::memcpy(&v, px + k * 4, 4);
                    any |= v;
                }
                // A run whose bytes are all zero skips conversion.
                if (!any) {
                    for (int c = 0; c < 4; ++c) std::fill(out[c] + i, out[c] + i + run, 0.f);
                } else {
                    int k = 0;
#if defined(__SSE2__)
                    const __m128i byte = _mm_set1_epi32(0xFF);
                    const __m128 scale = _mm_set1_ps(1.f / 255.f);
                    for (; k + 4 <= run; k += 4) {
                        const __m128i q = _mm_loadu_si128(reinterpret_cast<const __m128i*>(px + k * 4));
                        // Shifting by c * 8 brings channel c of four texels to the low byte, which
                        // the mask isolates.
                        for (int c = 0; c < 4; ++c)
                            _mm_storeu_ps(out[c] + i + k,
                                          _mm_mul_ps(_mm_cvtepi32_ps(_mm_and_si128(_mm_srli_epi32(q, c * 8), byte)),
                                                     scale));
                    }
#endif
                    // Handles the last run % 4 texels, or the whole run without SSE2.
                    for (; k < run; ++k)
                        for (int c = 0; c < 4; ++c) out[c][i + k] = float(px[k * 4 + c]) * (1.f / 255.f);
                }
                i += run;
                x = 0;
            }
            return;
        }
    }
    if (affine && dv == 0.f) {
        // One pair of rows for the whole span: the same arithmetic as sample_linear_wrap, with the
        // rows found once and no wrapping inside the texture.
        const float fy = v[0] * float(t.height) - 0.5f, fly = std::floor(fy);
        const float ay = fy - fly;
        // A NaN or huge row falls through to the per-pixel loop at the end.
        if (fly == fly && std::fabs(fly) <= 1e9f) {
            std::int64_t y0 = std::int64_t(fly) % std::int64_t(t.height);
            if (y0 < 0) y0 += t.height;
            const std::int64_t y1 = y0 + 1 == t.height ? 0 : y0 + 1;
            const std::uint8_t* r0 = t.texels + std::size_t(y0) * t.width * 4;
            const std::uint8_t* r1 = t.texels + std::size_t(y1) * t.width * 4;
            for (int i = 0; i < n; ++i) {
                const float fx = u[i] * float(t.width) - 0.5f, flx = std::floor(fx);
                const float ax = fx - flx;
                std::uint32_t x0, x1;
                // Both columns must lie inside the texture. With width 8, flx = 7 fails because
                // its neighbour is column 0, and NaN fails as well.
                if (flx >= 0.f && flx + 1.f < float(t.width)) {
                    x0 = std::uint32_t(flx);
                    x1 = x0 + 1;
                } else {
                    float rgba[4];
                    sample_linear_wrap(t, u[i], v[i], rgba);
                    for (int c = 0; c < 4; ++c) out[c][i] = rgba[c];
                    continue;
                }
                for (int c = 0; c < 4; ++c) {
                    const float a = float(r0[x0 * 4 + c]) * (1 - ax) + float(r0[x1 * 4 + c]) * ax;
                    const float b = float(r1[x0 * 4 + c]) * (1 - ax) + float(r1[x1 * 4 + c]) * ax;
                    out[c][i] = (a * (1 - ay) + b * ay) * (1.f / 255.f);
                }
            }
            return;
        }
    }
    // General case, such as rotated or perspective spans, where each pixel may need different
    // rows.
    for (int i = 0; i < n; ++i) {
        float rgba[4];
        sample_linear_wrap(t, u[i], v[i], rgba);
        for (int c = 0; c < 4; ++c) out[c][i] = rgba[c];
    }
}

}  // namespace VekMP::Gpu
