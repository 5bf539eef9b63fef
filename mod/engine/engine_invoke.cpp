/*
 * Calls an engine function by name on a live object and logs the call before and after it runs. A
 * shared preparation step finds the function and sizes a zeroed parameter block; the argument, if
 * there is one, is copied to the start of that block, which then goes to ProcessEvent. The calls
 * that return a bool catch exceptions and report them as false, while the one that returns an
 * object lets them through.
 */
#include "mod/engine/engine_invoke.hpp"

#include <cstring>
#include <vector>

#include "mod/engine/engine_anim_calls.hpp"
#include "mod/engine/engine_calls.hpp"
#include "mod/engine/engine_objects.hpp"

namespace VekMP {

using namespace RC::Unreal;

namespace {

// Each byte is sign-extended, so ASCII stays as it is and a byte from 0x80 up lands in the top
// range: 0xE9 becomes 0xFFE9. The message must not be null.
std::u16string widen_message(const char* message) {
    std::u16string out;
    for (const char* c = message; *c != '\0'; ++c) out.push_back(static_cast<char16_t>(static_cast<std::int16_t>(static_cast<signed char>(*c))));
    return out;
}

// The function and a zeroed block of its parameter size (null when it has none), when the target
// is live, the function exists and the argument of `width` bytes fits in the block.
struct Prepared {
    UFunction* function = nullptr;
    std::vector<std::uint8_t> block;
    void* data() { return block.empty() ? nullptr : block.data(); }
};
// Fills `out` only on success. A function whose parameter block is smaller than the argument is
// refused, because the later copy would run past the block.
bool prepare(UObject* target, std::u16string_view name, std::size_t width, Prepared& out) {
    if (!is_live_object(target) || name.empty()) return false;
    // The lookup takes a terminated string, which a view does not promise, so the name is copied
    // first.
    std::u16string text(name);
    UFunction* function = target->GetFunctionByNameInChain(text.c_str());
    if (function == nullptr) return false;
    std::size_t size = function->GetParmsSize();
    if (size < width) return false;
    out.function = function;
    out.block.assign(size, 0);
    return true;
}

// A null `value` means no argument: the required width is then 0 and T is not used for any copy.
// False covers both a refused preparation and an exception.
template <class T>
bool invoke_caught(const char16_t* word, UObject* target, std::u16string_view name, const T* value, std::u16string_view label) {
    const std::u16string w(word);
    note_anim_instance_change();  // any function by name: it may give a mesh another instance
    try {
        Prepared call;
        if (!prepare(target, name, value != nullptr ? sizeof(T) : 0, call)) return false;
        if (value != nullptr) std::memcpy(call.block.data(), value, sizeof(T));
        // Written before the call, so a call that does not come back still leaves its target in
        // the log.
        write_engine_main_log_folded(u"invoke " + w + u": " + std::u16string(label) + u" -> " + call.function->GetFullName());
        target->ProcessEvent(call.function, call.data());
        write_engine_main_log_folded(u"invoke " + w + u" ok: " + std::u16string(label));
        return true;
    } catch (const std::exception& error) {
        write_engine_main_log_folded(u"invoke " + w + u" exception: " + std::u16string(label) + u" -> " + widen_message(error.what()));
        return false;
    } catch (...) {
        write_engine_main_log_folded(u"invoke " + w + u" unknown exception: " + std::u16string(label));
        return false;
    }
}

}  // namespace

bool invoke_zero_arg(UObject* target, std::u16string_view function, std::u16string_view label) {
    // T cannot be deduced from nullptr, so a type is named here; its size plays no part.
    return invoke_caught<std::uint8_t>(u"zero-arg", target, function, nullptr, label);
}

bool invoke_byte_arg(UObject* target, std::u16string_view function, std::uint8_t value, std::u16string_view label) {
    return invoke_caught(u"byte-arg", target, function, &value, label);
}

bool invoke_object_arg(UObject* target, std::u16string_view function, UObject* value, std::u16string_view label) {
    // The address of the pointer is passed, so the block receives the pointer itself and not the
    // object's bytes.
    return invoke_caught(u"object-arg", target, function, &value, label);
}

UObject* invoke_object_return(UObject* target, std::u16string_view function, std::u16string_view label) {
    note_anim_instance_change();
    Prepared call;
    // The block must hold at least a pointer, since the result is read from its start. The block
    // is zeroed, so a function that writes nothing there yields null.
    if (!prepare(target, function, sizeof(UObject*), call)) return nullptr;
    write_engine_main_log_folded(u"invoke object-return: " + std::u16string(label) + u" -> " + call.function->GetFullName());
    target->ProcessEvent(call.function, call.data());
    UObject* result = nullptr;
    std::memcpy(&result, call.block.data(), sizeof(result));
    if (result != nullptr) {
        write_engine_main_log_folded(u"invoke object-return ok: " + std::u16string(label) + u" -> " + result->GetFullName());
    } else {
        write_engine_main_log_folded(u"invoke object-return null: " + std::u16string(label));
    }
    return result;
}

}  // namespace VekMP
