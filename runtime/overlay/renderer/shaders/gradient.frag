#version 450
// Linear (0), radial (1) and conic (2) gradients; 3-5 repeat them.
layout(location = 0) in vec4 color;
layout(location = 1) in vec2 uv;
layout(std140, set = 0, binding = 1) uniform PixelConstants {
    mat4 unused_transform;
    vec2 unused_translation;
    int func;
    int stops;
    vec2 p;
    vec2 v;
    vec4 colors[16];
    vec4 positions[4];
} cb;
layout(location = 0) out vec4 result;
float position(int i) { return cb.positions[i / 4][i % 4]; }
float step_between(float a, float b, float x) {
    if (a == b) return x < a ? 0.0 : 1.0;
    const float t = clamp((x - a) / (b - a), 0.0, 1.0);
    return t * t * (3.0 - 2.0 * t);
}
void main() {
    const int stops = clamp(cb.stops, 0, 16);
    const vec2 d = uv - cb.p;
    float t;
    if (cb.func == 0 || cb.func == 3) {
        t = dot(cb.v, d) / dot(cb.v, cb.v);
    } else if (cb.func == 1 || cb.func == 4) {
        t = length(cb.v * d);
    } else {
        const float vx = d.x * cb.v.x + d.y * cb.v.y, vy = d.y * cb.v.x - d.x * cb.v.y;
        t = 0.5 + atan(-vx, vy) / (2.0 * 3.14159265);
    }
    if (cb.func >= 3 && stops > 0) {
        const float t0 = position(0), t1 = position(stops - 1), len = t1 - t0;
        if (len != 0.0) t = t0 + (t - t0 - len * floor((t - t0) / len));
    }
    vec4 c = stops > 0 ? cb.colors[0] : vec4(0.0);
    for (int j = 1; j < stops; ++j) c += (cb.colors[j] - c) * step_between(position(j - 1), position(j), t);
    result = color * c;
}
