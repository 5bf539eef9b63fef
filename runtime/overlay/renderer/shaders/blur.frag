#version 450
layout(location = 0) in vec2 taps[7];
layout(set = 0, binding = 0) uniform sampler2D tex;
layout(std140, set = 0, binding = 2) uniform PixelConstants {
    mat4 unused_transform;
    vec4 unused;
    vec4 weights;
    vec2 lo;
    vec2 hi;
} cb;
layout(location = 0) out vec4 result;
float inside(vec2 p) { return step(cb.lo.x, p.x) * step(cb.lo.y, p.y) * step(p.x, cb.hi.x) * step(p.y, cb.hi.y); }
void main() {
    vec4 acc = vec4(0.0);
    for (int k = 0; k < 7; ++k) {
        const vec2 p = taps[k];
        const vec4 tap = texture(tex, vec2(p.x, 1.0 - p.y));
        acc += tap * (inside(p) * cb.weights[abs(k - 3)]);
    }
    result = acc;
}
