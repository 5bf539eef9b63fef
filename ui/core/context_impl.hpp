// Private record of a context.
#pragma once

#include "ui/dom/element_state.hpp"

namespace Rml {

struct Context::Impl {
    Context* self = nullptr;
    String name;
    Vector2i dimensions;
    float dp_ratio = 1;
    RenderInterface* render_interface = nullptr;
    TextInputHandler* text_input_handler = nullptr;
    UniquePtr<Element> root;                       // parent of every document
    Vector<ElementDocument*> order;                // documents back to front
    Vector<ElementDocument*> pending_unload;
    std::unordered_map<ElementDocument*, UniquePtr<Detail::StyleSheet>> sheets;
    Element* hover = nullptr;
    Element* focus = nullptr;
    bool positions_dirty = true;
    bool all_dirty = true;  // dimensions or pixel ratio changed
    UpdateStatistics stats;

    void ForgetElement(Element* e) {
        if (hover == e) hover = nullptr;
        if (focus == e) focus = nullptr;
    }
    void ForgetSubtree(Element* e) {
        if (hover && e->Contains(hover)) hover = nullptr;
        if (focus && e->Contains(focus)) focus = nullptr;
    }
    void PullToFront(ElementDocument* doc);
    void UpdateStylesOnly();
    void UpdateLayoutOnly();
    bool in_update = false;
};

}  // namespace Rml
