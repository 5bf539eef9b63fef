#version 450
// Full-target quads in clip space; texture rows top to bottom.
layout(location = 0) in vec2 in_position;
layout(location = 1) in vec4 in_color;
layout(location = 2) in vec2 in_uv;
layout(location = 0) out vec4 color;
layout(location = 1) out vec2 uv;
void main() {
    gl_Position = vec4(in_position, 0.0, 1.0);
    color = in_color;
    uv = vec2(in_uv.x, 1.0 - in_uv.y);
}
