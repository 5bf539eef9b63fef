#version 450
// The animated "creation" shader.
layout(location = 0) in vec4 color;
layout(location = 1) in vec2 uv;
layout(std140, set = 0, binding = 1) uniform PixelConstants {
    mat4 unused_transform;
    vec2 unused_translation;
    vec2 dims;
    float time;
} cb;
layout(location = 0) out vec4 result;
void main() {
    vec3 ch;
    float l = 0.0;
    for (int k = 0; k < 3; ++k) {
        vec2 pt = uv - 0.5;
        if (cb.dims.y != 0.0) pt.x *= cb.dims.x / cb.dims.y;
        const float z = cb.time + float(k) * 0.07;
        l = length(pt);
        vec2 q = uv;
        if (l > 0.0) q += pt / l * ((sin(z) + 1.0) * abs(sin(l * 9.0 - z - z)));
        const float dd = length(fract(q) - 0.5);
        ch[k] = dd > 0.0 ? 0.01 / dd : 1.0;
    }
    result = vec4(l > 0.0 ? ch / l : vec3(1.0), color.a);
}
