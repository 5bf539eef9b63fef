// Geometry of boxes: rounded paths, backgrounds, borders, transforms and gradient stops.
#pragma once

#include "ui/dom/element_state.hpp"

namespace Rml {
namespace Detail {

constexpr float kPi = 3.14159265f;

struct Mesh {
    Vector<Vertex> vertices;
    Vector<int> indices;
    void Quad(Vector2f a, Vector2f b, ColourbPremultiplied c, Vector2f ta = {}, Vector2f tb = {}) {
        const int base = int(vertices.size());
        vertices.push_back({{a.x, a.y}, c, {ta.x, ta.y}});
        vertices.push_back({{b.x, a.y}, c, {tb.x, ta.y}});
        vertices.push_back({{b.x, b.y}, c, {tb.x, tb.y}});
        vertices.push_back({{a.x, b.y}, c, {ta.x, tb.y}});
        for (int i : {0, 1, 2, 0, 2, 3}) indices.push_back(base + i);
    }
    bool Empty() const { return indices.empty(); }
};

struct Corner { Vector2f centre; float rx, ry; };

struct BoxGeometry {
    Vector2f border_pos, border_size, padding_pos, padding_size;
    float outer_r[4];
    float inner_rx[4], inner_ry[4];
};

// Corner radii clamped so that adjacent radii fit the sides.
void ClampRadii(float r[4], Vector2f size);
// Arc segments of a corner of radius r.
int Segments(float r);
// Points of a rounded rectangle, clockwise from the top-left corner. Each corner has its arc
// points; ellipse radii per corner allow the inner edge of unequal borders.
void RoundedPath(Vector2f pos, Vector2f size, const float radii[4], Vector<Vector2f>& out, const int segs[4] = nullptr);
void FillPath(Mesh& m, const Vector<Vector2f>& path, ColourbPremultiplied colour, Vector2f tex_origin, bool tex);
BoxGeometry MakeBox(Vector2f origin, const BoxModel& b, const ComputedStyle& cs, Vector2f size_override = {-1, -1});
bool HasRadius(const BoxGeometry& g);
void InnerPath(const BoxGeometry& g, Vector<Vector2f>& out, const int* segs = nullptr);
void AddBackground(Mesh& m, const BoxGeometry& g, ColourbPremultiplied colour);
void AddBorder(Mesh& m, const BoxGeometry& g, const float bw[4], const ColourbPremultiplied colours[4]);
float Resolve(const NumericValue& v, float base, float font_size);
// The transform of an element around its origin, in context coordinates.
Matrix4f LocalTransform(const ElementState& st);
Vector<float> StopPositions(const Vector<GradientStop>& stops, float length, float font_size);


}  // namespace Detail
}  // namespace Rml
