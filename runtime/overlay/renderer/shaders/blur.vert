#version 450
// Seven taps along one axis, spaced by the texel step of the constants.
layout(location = 0) in vec2 in_position;
layout(location = 1) in vec4 in_color;
layout(location = 2) in vec2 in_uv;
layout(std140, set = 0, binding = 1) uniform VertexConstants {
    mat4 unused_transform;
    vec2 unused_translation;
    vec2 texel;
} cb;
layout(location = 0) out vec2 taps[7];
void main() {
    gl_Position = vec4(in_position, 1.0, 1.0);
    for (int i = 0; i < 7; ++i) taps[i] = in_uv - float(i - 3) * cb.texel;
}
