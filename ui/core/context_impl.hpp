// Private record of a context.
#pragma once

#include <algorithm>

#include "ui/core/limits.hpp"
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
    // Input (ui/input): the pointer, the element the pressed button went down on, the last
    // click for double clicks, and the held modifier keys.
    Vector2f mouse;
    bool mouse_inside = false;
    Element* active = nullptr;
    int active_button = -1;
    Element* last_click = nullptr;
    double last_click_time = -1;
    int modifiers = 0;
    bool input_consumed = false;  // set by a control that used the key or text being delivered
    bool all_dirty = true;  // dimensions or pixel ratio changed
    UpdateStatistics stats;

    Element* scroll_drag = nullptr;  // the scroll area whose bar is being dragged

    // Elements with running transitions or animations: restyled every update.
    Vector<Element*> animating;
    double frame_time = 0;

    void ForgetElement(Element* e) {
        for (Element** p : {&hover, &focus, &active, &last_click, &scroll_drag})
            if (*p == e) *p = nullptr;
        if (!animating.empty()) animating.erase(std::remove(animating.begin(), animating.end(), e), animating.end());
    }
    // The parent of a removed subtree stays hovered, so its :hover chain is cleared later.
    void ForgetSubtree(Element* e) {
        if (hover && e->Contains(hover)) hover = Detail::S(e).parent;
        for (Element** p : {&focus, &active, &last_click, &scroll_drag})
            if (*p && e->Contains(*p)) *p = nullptr;
        if (!animating.empty())
            animating.erase(std::remove_if(animating.begin(), animating.end(), [&](Element* a) { return e->Contains(a); }),
                            animating.end());
    }
    void PullToFront(ElementDocument* doc);
    void UpdateStylesOnly();
    void UpdateLayoutOnly();
    bool in_update = false;
    int64_t style_work_left = Detail::kMaxStyleWorkPerUpdate;  // what restyling may still spend until the next Update
};

}  // namespace Rml
