#version 450
layout(location = 0) in vec4 color;
layout(location = 1) in vec2 uv;
layout(set = 0, binding = 0) uniform sampler2D tex;
layout(std140, set = 0, binding = 1) uniform PixelConstants {
    vec2 lo;
    vec2 hi;
    vec4 color;
} cb;
layout(location = 0) out vec4 result;
float inside(vec2 p) { return step(cb.lo.x, p.x) * step(cb.lo.y, p.y) * step(p.x, cb.hi.x) * step(p.y, cb.hi.y); }
void main() { result = texture(tex, uv).a * inside(uv) * cb.color; }
