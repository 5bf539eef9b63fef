// Shader programs (C++ functions for our rasteriser, SPIR-V from shaders/ for Vulkan devices), root
// signatures and the 22 pipeline states.

#include <cmath>
#include <cstdint>
#include <cstring>

#include "runtime/overlay/renderer/dx12_state.hpp"

#include "blend_mask_frag.h"
#include "blur_frag.h"
#include "blur_vert.h"
#include "color_frag.h"
#include "color_matrix_frag.h"
#include "creation_frag.h"
#include "drop_shadow_frag.h"
#include "gradient_frag.h"
#include "main_vert.h"
#include "passthrough_frag.h"
#include "passthrough_vert.h"
#include "texture_frag.h"

namespace VekMP::Render {

using namespace VekMP::Gpu;

namespace {

// One centre tap plus three on each side. The 14 varyings and the 0x3FFF mask given for the blur
// in shaders_of, the offset of 3 in vs_blur and the four folded weights in ps_blur all follow from
// this 7 and must change with it.
constexpr int kBlurSize = 7;
constexpr float kPi = 3.14159265f;

// Byte offsets are written out by hand in the shaders below, so they have to agree with the layout
// of whatever fills the constant buffer. Nothing checks the register or the offset, and the offset
// must keep float alignment.
inline const float* cb_floats(const StageBindings& b, int reg, std::size_t byte_offset) {
    return reinterpret_cast<const float*>(b.cbv[reg] + byte_offset);
}
// Copies the four bytes instead of casting, because the value is an integer stored among floats
// and its bits must not be converted.
inline int cb_int(const StageBindings& b, int reg, std::size_t byte_offset) {
    int v;
    std::memcpy(&v, b.cbv[reg] + byte_offset, 4);
    return v;
}

// ---- vertex shaders ----

void vs_main(const float (*in)[4], const StageBindings& b, VsOutput& out) {
    // The matrix takes bytes 0 to 63, column after column, and the translation follows at byte 64.
    const float* m = cb_floats(b, 0, 0);
    const float* t = cb_floats(b, 0, 64);
    const float x = in[0][0] + t[0], y = in[0][1] + t[1];
    // Vertices are 2D, so z counts as 0 and w as 1: column 2 (m[8] to m[11]) drops out and column
    // 3 is added whole. The translation was added before this, so the matrix transforms it too.
    for (int r = 0; r < 4; ++r) out.position[r] = m[r] * x + m[4 + r] * y + m[12 + r];
    for (int i = 0; i < 4; ++i) out.varyings[i] = in[1][i];
    out.varyings[4] = in[2][0];
    out.varyings[5] = in[2][1];
}

// Positions must already be in clip space, as no matrix is applied.
void vs_passthrough(const float (*in)[4], const StageBindings&, VsOutput& out) {
    out.position[0] = in[0][0];
    out.position[1] = in[0][1];
    out.position[2] = 0;
    out.position[3] = 1;
    for (int i = 0; i < 4; ++i) out.varyings[i] = in[1][i];
    out.varyings[4] = in[2][0];
    // Turns v upside down, so 0 becomes 1 and 0.25 becomes 0.75. Pixel shaders paired with this
    // one receive the flipped value.
    out.varyings[5] = 1.f - in[2][1];
}

// Spreads one texture coordinate into seven tap positions. Tap 0 lies three texels on the plus
// side, tap 3 on the coordinate itself and tap 6 three texels on the minus side. A texel step with
// one zero component blurs along the other axis. Unlike vs_passthrough this leaves v unflipped;
// ps_blur flips it when sampling.
void vs_blur(const float (*in)[4], const StageBindings& b, VsOutput& out) {
    const float* texel = cb_floats(b, 0, 72);
    out.position[0] = in[0][0];
    out.position[1] = in[0][1];
    out.position[2] = 1;
    out.position[3] = 1;
    for (int i = 0; i < kBlurSize; ++i) {
        out.varyings[i * 2] = in[2][0] - float(i - 3) * texel[0];
        out.varyings[i * 2 + 1] = in[2][1] - float(i - 3) * texel[1];
    }
}

// ---- pixel shaders ----

void ps_color(PixelSpan& s, const StageBindings&) {
    // A span stores each channel as its own array, hence one copy per channel.
    for (int c = 0; c < 4; ++c) std::memcpy(s.out[c], s.varyings[c], sizeof(float) * std::size_t(s.count));
}

// Alpha is multiplied along with the colour, so premultiplied texels tinted by a premultiplied
// vertex colour stay premultiplied.
void ps_texture(PixelSpan& s, const StageBindings& b) {
    sample_span_linear_wrap(b.srv[0], s.varyings[4], s.varyings[5], s.count, s.affine, s.ddx[4], s.ddx[5], s.out);
    for (int c = 0; c < 4; ++c)
        for (int i = 0; i < s.count; ++i) s.out[c][i] *= s.varyings[c][i];
}

void ps_passthrough(PixelSpan& s, const StageBindings& b) {
    sample_span_linear_wrap(b.srv[0], s.varyings[4], s.varyings[5], s.count, s.affine, s.ddx[4], s.ddx[5], s.out);
}

// Applies the first three rows of a column-ordered matrix and leaves alpha as sampled. The last
// column is multiplied by alpha, which scales a constant offset to premultiplied colour: an offset
// of 0.2 at alpha 0.5 adds 0.1.
void ps_color_matrix(PixelSpan& s, const StageBindings& b) {
    sample_span_linear_wrap(b.srv[0], s.varyings[4], s.varyings[5], s.count, s.affine, s.ddx[4], s.ddx[5], s.out);
    const float* m = cb_floats(b, 0, 0);
    for (int i = 0; i < s.count; ++i) {
        // All four channels are copied first because the loop below overwrites them while later
        // rows still need the old values.
        const float v[4] = {s.out[0][i], s.out[1][i], s.out[2][i], s.out[3][i]};
        for (int r = 0; r < 3; ++r) s.out[r][i] = m[r] * v[0] + m[4 + r] * v[1] + m[8 + r] * v[2] + m[12 + r] * v[3];
    }
}

void ps_blend_mask(PixelSpan& s, const StageBindings& b) {
    sample_span_linear_wrap(b.srv[0], s.varyings[4], s.varyings[5], s.count, s.affine, s.ddx[4], s.ddx[5], s.out);
    // Holds one span on the stack, so s.count must not exceed kMaxSpan. Of the mask's channels
    // just alpha is used, and it scales all four channels of the image.
    float mask[4][kMaxSpan];
    sample_span_linear_wrap(b.srv[1], s.varyings[4], s.varyings[5], s.count, s.affine, s.ddx[4], s.ddx[5], mask);
    for (int c = 0; c < 4; ++c)
        for (int i = 0; i < s.count; ++i) s.out[c][i] *= mask[3][i];
}

// Returns 1 within the rectangle, edges included, and 0 elsewhere. A NaN coordinate fails its
// comparisons and gives 0.
inline float inside(float u, float v, const float* lo, const float* hi) {
    return (u >= lo[0] ? 1.f : 0.f) * (v >= lo[1] ? 1.f : 0.f) * (hi[0] >= u ? 1.f : 0.f) * (hi[1] >= v ? 1.f : 0.f);
}

void ps_drop_shadow(PixelSpan& s, const StageBindings& b) {
    sample_span_linear_wrap(b.srv[0], s.varyings[4], s.varyings[5], s.count, s.affine, s.ddx[4], s.ddx[5], s.out);
    const float* lo = cb_floats(b, 0, 0);
    const float* hi = cb_floats(b, 0, 8);
    const float* color = cb_floats(b, 0, 16);
    for (int i = 0; i < s.count; ++i) {
        // Texels outside the rectangle count as empty, which stops wrapped sampling from bringing
        // in the opposite edge. The limits are compared with v as flipped by vs_passthrough.
        const float a = s.out[3][i] * inside(s.varyings[4][i], s.varyings[5][i], lo, hi);
        // The texture's own colour is discarded; its alpha alone shapes the shadow.
        for (int c = 0; c < 4; ++c) s.out[c][i] = a * color[c];
    }
}

void ps_blur(PixelSpan& s, const StageBindings& b) {
    const float* weights = cb_floats(b, 0, 80);
    const float* lo = cb_floats(b, 0, 96);
    const float* hi = cb_floats(b, 0, 104);
    // Sums go to a separate buffer and reach the output after the last tap.
    float acc[4][kMaxSpan] = {};
    float tap[4][kMaxSpan];
    float flipped[kMaxSpan];
    for (int k = 0; k < kBlurSize; ++k) {
        const float* u = s.varyings[k * 2];
        const float* v = s.varyings[k * 2 + 1];
        // The region test below uses v as it came, while the texture is read at 1 - v. The
        // derivative of v passed to the sampler is negated for the same reason.
        for (int i = 0; i < s.count; ++i) flipped[i] = 1.f - v[i];
        sample_span_linear_wrap(b.srv[0], u, flipped, s.count, s.affine, s.ddx[k * 2], -s.ddx[k * 2 + 1], tap);
        // The kernel is symmetric, so four weights serve seven taps: k = 0 and k = 6 use
        // weights[3], k = 3 uses weights[0].
        const float w = weights[k > 3 ? k - 3 : 3 - k];
        for (int i = 0; i < s.count; ++i) {
            // A tap outside the region adds nothing and the remaining weights are not scaled up,
            // so the result fades towards the region's edge.
            const float f = inside(u[i], v[i], lo, hi) * w;
            for (int c = 0; c < 4; ++c) acc[c][i] += tap[c][i] * f;
        }
    }
    for (int c = 0; c < 4; ++c) std::memcpy(s.out[c], acc[c], sizeof(float) * std::size_t(s.count));
}

// Maps x between a and b to a smooth 0 to 1. With a = 0.2, b = 0.6 and x = 0.3, t is 0.25 and the
// result 0.15625.
inline float smoothstep(float a, float b, float x) {
    float t = (x - a) / (b - a);
    // NaN is the one value unequal to itself. It arises from 0/0 when x sits exactly on two equal
    // stops, and gives 1 here. Any other x divides to an infinity, which the clamp turns into 0 or
    // 1. Compiler options that assume no NaN would break this test.
    if (!(t == t)) t = x < a ? 0.f : 1.f;  // equal stop positions: a step
    t = t < 0 ? 0 : (t > 1 ? 1 : t);
    return t * t * (3 - 2 * t);
}

// Finds a position t along the gradient for each pixel, then mixes the stop colours. Kinds 0, 1
// and 2 are linear, radial and conic; 3, 4 and 5 are the same shapes repeated.
void ps_gradient(PixelSpan& s, const StageBindings& b) {
    const int func = cb_int(b, 0, 72);
    // The buffer has room for 16 stops: 16 colours of 16 bytes fill bytes 96 to 351 and the
    // positions start at 352. The clamp keeps a bad count from reading past them.
    const int stops = std::clamp(cb_int(b, 0, 76), 0, 16);
    const float* p = cb_floats(b, 0, 80);
    const float* v = cb_floats(b, 0, 88);
    const float* colors = cb_floats(b, 0, 96);
    const float* positions = cb_floats(b, 0, 352);
    for (int i = 0; i < s.count; ++i) {
        const float dx = s.varyings[4][i] - p[0], dy = s.varyings[5][i] - p[1];
        float t = 0;
        switch (func) {
            case 0:
            // Projects the pixel onto v, giving 0 at p and 1 at p + v. A zero v yields NaN, which
            // smoothstep turns into the last stop's colour.
            case 3: t = (v[0] * dx + v[1] * dy) / (v[0] * v[0] + v[1] * v[1]); break;
            case 1:
            // Here v holds one over the radius on each axis: v = (0.01, 0.02) puts t = 1 on an
            // ellipse 100 wide and 50 high from its centre.
            case 4: t = std::sqrt((v[0] * dx) * (v[0] * dx) + (v[1] * dy) * (v[1] * dy)); break;
            default: {
                // Rotates the offset by the direction in v, then maps the angle to 0 to 1. With v
                // = (1, 0), an offset of (1, 0) gives 0.25 and (0, 1) gives 0.5.
                const float vx = dx * v[0] + dy * v[1], vy = dy * v[0] - dx * v[1];
                t = 0.5f + std::atan2(-vx, vy) / (2 * kPi);
            }
        }
        if (func >= 3 && stops > 0) {
            const float t0 = positions[0], t1 = positions[stops - 1], len = t1 - t0;
            // Wraps t into the range of the stops. For stops from 0.2 to 0.6, 0.7 becomes 0.3, and
            // floor makes values below the start work too: 0.1 becomes 0.5. A zero length is
            // skipped to avoid dividing by it.
            if (len != 0) t = t0 + (t - t0 - len * std::floor((t - t0) / len));
        }
        float c[4] = {0, 0, 0, 0};
        if (stops > 0)
            for (int k = 0; k < 4; ++k) c[k] = colors[k];
        // Each step moves the colour so far towards stop j. With ascending positions, stops
        // already passed have a factor of 1 and stops ahead a factor of 0, so just the segment
        // around t really blends.
        for (int j = 1; j < stops; ++j) {
            const float f = smoothstep(positions[j - 1], positions[j], t);
            for (int k = 0; k < 4; ++k) c[k] += (colors[j * 4 + k] - c[k]) * f;
        }
        for (int k = 0; k < 4; ++k) s.out[k][i] = s.varyings[k][i] * c[k];
    }
}

// Draws an animated pattern from the coordinates, the size at byte 72 and the time at byte 80.
void ps_creation(PixelSpan& s, const StageBindings& b) {
    const float* dims = cb_floats(b, 0, 72);
    const float t = *cb_floats(b, 0, 80);
    for (int i = 0; i < s.count; ++i) {
        const float u = s.varyings[4][i], v = s.varyings[5][i];
        float ch[3];
        float l = 0;
        for (int k = 0; k < 3; ++k) {
            float px = u - 0.5f, py = v - 0.5f;
            if (dims[1] != 0) px *= dims[0] / dims[1];
            // Each channel runs 0.07 later in time than the one before, which separates the
            // colours.
            const float z = t + float(k) * 0.07f;
            // The distance does not depend on k, so the value left after the loop is valid for the
            // division further down.
            l = std::sqrt(px * px + py * py);
            float uu = u, vv = v;
            if (l > 0) {
                const float f = (std::sin(z) + 1) * std::fabs(std::sin(l * 9 - z - z));
                uu += px / l * f;
                vv += py / l * f;
            }
            // Distance from the centre of the repeating unit cell; the glow below falls off as its
            // inverse, with a fixed value at the centre.
            const float mx = uu - std::floor(uu) - 0.5f, my = vv - std::floor(vv) - 0.5f;
            const float d = std::sqrt(mx * mx + my * my);
            ch[k] = d > 0 ? 0.01f / d : 1.f;
        }
        for (int k = 0; k < 3; ++k) s.out[k][i] = l > 0 ? ch[k] / l : 1.f;
        s.out[3][i] = s.varyings[3][i];
    }
}

// ---- root signatures and pipelines ----

enum class Program { Color, Texture, Gradient, Creation, Passthrough, ColorMatrix, DropShadow, Blur, BlendMask };

// The order in which parameters are added is the root parameter index used when binding, so
// reordering breaks the draw code. For the blur, 0 is the texture, 1 the vertex constants and 2
// the pixel constants. Vertex and pixel constants can share register 0 because their visibility
// differs.
RootSignatureDesc signature_of(Program p) {
    RootSignatureDesc d;
    d.flags = kAllowInputAssemblerInputLayout | kDenyHullShaderRootAccess | kDenyDomainShaderRootAccess |
              kDenyGeometryShaderRootAccess;
    auto cbv = [&](ShaderVisibility vis) { d.parameters.push_back({RootParameterType::Cbv, 0, vis}); };
    auto srv = [&](std::uint32_t reg) {
        d.parameters.push_back({RootParameterType::DescriptorTable, reg, ShaderVisibility::Pixel});
    };
    // Programs that read no texture turn this off and get no static sampler.
    bool sampler = true;
    switch (p) {
        case Program::Color: cbv(ShaderVisibility::Vertex); sampler = false; break;
        case Program::Texture: cbv(ShaderVisibility::Vertex); srv(0); break;
        case Program::Gradient:
        case Program::Creation:
            cbv(ShaderVisibility::Vertex);
            cbv(ShaderVisibility::Pixel);
            sampler = false;
            break;
        case Program::Passthrough: srv(0); break;
        case Program::ColorMatrix:
        case Program::DropShadow: srv(0); cbv(ShaderVisibility::Pixel); break;
        case Program::Blur: srv(0); cbv(ShaderVisibility::Vertex); cbv(ShaderVisibility::Pixel); break;
        case Program::BlendMask: srv(0); srv(1); break;
    }
    if (sampler) d.static_samplers.push_back(StaticSampler{});
    return d;
}

// One table row per pipeline. The number is its index in the state's root signature and pipeline
// arrays, so it must be unique and within their size.
struct PipelineSpec {
    int number;
    Program program;
    enum BlendKind { Premultiplied, Factor, Off } blend;
    bool color_writes;
    bool depth_stencil;
    ComparisonFunc func;
    StencilOp pass;
    bool stencil;
    bool layer_samples;
};

// Rows testing Equal draw just where the stencil matches the reference value, which is how
// clipping works. Rows 3 to 5 write no colour and change the stencil alone: 3 and 4 replace it, 5
// increments it.
constexpr PipelineSpec kPipelines[] = {
    {1, Program::Color, PipelineSpec::Premultiplied, true, true, ComparisonFunc::Always, StencilOp::Keep, true, true},
    {2, Program::Color, PipelineSpec::Premultiplied, true, true, ComparisonFunc::Equal, StencilOp::Keep, true, true},
    {3, Program::Color, PipelineSpec::Premultiplied, false, true, ComparisonFunc::Always, StencilOp::Replace, true, true},
    {4, Program::Color, PipelineSpec::Premultiplied, false, true, ComparisonFunc::Always, StencilOp::Replace, true, true},
    {5, Program::Color, PipelineSpec::Premultiplied, false, true, ComparisonFunc::Always, StencilOp::Incr, true, true},
    {6, Program::Color, PipelineSpec::Premultiplied, true, true, ComparisonFunc::Always, StencilOp::Keep, false, true},
    {7, Program::Texture, PipelineSpec::Premultiplied, true, true, ComparisonFunc::Always, StencilOp::Keep, true, true},
    {8, Program::Texture, PipelineSpec::Premultiplied, true, true, ComparisonFunc::Equal, StencilOp::Keep, true, true},
    {9, Program::Texture, PipelineSpec::Premultiplied, true, true, ComparisonFunc::Always, StencilOp::Keep, false, true},
    {10, Program::Gradient, PipelineSpec::Premultiplied, true, true, ComparisonFunc::Always, StencilOp::Keep, true, true},
    {11, Program::Creation, PipelineSpec::Premultiplied, true, true, ComparisonFunc::Always, StencilOp::Keep, true, true},
    {12, Program::Passthrough, PipelineSpec::Premultiplied, true, true, ComparisonFunc::Equal, StencilOp::Keep, true, false},
    {13, Program::Passthrough, PipelineSpec::Premultiplied, true, false, ComparisonFunc::Always, StencilOp::Keep, false, false},
    {14, Program::Passthrough, PipelineSpec::Factor, true, false, ComparisonFunc::Always, StencilOp::Keep, false, false},
    {15, Program::Passthrough, PipelineSpec::Premultiplied, true, true, ComparisonFunc::Always, StencilOp::Keep, true, true},
    {16, Program::Passthrough, PipelineSpec::Premultiplied, true, true, ComparisonFunc::Equal, StencilOp::Keep, true, true},
    {17, Program::Passthrough, PipelineSpec::Off, true, false, ComparisonFunc::Always, StencilOp::Keep, false, true},
    {18, Program::Passthrough, PipelineSpec::Off, true, false, ComparisonFunc::Always, StencilOp::Keep, false, false},
    {19, Program::ColorMatrix, PipelineSpec::Off, true, false, ComparisonFunc::Always, StencilOp::Keep, false, false},
    {20, Program::BlendMask, PipelineSpec::Off, true, false, ComparisonFunc::Always, StencilOp::Keep, false, false},
    {21, Program::Blur, PipelineSpec::Off, true, false, ComparisonFunc::Always, StencilOp::Keep, false, false},
    {22, Program::DropShadow, PipelineSpec::Off, true, false, ComparisonFunc::Always, StencilOp::Keep, false, false},
};

// Taking the array by reference keeps its length, so sizeof gives the full size in bytes; a plain
// pointer would not match.
template <std::size_t N>
ShaderCode spirv(const std::uint32_t (&words)[N]) {
    return {words, sizeof words};
}

// Pairs each C++ function with the SPIR-V doing the same job, so a change to one needs the other
// changed too. The vertex number counts the varyings written; the pixel number is a bit mask of
// those read, and must cover each varying the function uses.
void shaders_of(Program p, VertexShader& vs, PixelShader& ps) {
    switch (p) {
        // Varyings 0-3: colour, 4-5: texture coordinates.
        case Program::Color:
            vs = {vs_main, 6, spirv(kSpirv_main_vert)};
            ps = {ps_color, 0x0F, spirv(kSpirv_color_frag)};
            break;
        case Program::Texture:
            vs = {vs_main, 6, spirv(kSpirv_main_vert)};
            ps = {ps_texture, 0x3F, spirv(kSpirv_texture_frag)};
            break;
        case Program::Gradient:
            vs = {vs_main, 6, spirv(kSpirv_main_vert)};
            ps = {ps_gradient, 0x3F, spirv(kSpirv_gradient_frag)};
            break;
        case Program::Creation:
            vs = {vs_main, 6, spirv(kSpirv_main_vert)};
            // Bits 3, 4 and 5: vertex alpha and the texture coordinates. The vertex colour's other
            // channels are not read.
            ps = {ps_creation, 0x38, spirv(kSpirv_creation_frag)};
            break;
        case Program::Passthrough:
            vs = {vs_passthrough, 6, spirv(kSpirv_passthrough_vert)};
            ps = {ps_passthrough, 0x30, spirv(kSpirv_passthrough_frag)};
            break;
        case Program::ColorMatrix:
            vs = {vs_passthrough, 6, spirv(kSpirv_passthrough_vert)};
            ps = {ps_color_matrix, 0x30, spirv(kSpirv_color_matrix_frag)};
            break;
        case Program::DropShadow:
            vs = {vs_passthrough, 6, spirv(kSpirv_passthrough_vert)};
            ps = {ps_drop_shadow, 0x30, spirv(kSpirv_drop_shadow_frag)};
            break;
        case Program::Blur:
            vs = {vs_blur, 14, spirv(kSpirv_blur_vert)};
            ps = {ps_blur, 0x3FFF, spirv(kSpirv_blur_frag)};
            break;
        case Program::BlendMask:
            vs = {vs_passthrough, 6, spirv(kSpirv_passthrough_vert)};
            ps = {ps_blend_mask, 0x30, spirv(kSpirv_blend_mask_frag)};
            break;
    }
}

}  // namespace

// Creates the root signatures and pipeline states; false when any of them could not be made.
bool create_pipelines(RenderInterface_DX12::State& s) {
    if (!s.device) return false;
    // Programs in creation order: blend mask, blur, colour, colour matrix, creation, drop shadow,
    // gradient, pass-through (five and two pipelines), texture.
    static constexpr Program kOrder[] = {Program::BlendMask, Program::Blur, Program::Color, Program::ColorMatrix,
                                         Program::Creation, Program::DropShadow, Program::Gradient,
                                         Program::Passthrough, Program::Texture};
    // A failure is remembered but does not stop the loop, so the remaining pipelines are still
    // created.
    bool ok = true;
    for (Program program : kOrder) {
        // Serialised once per program, then used to create a root signature for each of its
        // pipelines.
        const auto blob = serialize_root_signature(signature_of(program));
        VertexShader vs;
        PixelShader ps;
        shaders_of(program, vs, ps);
        for (const PipelineSpec& spec : kPipelines) {
            if (spec.program != program) continue;
            auto& sig = s.root_signatures[spec.number];
            if (failed(s.device->create_root_signature(blob, sig))) {
                ok = false;
                continue;
            }
            GraphicsPipelineDesc d;
            d.root_signature = sig.get();
            d.vs = vs;
            d.ps = ps;
            // The order gives in[0], in[1] and in[2] in the vertex shaders. Offsets are 8 bytes of
            // position, 4 of colour, then the coordinates at 12, and must match the toolkit's
            // vertex structure.
            d.input_layout = {{"POSITION", Format::R32G32_Float, 0},
                              {"COLOR", Format::R8G8B8A8_UNorm, 8},
                              {"TEXCOORD", Format::R32G32_Float, 12}};
            d.blend.write_mask = spec.color_writes ? kWriteAll : kWriteNone;
            if (spec.blend == PipelineSpec::Premultiplied) {
                d.blend.enable = true;
                // Source colour already contains its alpha, so it is added unscaled: 0.5 at alpha
                // 0.5 over 1.0 gives 0.5 + 0.5 = 1.0.
                d.blend.src = d.blend.src_alpha = Blend::One;
                d.blend.dst = d.blend.dst_alpha = Blend::InvSrcAlpha;
            } else if (spec.blend == PipelineSpec::Factor) {
                d.blend.enable = true;
                // Writes the source times a constant factor set at draw time and drops what the
                // target held.
                d.blend.src = d.blend.src_alpha = Blend::BlendFactor;
                d.blend.dst = d.blend.dst_alpha = Blend::Zero;
            }
            // Geometry may come in either winding, and transforms can mirror it, so both faces are
            // drawn.
            d.rasterizer.cull = CullMode::None;
            d.rasterizer.front_counter_clockwise = false;
            d.rasterizer.depth_clip = false;
            if (spec.depth_stencil) {
                d.dsv_format = Format::D24_UNorm_S8_UInt;
                d.depth_stencil.stencil_enable = spec.stencil;
                d.depth_stencil.stencil_read_mask = d.depth_stencil.stencil_write_mask = 0xFF;
                // The stencil changes solely when the test passes. The back face gets the same
                // settings because culling is off.
                d.depth_stencil.front = {StencilOp::Keep, StencilOp::Keep, spec.pass, spec.func};
                d.depth_stencil.back = d.depth_stencil.front;
            }
            // The count must equal that of the target drawn to: multisampled rows are for layers,
            // the others for single-sample targets. An option of 0 is treated as 1.
            d.sample.count = spec.layer_samples ? s.options.msaa_sample_count : 1;
            if (d.sample.count == 0) d.sample.count = 1;
            if (failed(s.device->create_graphics_pipeline_state(d, s.pipelines[spec.number]))) ok = false;
        }
    }
    return ok;
}

}  // namespace VekMP::Render
