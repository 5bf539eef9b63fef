// Attaching a scene component to another one's socket, with the engine's attachment rules
// (0 keep relative, 1 keep world, 2 snap to target), and activating a Niagara component.
#include "sim/content/content.hpp"

namespace VekSim {

namespace {

// The parent's "AttachChildren" list without (or with) the child.
void set_attach_child(UObject* parent, UObject* child, bool present) {
    // A component that was never attached has a null old parent, so the detach step can call this
    // without checking first.
    if (parent == nullptr || parent->IsGarbage()) return;
    auto& list = E::fields(parent).ref<FScriptArray>(u"AttachChildren");
    auto** items = static_cast<UObject**>(list.GetData());
    for (int32 i = 0; i < list.Num(); ++i) {
        if (items[i] != child) continue;
        // The child is already listed, and a second entry would survive a later removal, which
        // takes out only one.
        if (present) return;
        // The last entry fills the gap and the tail is dropped, so the order of children is not
        // kept: removing A from [A, B, C] leaves [C, B].
        items[i] = items[list.Num() - 1];
        list.Remove(list.Num() - 1, 1, sizeof(UObject*));
        return;
    }
    if (!present) return;
    const int32 index = list.Add(1, sizeof(UObject*));
    // The data pointer is fetched again because Add may have moved the storage, which leaves items
    // stale.
    static_cast<UObject**>(list.GetData())[index] = child;
}

}  // namespace

void register_component_extras() {
    UClass* scene = find_class(u"/Script/Engine.SceneComponent");
    E::FunctionBuilder(scene, u"K2_AttachToComponent")
        .param(E::Prop::Object(u"Parent", scene))
        .param(E::Prop::Name(u"SocketName"))
        .param(E::Prop::Byte(u"LocationRule"))
        .param(E::Prop::Byte(u"RotationRule"))
        .param(E::Prop::Byte(u"ScaleRule"))
        .param(E::Prop::Bool(u"bWeldSimulatedBodies"))
        .ret(E::Prop::Bool(u""))
        .body([](UObject* self, E::Parms& p) {
            UObject* parent = p.get<UObject*>(u"Parent");
            // Refused before anything changes. A component that is its own parent would make a
            // loop in the attachment chain.
            if (parent == nullptr || parent == self) return;
            auto fields = E::fields(self);
            // The old parent has to be cleaned up before AttachParent is overwritten, as that
            // field is what identifies it. Attaching again to the same parent just moves the child
            // to the end of the list.
            set_attach_child(fields.get<UObject*>(u"AttachParent"), self, false);
            set_attach_child(parent, self, true);
            fields.set<UObject*>(u"AttachParent", parent);
            fields.set<FName>(u"AttachSocketName", p.get<FName>(u"SocketName"));
            if (p.get<uint8>(u"LocationRule") == 2) fields.set_vector(u"RelativeLocation", {});
            if (p.get<uint8>(u"RotationRule") == 2) fields.set_vector(u"RelativeRotation", {});
            // Snapping scale means a factor of one on each axis, whereas location and rotation
            // snap to zero.
            if (p.get<uint8>(u"ScaleRule") == 2) fields.set_vector(u"RelativeScale3D", {1, 1, 1});
            p.set_bool(u"ReturnValue", true);
        })
        .finish();
    E::FunctionBuilder(find_class(u"/Script/Niagara.NiagaraComponent"), u"Activate")
        .param(E::Prop::Bool(u"bReset"))
        .body([](UObject* self, E::Parms&) { E::fields(self).set<bool>(u"bActive", true); })
        .finish();
}

}  // namespace VekSim
