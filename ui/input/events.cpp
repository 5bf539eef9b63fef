// Event dispatch through the capture, target and bubble phases, and the default actions after it.
#include <algorithm>

#include "ui/input/events.hpp"

namespace Rml {

using Detail::Access;
using Detail::ListenerEntry;
using Detail::S;
using Detail::ElementState;

bool Element::DispatchEvent(const String& type, const Dictionary& parameters, bool interruptible) {
    Event ev(this, type, parameters, interruptible);
    // Listeners may destroy elements of the path: each one is watched through a weak token and
    // delivery ends when the target or the next element is gone.
    struct Step {
        Element* element;
        std::weak_ptr<char> alive;
    };
    Vector<Step> path;
    for (Element* e = this; e; e = S(e).parent) {
        ElementState& es = S(e);
        if (!es.alive) es.alive = std::make_shared<char>();
        path.push_back({e, es.alive});
    }
    auto gone = [&](size_t i) { return path[0].alive.expired() || path[i].alive.expired(); };
    auto run = [&](size_t i, EventPhase phase) {
        if (gone(i)) return false;
        Element* e = path[i].element;
        // Copy: listeners may add or remove listeners.
        const Vector<ListenerEntry> entries = S(e).listeners;
        Access::SetPhase(ev, phase, e);
        for (const ListenerEntry& l : entries) {
            if (l.event != type) continue;
            const bool wanted = phase == EventPhase::Target || (phase == EventPhase::Capture) == l.capture;
            if (!wanted) continue;
            if (gone(i)) return false;
            // Skip a listener removed by an earlier one.
            const auto& now = S(e).listeners;
            if (std::none_of(now.begin(), now.end(), [&](const ListenerEntry& n) {
                    return n.listener == l.listener && n.event == l.event && n.capture == l.capture;
                }))
                continue;
            l.listener->ProcessEvent(ev);
            if (!ev.IsImmediatePropagating()) break;
        }
        return !gone(i);
    };
    for (size_t i = path.size(); i-- > 1;) {
        if (!run(i, EventPhase::Capture) || !ev.IsPropagating()) return false;
    }
    if (!run(0, EventPhase::Target) || !ev.IsPropagating()) return false;
    for (size_t i = 1; i < path.size(); ++i) {
        if (!run(i, EventPhase::Bubble) || !ev.IsPropagating()) return false;
    }
    return true;
}

namespace Detail {

bool DispatchWithDefault(Element* target, const String& type, const Dictionary& parameters, bool interruptible) {
    if (!target) return true;
    if (!S(target).alive) S(target).alive = std::make_shared<char>();
    std::weak_ptr<char> alive = S(target).alive;
    const bool propagated = target->DispatchEvent(type, parameters, interruptible);
    // Default actions run on the target and its ancestors, whatever the listeners did with the
    // propagation; each element acts only on the events it owns.
    if (alive.expired()) return propagated;
    Event ev(target, type, parameters, interruptible);
    Vector<std::pair<Element*, std::weak_ptr<char>>> path;
    for (Element* e = target; e; e = S(e).parent) {
        if (!S(e).alive) S(e).alive = std::make_shared<char>();
        path.emplace_back(e, S(e).alive);
    }
    for (auto& [e, token] : path) {
        if (token.expired() || alive.expired() || Access::DefaultDone(ev)) break;
        Access::SetPhase(ev, e == target ? EventPhase::Target : EventPhase::Bubble, e);
        Access::DefaultAction(e, ev);
    }
    return propagated;
}

void AddModifierParameters(Dictionary& parameters, int modifiers) {
    parameters["ctrl_key"] = int((modifiers & Input::KM_CTRL) != 0);
    parameters["shift_key"] = int((modifiers & Input::KM_SHIFT) != 0);
    parameters["alt_key"] = int((modifiers & Input::KM_ALT) != 0);
    parameters["meta_key"] = int((modifiers & Input::KM_META) != 0);
    parameters["caps_lock_key"] = int((modifiers & Input::KM_CAPSLOCK) != 0);
    parameters["num_lock_key"] = int((modifiers & Input::KM_NUMLOCK) != 0);
    parameters["scroll_lock_key"] = int((modifiers & Input::KM_SCROLLLOCK) != 0);
}

}  // namespace Detail
}  // namespace Rml
