// The player camera: the camera manager with its view target, pending target, blends and the
// cached point of view, the controller's SetViewTargetWithBlend, the mod's camera rig blueprint
// and the world-partition streaming source component.
#include "sim/content/camera_content.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <cstdio>

#include "platform/window/window.hpp"

namespace VekSim {

namespace {

// Angles are kept in degrees throughout and converted with this only where a cmath function needs
// radians.
constexpr double kPi = 3.14159265358979323846;
// Where the game's follow camera sits relative to the pawn, in centimetres.
constexpr double kFollowDistance = 300.0;
constexpr double kFollowHeight = 100.0;

// Passed around by value, so a view can be computed and blended freely before write_pov stores the
// result in the manager.
struct View {
    E::FVector location;
    E::FVector rotation;  // pitch, yaw, roll
    double fov = 90.0;
};

// A property can still point to an object that has been marked as garbage, so a null test alone is
// not enough before reading from it.
bool usable(UObject* object) { return object != nullptr && !object->IsGarbage(); }

// The returned accessor points into the manager itself, so setting a value through it changes the
// manager. The name has to be a struct property of the manager's class, because the lookup and the
// cast are used directly.
E::Parms view_target(UObject* manager, std::u16string_view name) {
    FProperty* property = manager->GetPropertyByNameInChain(std::u16string(name).c_str());
    auto* structure = CastField<FStructProperty>(property);
    return E::Parms(structure->GetStruct(), property->ContainerPtrToValuePtr<void>(manager));
}

// Goes down two levels: view_target resolves the outer cache struct, and its POV member is then
// wrapped the same way. Writes through the result land in the manager's cache.
E::Parms cached_pov(UObject* manager) {
    E::Parms cache = view_target(manager, u"CameraCachePrivate");
    auto* structure = CastField<FStructProperty>(cache.property(u"POV"));
    return E::Parms(structure->GetStruct(), cache.value_ptr(u"POV"));
}

// What a target shows: a rig its three variables, any other actor the follow camera behind it.
View view_of(UObject* target, UObject* controller) {
    View view;
    // With nothing to look at, the default View with its 90 degree field of view is returned, so
    // callers need no separate case for a lost target.
    if (!usable(target)) return view;
    // A rig is recognised by its variable and not by its class, so no class lookup is needed for
    // each view.
    if (target->GetPropertyByNameInChain(u"VekMPCameraLocation") != nullptr) {
        auto f = E::fields(target);
        view.location = f.get_vector(u"VekMPCameraLocation");
        view.rotation = f.get_vector(u"VekMPCameraRotation");
        view.fov = f.get<float>(u"VekMPCameraFOV");
        return view;
    }
    UObject* root = root_component(target);
    const E::FVector at = root != nullptr ? E::fields(root).get_vector(u"RelativeLocation") : E::FVector{};
    // The follow camera looks down by a fixed 10 degrees. Only the yaw is taken from the
    // controller, so the control pitch does not tilt this view, and without a usable controller
    // the yaw stays 0.
    E::FVector rotation{-10.0, 0.0, 0.0};
    if (usable(controller)) rotation.Y = E::fields(controller).get_vector(u"ControlRotation").Y;
    const double yaw = rotation.Y * kPi / 180.0;
    // The camera is moved back along the yaw on the ground plane and then raised. For a pawn at
    // the origin with yaw 90, cos is 0 and sin is 1, which puts the camera at (0, -300, 100).
    view.location = {at.X - kFollowDistance * std::cos(yaw), at.Y - kFollowDistance * std::sin(yaw), at.Z + kFollowHeight};
    view.rotation = rotation;
    return view;
}

// Maps the elapsed fraction of a blend to a weight, with t clamped first so the weight cannot
// overshoot. For t = 0.25 and exponent 2, ease in gives 0.0625, ease out 0.4375, ease in and out
// 0.125, and other function values keep the linear 0.25.
double blend_alpha(double t, uint8 function, double exponent) {
    t = std::clamp(t, 0.0, 1.0);
    switch (function) {
        case 2: return std::pow(t, exponent);                       // ease in
        case 3: return 1.0 - std::pow(1.0 - t, exponent);           // ease out
        // The second half mirrors the first and both meet at 0.5. With exponent 2, t = 0.25 gives
        // 0.125 and t = 0.75 gives 0.875.
        case 4: return t < 0.5 ? 0.5 * std::pow(2.0 * t, exponent)  // ease in and out
                               : 1.0 - 0.5 * std::pow(2.0 * (1.0 - t), exponent);
        default: return t;
    }
}

// Turns the short way round, because std::remainder brings the difference into -180 to 180. From
// 350 to 10 the raw difference of -340 becomes 20, so alpha 0.5 gives 360. The result is not
// wrapped back into a fixed range.
double lerp_angle(double from, double to, double alpha) {
    const double delta = std::remainder(to - from, 360.0);
    return from + delta * alpha;
}

// Location and field of view are mixed linearly, while each rotation axis goes through lerp_angle
// so that a yaw crossing 0/360 does not spin the camera the long way.
View blend(const View& from, const View& to, double a) {
    View out;
    out.location = {from.location.X + (to.location.X - from.location.X) * a,
                    from.location.Y + (to.location.Y - from.location.Y) * a,
                    from.location.Z + (to.location.Z - from.location.Z) * a};
    out.rotation = {lerp_angle(from.rotation.X, to.rotation.X, a), lerp_angle(from.rotation.Y, to.rotation.Y, a),
                    lerp_angle(from.rotation.Z, to.rotation.Z, a)};
    out.fov = from.fov + (to.fov - from.fov) * a;
    return out;
}

// The cached point of view is what DeprojectScreenPositionToWorld and camera_view_json read, so a
// view change becomes visible to them only through this call.
void write_pov(UObject* manager, const View& view) {
    E::Parms pov = cached_pov(manager);
    pov.set_vector(u"Location", view.location);
    pov.set_vector(u"Rotation", view.rotation);
    pov.set<float>(u"FOV", static_cast<float>(view.fov));
}

// One camera update: a lost view target falls back to the controller's pawn, a running blend
// advances (the pending target takes over when it ends), and the point of view is cached.
void update_camera(UObject* manager, float delta) {
    auto f = E::fields(manager);
    UObject* controller = f.get<UObject*>(u"PCOwner");
    E::Parms current = view_target(manager, u"ViewTarget");
    E::Parms pending = view_target(manager, u"PendingViewTarget");
    // This has to come before the fallback below, which tests the pending target for null. A
    // garbage pointer left here would hold back the fallback and then be used as the blend's
    // destination.
    if (!usable(pending.get<UObject*>(u"Target"))) pending.set<UObject*>(u"Target", nullptr);
    // The pawn steps in only when no target is pending; otherwise the end of the blend replaces
    // the lost target anyway.
    if (!usable(current.get<UObject*>(u"Target")) && pending.get<UObject*>(u"Target") == nullptr && usable(controller)) {
        UObject* pawn = E::fields(controller).get<UObject*>(u"Pawn");
        // Without a usable pawn the target becomes null, so no pointer to a garbage object is
        // kept.
        current.set<UObject*>(u"Target", usable(pawn) ? pawn : nullptr);
    }
    // Views are recomputed from the actors on each update instead of being frozen when a blend
    // starts, so a blend keeps following targets that move.
    View view = view_of(current.get<UObject*>(u"Target"), controller);
    if (UObject* next = pending.get<UObject*>(u"Target")) {
        // Taken by reference, so the addition below is stored in the manager and carries over to
        // the next update.
        float& elapsed = f.ref<float>(u"BlendTimeElapsed");
        const float total = f.get<float>(u"BlendTimeTotal");
        elapsed += delta;
        // A blend of 0.5 seconds updated every 0.2 seconds uses the fractions 0.4 and 0.8, then
        // reaches 0.6 seconds on the third update and switches over. Handling the end here also
        // keeps a total of zero away from the division below.
        if (elapsed >= total) {
            current.set<UObject*>(u"Target", next);
            pending.set<UObject*>(u"Target", nullptr);
            // The view is taken again from the new target, so the last frame of the blend lands
            // exactly on it.
            view = view_of(next, controller);
        } else {
            view = blend(view, view_of(next, controller), blend_alpha(elapsed / total, f.get<uint8>(u"BlendFunction"),
                                                                      f.get<float>(u"BlendExponent")));
        }
    }
    write_pov(manager, view);
}

// MinimalViewInfo has to be finished first because both other structs embed it. Only the cache
// struct is returned; the caller finds TViewTarget by its path.
UScriptStruct* register_view_structs() {
    UScriptStruct* info = E::StructBuilder(u"/Script/Engine.MinimalViewInfo")
                              .add(E::Prop::Struct(u"Location", E::vector_struct()))
                              .add(E::Prop::Struct(u"Rotation", E::rotator_struct()))
                              .add(E::Prop::Float(u"FOV"))
                              .finish();
    E::StructBuilder(u"/Script/Engine.TViewTarget")
        .add(E::Prop::Object(u"Target", find_class(u"/Script/Engine.Actor")))
        .add(E::Prop::Struct(u"POV", info))
        .finish();
    return E::StructBuilder(u"/Script/Engine.CameraCacheEntry")
        .add(E::Prop::Float(u"Timestamp"))
        .add(E::Prop::Struct(u"POV", info))
        .finish();
}

void register_set_view_target() {
    UClass* controller = find_class(u"/Script/Engine.PlayerController");
    E::FunctionBuilder(controller, u"SetViewTargetWithBlend")
        .param(E::Prop::Object(u"NewViewTarget", find_class(u"/Script/Engine.Actor")))
        .param(E::Prop::Float(u"BlendTime"))
        .param(E::Prop::Byte(u"BlendFunc"))
        .param(E::Prop::Float(u"BlendExp"))
        .param(E::Prop::Bool(u"bLockOutgoing"))
        .body([](UObject* self, E::Parms& p) {
            UObject* manager = E::fields(self).get<UObject*>(u"PlayerCameraManager");
            UObject* target = p.get<UObject*>(u"NewViewTarget");
            // An unusable manager or target makes the call do nothing, so the present target and a
            // running blend go on unchanged.
            if (!usable(manager) || !usable(target)) return;
            E::Parms current = view_target(manager, u"ViewTarget");
            E::Parms pending = view_target(manager, u"PendingViewTarget");
            const float time = p.get<float>(u"BlendTime");
            // A time of zero or less is a cut. The cache is written at once, so code reading the
            // view straight after this call does not have to wait for the next camera update.
            if (time <= 0.0f) {
                current.set<UObject*>(u"Target", target);
                pending.set<UObject*>(u"Target", nullptr);
                write_pov(manager, view_of(target, self));
                return;
            }
            // Asking for the actor already in view cancels the pending blend; the next update then
            // shows that actor directly.
            if (current.get<UObject*>(u"Target") == target) {
                pending.set<UObject*>(u"Target", nullptr);
                return;
            }
            auto f = E::fields(manager);
            // ViewTarget stays as it is, since update_camera blends away from it. A call during a
            // running blend therefore swaps the destination and restarts the clock, with the old
            // view target as the starting point again.
            pending.set<UObject*>(u"Target", target);
            f.set<float>(u"BlendTimeElapsed", 0.0f);
            f.set<float>(u"BlendTimeTotal", time);
            f.set<uint8>(u"BlendFunction", p.get<uint8>(u"BlendFunc"));
            f.set<float>(u"BlendExponent", p.get<float>(u"BlendExp"));
        })
        .finish();
}

// The view ray through a point of the game window's client area: from the cached point of view,
// with its horizontal field of view spread over the window's width.
void register_deproject() {
    UClass* controller = find_class(u"/Script/Engine.PlayerController");
    E::FunctionBuilder(controller, u"DeprojectScreenPositionToWorld")
        .param(E::Prop::Float(u"ScreenX"))
        .param(E::Prop::Float(u"ScreenY"))
        .out(E::Prop::Struct(u"WorldLocation", E::vector_struct()))
        .out(E::Prop::Struct(u"WorldDirection", E::vector_struct()))
        .ret(E::Prop::Bool(u""))
        .body([](UObject* self, E::Parms& p) {
            // Failure is the default result, so the early return below needs no extra work.
            p.set_bool(u"ReturnValue", false);
            UObject* manager = E::fields(self).get<UObject*>(u"PlayerCameraManager");
            using namespace VekMP::Platform;
            WindowSystem& windows = window_system();
            const WindowHandle window = main_window_of_process(windows.top_level_windows(), current_process_id());
            int x = 0, y = 0, width = 0, height = 0;
            if (!usable(manager) || window == 0 || !windows.client_rect(window, x, y, width, height) || width <= 0 ||
                height <= 0)
                return;
            E::Parms pov = cached_pov(manager);
            const E::FVector location = pov.get_vector(u"Location");
            const E::FVector rotation = pov.get_vector(u"Rotation");
            // A cached field of view that is not positive is replaced by 90, as it would give no
            // usable ray spread.
            const double fov = pov.get<float>(u"FOV") > 0.0f ? pov.get<float>(u"FOV") : 90.0;
            // Half the field of view in radians is fov * pi / 360. At 90 degrees this is the
            // tangent of 45 degrees, which is 1.
            const double half = std::tan(fov * kPi / 360.0);
            // Maps the window's width onto -half to +half. With a width of 1920 and a 90 degree
            // view, x = 1440 gives 0.5.
            const double right = (2.0 * p.get<float>(u"ScreenX") / width - 1.0) * half;
            // Screen Y grows downwards, hence the flipped sign. Scaling by height / width gives
            // pixels the same size on both axes: at 1920 by 1080 and 90 degrees, the top edge is
            // at 0.5625.
            const double up = (1.0 - 2.0 * p.get<float>(u"ScreenY") / height) * half * height / width;
            const double pitch = rotation.X * kPi / 180.0, yaw = rotation.Y * kPi / 180.0;
            // Forward, right and up are perpendicular unit axes built from pitch and yaw. With
            // both at zero they are +X, +Y and +Z.
            const E::FVector f{std::cos(pitch) * std::cos(yaw), std::cos(pitch) * std::sin(yaw), std::sin(pitch)};
            const E::FVector r{-std::sin(yaw), std::cos(yaw), 0.0};
            const E::FVector u{-std::sin(pitch) * std::cos(yaw), -std::sin(pitch) * std::sin(yaw), std::cos(pitch)};
            E::FVector d{f.X + r.X * right + u.X * up, f.Y + r.Y * right + u.Y * up, f.Z + r.Z * right + u.Z * up};
            // The length is at least 1, because a full unit of forward is perpendicular to the
            // other two parts, so the division cannot be by zero.
            const double length = std::sqrt(d.X * d.X + d.Y * d.Y + d.Z * d.Z);
            d = {d.X / length, d.Y / length, d.Z / length};
            p.set_vector(u"WorldLocation", location);
            p.set_vector(u"WorldDirection", d);
            p.set_bool(u"ReturnValue", true);
        })
        .finish();
}

// The mod's rig blueprint: an actor whose camera follows its three variables every frame.
void register_camera_rig() {
    const std::u16string path = u"/Game/VekMP/Camera/BP_VekMPCameraRig.BP_VekMPCameraRig_C";
    // The path is captured by value because the callback is kept by the asset table and outlives
    // this function. The class is built inside the callback, not at registration.
    E::register_asset(path, [path](UPackage*, FName) -> UObject* {
        UClass* scene = find_class(u"/Script/Engine.SceneComponent");
        return E::ClassBuilder(path, find_class(u"/Script/Engine.Actor"))
            .add(E::Prop::Struct(u"VekMPCameraLocation", E::vector_struct()))
            .add(E::Prop::Struct(u"VekMPCameraRotation", E::rotator_struct()))
            .add(E::Prop::Float(u"VekMPCameraFOV"))
            .construct([scene](UObject* self) {
                // Both the tick below and root_component lookups on a rig depend on this
                // component, so it is created with the actor.
                E::fields(self).set<UObject*>(u"RootComponent", create_component(self, scene, u"CameraRoot"));
                E::fields(self).set<float>(u"VekMPCameraFOV", 90.0f);
            })
            .tick([](UObject* self, float) {
                // This keeps the rig's root in step with its variables. The camera view does not
                // depend on it, since view_of reads the variables themselves.
                if (UObject* root = root_component(self)) {
                    E::fields(root).set_vector(u"RelativeLocation", E::fields(self).get_vector(u"VekMPCameraLocation"));
                    E::fields(root).set_vector(u"RelativeRotation", E::fields(self).get_vector(u"VekMPCameraRotation"));
                }
            })
            .finish();
    });
}

void register_streaming_source() {
    UClass* streaming = E::ClassBuilder(u"/Script/Engine.WorldPartitionStreamingSourceComponent",
                                        find_class(u"/Script/Engine.ActorComponent"))
                            .add(E::Prop::Bitfield(u"bStreamingSourceEnabled"))
                            .add(E::Prop::Bool(u"bRegistered"))
                            .construct([](UObject* c) { E::fields(c).set_bool(u"bStreamingSourceEnabled", true); })
                            .finish();
    E::FunctionBuilder(streaming, u"DisableStreamingSource")
        .body([](UObject* self, E::Parms&) { E::fields(self).set_bool(u"bStreamingSourceEnabled", false); })
        .finish();
}

// Seventeen significant digits are enough to read a double back exactly. JSON has no form for
// infinity or NaN, so these are written as 0.
std::string number(double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.17g", std::isfinite(value) ? value : 0.0);
    return buffer;
}

std::string vector_text(const E::FVector& v) { return "[" + number(v.X) + "," + number(v.Y) + "," + number(v.Z) + "]"; }

// Quotes, backslashes and anything outside printable ASCII become '?', so the text needs no JSON
// escaping. A missing or garbage object gives a bare null without quotes.
std::string path_text(UObject* object) {
    if (!usable(object)) return "null";
    std::string out = "\"";
    for (char16_t c : object->GetPathName()) out.push_back(c < 0x20 || c > 0x7E || c == u'"' || c == u'\\' ? '?' : static_cast<char>(c));
    return out + "\"";
}

}  // namespace

// The structs must be registered first, because the class embeds them and TViewTarget is looked up
// by path on the next line.
void register_player_camera_manager(UClass* actor) {
    UScriptStruct* cache = register_view_structs();
    UScriptStruct* target = find_struct(u"/Script/Engine.TViewTarget");
    E::ClassBuilder(u"/Script/Engine.PlayerCameraManager", actor)
        .add(E::Prop::Object(u"PCOwner", nullptr))
        .add(E::Prop::Struct(u"ViewTarget", target))
        .add(E::Prop::Struct(u"PendingViewTarget", target))
        .add(E::Prop::Struct(u"CameraCachePrivate", cache))
        .add(E::Prop::Float(u"BlendTimeElapsed"))
        .add(E::Prop::Float(u"BlendTimeTotal"))
        .add(E::Prop::Byte(u"BlendFunction"))
        .add(E::Prop::Float(u"BlendExponent"))
        .tick(update_camera)
        .finish();
}

// The classes extended or derived from here are found by path, so PlayerController, Actor and
// ActorComponent have to be registered before this runs.
void register_camera_content() {
    register_set_view_target();
    register_deproject();
    register_camera_rig();
    register_streaming_source();
}

std::string camera_view_json(UObject* actor) {
    if (!usable(actor) || !actor->IsA(find_class(u"/Script/Engine.PlayerCameraManager"))) return {};
    // The dump reports the cached view as last written, not a fresh computation, so a target that
    // has moved since shows up after the next camera update.
    E::Parms pov = cached_pov(actor);
    return "{\"target\":" + path_text(view_target(actor, u"ViewTarget").get<UObject*>(u"Target")) +
           ",\"pending\":" + path_text(view_target(actor, u"PendingViewTarget").get<UObject*>(u"Target")) +
           ",\"location\":" + vector_text(pov.get_vector(u"Location")) + ",\"rotation\":" +
           vector_text(pov.get_vector(u"Rotation")) + ",\"fov\":" + number(pov.get<float>(u"FOV")) + "}";
}

}  // namespace VekSim
