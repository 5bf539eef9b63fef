// The painter: walks a document in paint order and turns it into render interface calls,
// with scissor and clip-mask clipping, transforms and filter layers.
#pragma once

#include "ui/render/render.hpp"
#include "ui/render/shapes.hpp"

namespace Rml {
namespace Detail {

// Walks an element tree from Paint and emits render interface calls, while clips_, the transform
// and layer_ hold the drawing state. Paint recurses through PaintChildren for in-flow content and
// PaintHoisted for positioned descendants, and restores what it changed before returning. After a
// push or pop on clips_, ApplyClip must run so the renderer follows the stack. Finish comes last
// and hands the renderer back without clipping or transform.
class Painter {
public:
    Painter(RenderInterface* ri, Vector2i viewport) : ri_(ri), viewport_(viewport) {}
    void Paint(Element* e);
    void Finish() {
        clips_.clear();
        ApplyClip();
        if (transform_set_) ri_->SetTransform(nullptr);
    }

private:
    struct Clip {
        bool mask = false;
        Rectanglei rect;
        CompiledGeometryHandle geometry = 0;
        Vector2f translation;
        bool has_transform = false;
        Matrix4f transform;
    };
    void BuildGeometry(Element* e);
    void PaintOwn(Element* e);
    Clip PaddingClip(Element* e);
    void PaintChildren(Element* e);
    void PaintHoisted(Element* root, Element* e);
    void ApplyClip();
    void SetTransform(bool has, const Matrix4f& m);
    Rectanglei Region(Vector2f pos, Vector2f size) const;
    Rectanglei TransformedRegion(Vector2f lo, Vector2f hi, float grow) const;
    Rectanglei CurrentScissor() const;
    void ApplyScissorOverride(const Rectanglei& r);

    RenderInterface* ri_;
    Vector2i viewport_;
    Vector<Clip> clips_;
    bool scissor_on_ = false;
    // Meaningful only while scissor_on_ is set; an equal rectangle is then not sent again.
    Rectanglei scissor_applied_;
    size_t masks_applied_ = 0;
    bool mask_on_ = false;
    bool has_transform_ = false;
    bool transform_set_ = false;
    Matrix4f transform_;
    LayerHandle layer_ = 0;
};

}  // namespace Detail
}  // namespace Rml
