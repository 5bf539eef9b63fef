#version 450
layout(location = 0) in vec4 color;
layout(location = 1) in vec2 uv;
layout(set = 0, binding = 0) uniform sampler2D tex;
layout(std140, set = 0, binding = 1) uniform PixelConstants { mat4 matrix; } cb;
layout(location = 0) out vec4 result;
void main() {
    const vec4 v = texture(tex, uv);
    result = vec4((cb.matrix * v).rgb, v.a);
}
