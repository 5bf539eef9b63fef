// Basic value types of the toolkit: vectors, rectangles, colours, vertices, matrices, spans,
// variants and dictionaries.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

namespace Rml {

using String = std::string;
template <typename T>
using Vector = std::vector<T>;
template <typename T>
using UniquePtr = std::unique_ptr<T>;
using byte = unsigned char;

struct Vector2f {
    float x = 0, y = 0;
    Vector2f() = default;
    Vector2f(float x_, float y_) : x(x_), y(y_) {}
    Vector2f operator+(Vector2f o) const { return {x + o.x, y + o.y}; }
    Vector2f operator-(Vector2f o) const { return {x - o.x, y - o.y}; }
    Vector2f operator*(float s) const { return {x * s, y * s}; }
    Vector2f& operator+=(Vector2f o) { x += o.x; y += o.y; return *this; }
    Vector2f& operator-=(Vector2f o) { x -= o.x; y -= o.y; return *this; }
    bool operator==(const Vector2f& o) const { return x == o.x && y == o.y; }
    bool operator!=(const Vector2f& o) const { return !(*this == o); }
};

struct Vector2i {
    int x = 0, y = 0;
    Vector2i() = default;
    Vector2i(int x_, int y_) : x(x_), y(y_) {}
    bool operator==(const Vector2i& o) const { return x == o.x && y == o.y; }
    bool operator!=(const Vector2i& o) const { return !(*this == o); }
};

// Integer rectangle from its top-left corner p0 to its bottom-right corner p1 (exclusive).
struct Rectanglei {
    Vector2i p0, p1;
    Rectanglei() = default;
    Rectanglei(Vector2i a, Vector2i b) : p0(a), p1(b) {}
    static Rectanglei FromCorners(Vector2i a, Vector2i b) { return {a, b}; }
    static Rectanglei FromPositionSize(Vector2i pos, Vector2i size) {
        return {pos, {pos.x + size.x, pos.y + size.y}};
    }
    static Rectanglei MakeInvalid() { return {{0, 0}, {-1, -1}}; }
    int Left() const { return p0.x; }
    int Top() const { return p0.y; }
    int Right() const { return p1.x; }
    int Bottom() const { return p1.y; }
    int Width() const { return p1.x - p0.x; }
    int Height() const { return p1.y - p0.y; }
    bool Valid() const { return p0.x <= p1.x && p0.y <= p1.y; }
    bool operator==(const Rectanglei& o) const { return p0 == o.p0 && p1 == o.p1; }
    bool operator!=(const Rectanglei& o) const { return !(*this == o); }
};

// Straight-alpha colour as written in style sheets.
struct Colourb {
    byte red = 0, green = 0, blue = 0, alpha = 255;
    bool operator==(const Colourb& o) const {
        return red == o.red && green == o.green && blue == o.blue && alpha == o.alpha;
    }
    bool operator!=(const Colourb& o) const { return !(*this == o); }
};

// Premultiplied colour: every colour handed to the render interface has this form.
struct ColourbPremultiplied {
    byte red = 0, green = 0, blue = 0, alpha = 0;
    bool operator==(const ColourbPremultiplied& o) const {
        return red == o.red && green == o.green && blue == o.blue && alpha == o.alpha;
    }
    bool operator!=(const ColourbPremultiplied& o) const { return !(*this == o); }
};

inline ColourbPremultiplied ToPremultiplied(Colourb c, float opacity = 1.f) {
    const float a = float(c.alpha) * opacity;
    auto mul = [a](byte v) { return byte(std::lround(float(v) * a / 255.f)); };
    return {mul(c.red), mul(c.green), mul(c.blue), byte(std::lround(a))};
}

struct Vertex {
    Vector2f position;
    ColourbPremultiplied colour;
    Vector2f tex_coord;
};
static_assert(sizeof(Vertex) == 20, "vertices are 20 bytes");

struct Mesh {
    Vector<Vertex> vertices;
    Vector<int> indices;
};

class MeshUtilities {
public:
    // Appends a quad of two triangles (0, 1, 2, 0, 2, 3) from origin over dimensions.
    static void GenerateQuad(Mesh& mesh, Vector2f origin, Vector2f dimensions, ColourbPremultiplied colour,
                             Vector2f top_left_texcoord = {0, 0}, Vector2f bottom_right_texcoord = {1, 1}) {
        const int base = int(mesh.vertices.size());
        const Vector2f a = origin, b = origin + dimensions, ta = top_left_texcoord, tb = bottom_right_texcoord;
        mesh.vertices.push_back({{a.x, a.y}, colour, {ta.x, ta.y}});
        mesh.vertices.push_back({{b.x, a.y}, colour, {tb.x, ta.y}});
        mesh.vertices.push_back({{b.x, b.y}, colour, {tb.x, tb.y}});
        mesh.vertices.push_back({{a.x, b.y}, colour, {ta.x, tb.y}});
        for (int i : {0, 1, 2, 0, 2, 3}) mesh.indices.push_back(base + i);
    }
};

// 4x4 matrix stored column by column: element [c * 4 + r] is row r, column c.
class Matrix4f {
public:
    Matrix4f() { for (int i = 0; i < 16; ++i) m_[i] = (i % 5 == 0) ? 1.f : 0.f; }
    static Matrix4f Identity() { return Matrix4f(); }
    static Matrix4f FromColumnMajor(const float* v) {
        Matrix4f r;
        for (int i = 0; i < 16; ++i) r.m_[i] = v[i];
        return r;
    }
    static Matrix4f Translate(float x, float y, float z = 0) {
        Matrix4f r;
        r.m_[12] = x; r.m_[13] = y; r.m_[14] = z;
        return r;
    }
    static Matrix4f Scale(float x, float y, float z = 1) {
        Matrix4f r;
        r.m_[0] = x; r.m_[5] = y; r.m_[10] = z;
        return r;
    }
    static Matrix4f RotateZ(float radians) {
        Matrix4f r;
        const float c = std::cos(radians), s = std::sin(radians);
        r.m_[0] = c; r.m_[1] = s; r.m_[4] = -s; r.m_[5] = c;
        return r;
    }
    static Matrix4f Skew(float ax, float ay) {
        Matrix4f r;
        r.m_[4] = std::tan(ax); r.m_[1] = std::tan(ay);
        return r;
    }
    static Matrix4f ProjectOrtho(float l, float r_, float b, float t, float n, float f) {
        Matrix4f r;
        r.m_[0] = 2 / (r_ - l); r.m_[5] = 2 / (t - b); r.m_[10] = -2 / (f - n);
        r.m_[12] = -(r_ + l) / (r_ - l); r.m_[13] = -(t + b) / (t - b); r.m_[14] = -(f + n) / (f - n);
        return r;
    }
    float& operator()(int row, int col) { return m_[col * 4 + row]; }
    float operator()(int row, int col) const { return m_[col * 4 + row]; }
    const float* data() const { return m_; }
    float* data() { return m_; }
    Matrix4f operator*(const Matrix4f& o) const {
        Matrix4f r;
        for (int c = 0; c < 4; ++c)
            for (int row = 0; row < 4; ++row) {
                float s = 0;
                for (int k = 0; k < 4; ++k) s += (*this)(row, k) * o(k, c);
                r(row, c) = s;
            }
        return r;
    }
    Vector2f Transform(Vector2f p) const {
        const float x = m_[0] * p.x + m_[4] * p.y + m_[12];
        const float y = m_[1] * p.x + m_[5] * p.y + m_[13];
        const float w = m_[3] * p.x + m_[7] * p.y + m_[15];
        return w != 0 && w != 1 ? Vector2f{x / w, y / w} : Vector2f{x, y};
    }
    bool IsIdentity() const { return *this == Matrix4f(); }
    bool operator==(const Matrix4f& o) const {
        for (int i = 0; i < 16; ++i)
            if (m_[i] != o.m_[i]) return false;
        return true;
    }

private:
    float m_[16];
};

// Non-owning view of contiguous elements.
template <typename T>
class Span {
public:
    Span() = default;
    Span(T* p, size_t n) : p_(p), n_(n) {}
    template <typename C>
    Span(C& c) : p_(c.data()), n_(c.size()) {}
    T* data() const { return p_; }
    size_t size() const { return n_; }
    bool empty() const { return n_ == 0; }
    T* begin() const { return p_; }
    T* end() const { return p_ + n_; }
    T& operator[](size_t i) const { return p_[i]; }

private:
    T* p_ = nullptr;
    size_t n_ = 0;
};

using CompiledGeometryHandle = uintptr_t;
using TextureHandle = uintptr_t;
using CompiledFilterHandle = uintptr_t;
using CompiledShaderHandle = uintptr_t;
using LayerHandle = uintptr_t;
using FileHandle = uintptr_t;
using FilterHandleList = Vector<CompiledFilterHandle>;

enum class ClipMaskOperation { Set, SetInverse, Intersect };
enum class BlendMode { Blend, Replace };

enum class Unit : uint16_t {
    UNKNOWN = 0, NUMBER, PX, DP, EM, REM, PERCENT, VW, VH, DEG, RAD, X
};

struct NumericValue {
    float number = 0;
    Unit unit = Unit::UNKNOWN;
    bool operator==(const NumericValue& o) const { return number == o.number && unit == o.unit; }
};

struct ColorStop {
    ColourbPremultiplied color;
    NumericValue position;
    bool operator==(const ColorStop& o) const { return color == o.color && position == o.position; }
};
using ColorStopList = Vector<ColorStop>;

// Tagged value used for attributes, event parameters and render parameter dictionaries.
class Variant {
public:
    using Storage = std::variant<std::monostate, bool, int, float, String, Vector2f, Colourb,
                                 ColourbPremultiplied, ColorStopList, void*>;
    Variant() = default;
    Variant(bool v) : v_(v) {}
    Variant(int v) : v_(v) {}
    Variant(float v) : v_(v) {}
    Variant(double v) : v_(float(v)) {}
    Variant(const char* v) : v_(String(v)) {}
    Variant(String v) : v_(std::move(v)) {}
    Variant(Vector2f v) : v_(v) {}
    Variant(Colourb v) : v_(v) {}
    Variant(ColourbPremultiplied v) : v_(v) {}
    Variant(ColorStopList v) : v_(std::move(v)) {}
    Variant(void* v) : v_(v) {}

    bool IsEmpty() const { return v_.index() == 0; }
    const Storage& storage() const { return v_; }

    template <typename T>
    T Get(T default_value = T()) const;
    template <typename T>
    bool GetInto(T& out) const {
        if (IsEmpty()) return false;
        out = Get<T>(out);
        return true;
    }
    bool operator==(const Variant& o) const { return v_ == o.v_; }

private:
    Storage v_;
};

String VariantToString(const Variant& v);
float VariantToFloat(const Variant& v, float fallback);

template <typename T>
T Variant::Get(T default_value) const {
    if constexpr (std::is_same_v<T, String>) {
        if (IsEmpty()) return default_value;
        return VariantToString(*this);
    } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
        return T(VariantToFloat(*this, float(default_value)));
    } else if constexpr (std::is_same_v<T, int>) {
        if (auto p = std::get_if<int>(&v_)) return *p;
        // Text such as "1e30" or "nan" must not reach an out-of-range conversion.
        const float f = VariantToFloat(*this, float(default_value));
        if (!(f == f)) return default_value;
        return int(std::clamp(f, -2147483648.f, 2147483520.f));
    } else if constexpr (std::is_same_v<T, bool>) {
        if (auto p = std::get_if<bool>(&v_)) return *p;
        if (auto p = std::get_if<int>(&v_)) return *p != 0;
        if (auto p = std::get_if<String>(&v_)) return *p == "true" || *p == "1";
        return default_value;
    } else {
        if (auto p = std::get_if<T>(&v_)) return *p;
        return default_value;
    }
}

using Dictionary = std::unordered_map<String, Variant>;
using ElementAttributes = std::map<String, Variant>;

// Reads a value from a dictionary, or the default when absent.
template <typename T>
T Get(const Dictionary& d, const String& key, T default_value) {
    auto it = d.find(key);
    if (it == d.end()) return default_value;
    return it->second.Get<T>(default_value);
}

}  // namespace Rml
