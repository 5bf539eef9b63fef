#version 450
// Toolkit geometry: the transform times the translated position; colour and texture coordinates.
layout(location = 0) in vec2 in_position;
layout(location = 1) in vec4 in_color;
layout(location = 2) in vec2 in_uv;
layout(std140, set = 0, binding = 0) uniform VertexConstants {
    mat4 transform;
    vec2 translation;
} cb;
layout(location = 0) out vec4 color;
layout(location = 1) out vec2 uv;
void main() {
    gl_Position = cb.transform * vec4(in_position + cb.translation, 0.0, 1.0);
    color = in_color;
    uv = in_uv;
}
