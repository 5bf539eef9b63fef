// string.find, string.match, string.gmatch and string.gsub of the sandbox: the standard Lua
// pattern language, matched by our own matcher that counts its steps against the call's
// instruction budget and deadline. The library's matcher backtracks without any limit inside one
// C call, where the count hook never runs ('.-.-.-.-b' over a few thousand characters takes
// hours); here every step is paid for and the call ends with the hook's own limit error.
// Plain searches use a linear-time substring search.

#include <cctype>
#include <cstddef>
#include <cstring>
#include <string.h>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include "runtime/scripting/script_resource.hpp"

namespace VekMP::Client {

namespace {

using Impl = ClientScriptRuntime::Impl;

constexpr int kMaxCaptures = 32;
constexpr int kMaxMatchDepth = 200;
constexpr std::ptrdiff_t kCapUnfinished = -1;
constexpr std::ptrdiff_t kCapPosition = -2;
constexpr char kEscape = '%';
// Steps are handed to the budget in batches; the deadline is checked with each batch.
constexpr std::uint32_t kStepBatch = 1024;

struct MatchState {
    const char* src_init;
    const char* src_end;
    const char* p_end;
    lua_State* L;
    Impl* resource;
    int level;
    int depth;
    std::uint32_t steps;
    struct {
        const char* init;
        std::ptrdiff_t len;
    } capture[kMaxCaptures];
};

void spend(MatchState& ms, std::uint32_t steps = 1) {
    ms.steps += steps;
    if (ms.steps >= kStepBatch) {
        const std::uint32_t batch = ms.steps;
        ms.steps = 0;
        ms.resource->spend_native_steps(ms.L, batch);
    }
}

void flush_steps(MatchState& ms) {
    if (ms.steps > 0) {
        const std::uint32_t batch = ms.steps;
        ms.steps = 0;
        ms.resource->spend_native_steps(ms.L, batch);
    }
}

int uchar(char c) { return static_cast<unsigned char>(c); }

int check_capture(MatchState& ms, int l) {
    l -= '1';
    if (l < 0 || l >= ms.level || ms.capture[l].len == kCapUnfinished) {
        return luaL_error(ms.L, "invalid capture index");
    }
    return l;
}

int capture_to_close(MatchState& ms) {
    int level = ms.level;
    for (level--; level >= 0; level--) {
        if (ms.capture[level].len == kCapUnfinished) return level;
    }
    return luaL_error(ms.L, "invalid pattern capture");
}

const char* class_end(MatchState& ms, const char* p) {
    const char c = *p++;
    if (c == kEscape) {
        if (p >= ms.p_end) luaL_error(ms.L, "malformed pattern (ends with '%%')");
        return p + 1;
    }
    if (c == '[') {
        if (p < ms.p_end && *p == '^') p++;
        // The first character of a set is never its end: "[]]" is a set of ']'.
        do {
            if (p >= ms.p_end) luaL_error(ms.L, "malformed pattern (missing ']')");
            const char d = *p++;
            if (d == kEscape && p < ms.p_end) p++;
        } while (p >= ms.p_end || *p != ']');
        return p + 1;
    }
    return p;
}

bool match_class(int c, int cl) {
    bool res;
    switch (std::tolower(cl)) {
        case 'a': res = std::isalpha(c) != 0; break;
        case 'c': res = std::iscntrl(c) != 0; break;
        case 'd': res = std::isdigit(c) != 0; break;
        case 'l': res = std::islower(c) != 0; break;
        case 'p': res = std::ispunct(c) != 0; break;
        case 's': res = std::isspace(c) != 0; break;
        case 'u': res = std::isupper(c) != 0; break;
        case 'w': res = std::isalnum(c) != 0; break;
        case 'x': res = std::isxdigit(c) != 0; break;
        case 'z': res = c == 0; break;
        default: return cl == c;
    }
    return std::isupper(cl) ? !res : res;
}

// p points at '[', ec at the closing ']'.
bool match_bracket_class(int c, const char* p, const char* ec) {
    bool sig = true;
    if (*(p + 1) == '^') {
        sig = false;
        p++;
    }
    while (++p < ec) {
        if (*p == kEscape) {
            p++;
            if (match_class(c, uchar(*p))) return sig;
        } else if (*(p + 1) == '-' && p + 2 < ec) {
            p += 2;
            if (uchar(*(p - 2)) <= c && c <= uchar(*p)) return sig;
        } else if (uchar(*p) == c) {
            return sig;
        }
    }
    return !sig;
}

bool single_match(MatchState& ms, const char* s, const char* p, const char* ep) {
    if (s >= ms.src_end) return false;
    const int c = uchar(*s);
    switch (*p) {
        case '.': return true;
        case kEscape: return match_class(c, uchar(*(p + 1)));
        case '[': return match_bracket_class(c, p, ep - 1);
        default: return uchar(*p) == c;
    }
}

const char* match(MatchState& ms, const char* s, const char* p);

const char* match_balance(MatchState& ms, const char* s, const char* p) {
    if (p + 1 >= ms.p_end) luaL_error(ms.L, "unbalanced pattern");
    if (s >= ms.src_end || *s != *p) return nullptr;
    const char b = *p;
    const char e = *(p + 1);
    int cont = 1;
    while (++s < ms.src_end) {
        spend(ms);
        if (*s == e) {
            if (--cont == 0) return s + 1;
        } else if (*s == b) {
            cont++;
        }
    }
    return nullptr;
}

const char* max_expand(MatchState& ms, const char* s, const char* p, const char* ep) {
    std::ptrdiff_t i = 0;
    while (single_match(ms, s + i, p, ep)) {
        spend(ms);
        i++;
    }
    // Tries the longest repetition first, then shorter ones.
    while (i >= 0) {
        spend(ms);
        const char* res = match(ms, s + i, ep + 1);
        if (res != nullptr) return res;
        i--;
    }
    return nullptr;
}

const char* min_expand(MatchState& ms, const char* s, const char* p, const char* ep) {
    for (;;) {
        spend(ms);
        const char* res = match(ms, s, ep + 1);
        if (res != nullptr) return res;
        if (single_match(ms, s, p, ep)) {
            s++;
        } else {
            return nullptr;
        }
    }
}

const char* start_capture(MatchState& ms, const char* s, const char* p, std::ptrdiff_t what) {
    if (ms.level >= kMaxCaptures) luaL_error(ms.L, "too many captures");
    ms.capture[ms.level].init = s;
    ms.capture[ms.level].len = what;
    ms.level++;
    const char* res = match(ms, s, p);
    if (res == nullptr) ms.level--;
    return res;
}

const char* end_capture(MatchState& ms, const char* s, const char* p) {
    const int l = capture_to_close(ms);
    ms.capture[l].len = s - ms.capture[l].init;
    const char* res = match(ms, s, p);
    if (res == nullptr) ms.capture[l].len = kCapUnfinished;
    return res;
}

const char* match_capture(MatchState& ms, const char* s, int l) {
    l = check_capture(ms, l);
    const std::size_t len = static_cast<std::size_t>(ms.capture[l].len);
    spend(ms, static_cast<std::uint32_t>(1 + len / 64));
    if (static_cast<std::size_t>(ms.src_end - s) >= len && std::memcmp(ms.capture[l].init, s, len) == 0) {
        return s + len;
    }
    return nullptr;
}

struct DepthGuard {
    MatchState& ms;
    explicit DepthGuard(MatchState& state) : ms(state) {
        if (++ms.depth > kMaxMatchDepth) luaL_error(ms.L, "pattern too complex");
    }
    ~DepthGuard() { --ms.depth; }
};

const char* match(MatchState& ms, const char* s, const char* p) {
    DepthGuard guard(ms);
    for (;;) {
        spend(ms);
        if (p == ms.p_end) return s;
        switch (*p) {
            case '(':
                if (p + 1 < ms.p_end && *(p + 1) == ')') return start_capture(ms, s, p + 2, kCapPosition);
                return start_capture(ms, s, p + 1, kCapUnfinished);
            case ')':
                return end_capture(ms, s, p + 1);
            case kEscape:
                if (p + 1 < ms.p_end) {
                    if (*(p + 1) == 'b') {
                        s = match_balance(ms, s, p + 2);
                        if (s == nullptr) return nullptr;
                        p += 4;
                        continue;
                    }
                    if (*(p + 1) == 'f') {
                        p += 2;
                        if (p >= ms.p_end || *p != '[') luaL_error(ms.L, "missing '[' after '%%f' in pattern");
                        const char* ep = class_end(ms, p);
                        const int previous = s == ms.src_init ? 0 : uchar(*(s - 1));
                        const int current = s < ms.src_end ? uchar(*s) : 0;
                        if (!match_bracket_class(previous, p, ep - 1) && match_bracket_class(current, p, ep - 1)) {
                            p = ep;
                            continue;
                        }
                        return nullptr;
                    }
                    if (std::isdigit(uchar(*(p + 1)))) {
                        s = match_capture(ms, s, uchar(*(p + 1)));
                        if (s == nullptr) return nullptr;
                        p += 2;
                        continue;
                    }
                }
                break;
            case '$':
                if (p + 1 == ms.p_end) return s == ms.src_end ? s : nullptr;
                break;
            default:
                break;
        }
        const char* ep = class_end(ms, p);
        const bool m = single_match(ms, s, p, ep);
        if (ep < ms.p_end) {
            switch (*ep) {
                case '?': {
                    if (m) {
                        const char* res = match(ms, s + 1, ep + 1);
                        if (res != nullptr) return res;
                    }
                    p = ep + 1;
                    continue;
                }
                case '*': return max_expand(ms, s, p, ep);
                case '+': return m ? max_expand(ms, s + 1, p, ep) : nullptr;
                case '-': return min_expand(ms, s, p, ep);
                default: break;
            }
        }
        if (!m) return nullptr;
        s++;
        p = ep;
    }
}

void push_one_capture(MatchState& ms, int i, const char* s, const char* e) {
    if (i >= ms.level) {
        if (i == 0) {
            lua_pushlstring(ms.L, s, static_cast<std::size_t>(e - s));
        } else {
            luaL_error(ms.L, "invalid capture index");
        }
        return;
    }
    const std::ptrdiff_t l = ms.capture[i].len;
    if (l == kCapUnfinished) luaL_error(ms.L, "unfinished capture");
    if (l == kCapPosition) {
        lua_pushinteger(ms.L, ms.capture[i].init - ms.src_init + 1);
    } else {
        lua_pushlstring(ms.L, ms.capture[i].init, static_cast<std::size_t>(l));
    }
}

int push_captures(MatchState& ms, const char* s, const char* e) {
    const int count = (ms.level == 0 && s != nullptr) ? 1 : ms.level;
    luaL_checkstack(ms.L, count, "too many captures");
    for (int i = 0; i < count; i++) push_one_capture(ms, i, s, e);
    return count;
}

void init_state(MatchState& ms, lua_State* L, Impl& resource, const char* s, std::size_t ls, const char* p,
                std::size_t lp) {
    ms.src_init = s;
    ms.src_end = s + ls;
    ms.p_end = p + lp;
    ms.L = L;
    ms.resource = &resource;
    ms.level = 0;
    ms.depth = 0;
    ms.steps = 0;
}

bool has_specials(const char* p, std::size_t lp) {
    static constexpr char kSpecials[] = "^$*+?.([%-";
    for (std::size_t i = 0; i < lp; ++i) {
        if (std::memchr(kSpecials, p[i], sizeof kSpecials - 1) != nullptr) return true;
    }
    return false;
}

// Start position of a search: negative counts from the end, beyond the end means the end.
std::size_t start_offset(lua_Integer init, std::size_t length) {
    if (init < 0) init += static_cast<lua_Integer>(length);
    else init -= 1;
    if (init < 0) init = 0;
    if (static_cast<std::size_t>(init) > length) return length;
    return static_cast<std::size_t>(init);
}

int find_aux(lua_State* L, Impl& resource, bool find) {
    std::size_t ls = 0;
    std::size_t lp = 0;
    const char* s = luaL_checklstring(L, 1, &ls);
    const char* p = luaL_checklstring(L, 2, &lp);
    const std::size_t init = start_offset(luaL_optinteger(L, 3, 1), ls);
    if (find && (lua_toboolean(L, 4) != 0 || !has_specials(p, lp))) {
        // Two-way search: linear in the subject and the needle, whatever they hold.
        const void* hit = lp == 0 ? s + init : ::memmem(s + init, ls - init, p, lp);
        resource.spend_native_steps(L, (ls - init) / 4096 + 1);
        if (hit != nullptr) {
            const auto at = static_cast<const char*>(hit) - s;
            lua_pushinteger(L, at + 1);
            lua_pushinteger(L, at + static_cast<std::ptrdiff_t>(lp));
            return 2;
        }
        lua_pushnil(L);
        return 1;
    }
    MatchState ms;
    init_state(ms, L, resource, s, ls, p, lp);
    const bool anchor = lp > 0 && *p == '^';
    const char* pattern = anchor ? p + 1 : p;
    const char* s1 = s + init;
    do {
        ms.level = 0;
        ms.depth = 0;
        const char* res = match(ms, s1, pattern);
        if (res != nullptr) {
            flush_steps(ms);
            if (find) {
                lua_pushinteger(L, s1 - s + 1);
                lua_pushinteger(L, res - s);
                return push_captures(ms, nullptr, nullptr) + 2;
            }
            return push_captures(ms, s1, res);
        }
    } while (s1++ < ms.src_end && !anchor);
    flush_steps(ms);
    lua_pushnil(L);
    return 1;
}

int string_find(lua_State* L, Impl& resource) { return find_aux(L, resource, true); }
int string_match(lua_State* L, Impl& resource) { return find_aux(L, resource, false); }

// Upvalues: the resource, the subject, the pattern, the next start offset.
int gmatch_step(lua_State* L) {
    auto* resource = static_cast<Impl*>(lua_touserdata(L, lua_upvalueindex(1)));
    std::size_t ls = 0;
    std::size_t lp = 0;
    const char* s = lua_tolstring(L, lua_upvalueindex(2), &ls);
    const char* p = lua_tolstring(L, lua_upvalueindex(3), &lp);
    MatchState ms;
    init_state(ms, L, *resource, s, ls, p, lp);
    for (const char* src = s + static_cast<std::size_t>(lua_tointeger(L, lua_upvalueindex(4)));
         src <= ms.src_end; src++) {
        ms.level = 0;
        ms.depth = 0;
        const char* e = match(ms, src, p);
        if (e != nullptr) {
            flush_steps(ms);
            lua_Integer next = e - s;
            if (e == src) next++;  // an empty match moves on by one
            lua_pushinteger(L, next);
            lua_replace(L, lua_upvalueindex(4));
            return push_captures(ms, src, e);
        }
    }
    flush_steps(ms);
    return 0;
}

int string_gmatch(lua_State* L, Impl& resource) {
    luaL_checkstring(L, 1);
    luaL_checkstring(L, 2);
    lua_settop(L, 2);
    lua_pushlightuserdata(L, &resource);
    lua_insert(L, 1);
    lua_pushinteger(L, 0);
    lua_pushcclosure(L, &gmatch_step, 4);
    return 1;
}

void add_string_replacement(MatchState& ms, luaL_Buffer& b, const char* s, const char* e) {
    std::size_t l = 0;
    const char* news = lua_tolstring(ms.L, 3, &l);
    for (std::size_t i = 0; i < l; i++) {
        spend(ms);
        if (news[i] != kEscape) {
            luaL_addchar(&b, news[i]);
            continue;
        }
        i++;
        if (i >= l) break;
        if (!std::isdigit(uchar(news[i]))) {
            luaL_addchar(&b, news[i]);
        } else if (news[i] == '0') {
            luaL_addlstring(&b, s, static_cast<std::size_t>(e - s));
        } else {
            push_one_capture(ms, news[i] - '1', s, e);
            luaL_addvalue(&b);
        }
    }
}

void add_value(MatchState& ms, luaL_Buffer& b, const char* s, const char* e) {
    lua_State* L = ms.L;
    switch (lua_type(L, 3)) {
        case LUA_TNUMBER:
        case LUA_TSTRING:
            add_string_replacement(ms, b, s, e);
            return;
        case LUA_TFUNCTION: {
            flush_steps(ms);
            lua_pushvalue(L, 3);
            const int n = push_captures(ms, s, e);
            lua_call(L, n, 1);
            break;
        }
        case LUA_TTABLE:
            push_one_capture(ms, 0, s, e);
            lua_gettable(L, 3);
            break;
        default:
            break;
    }
    if (lua_toboolean(L, -1) == 0) {
        lua_pop(L, 1);
        lua_pushlstring(L, s, static_cast<std::size_t>(e - s));  // keep the original text
    } else if (lua_isstring(L, -1) == 0) {
        luaL_error(L, "invalid replacement value (a %s)", luaL_typename(L, -1));
    }
    luaL_addvalue(&b);
}

int string_gsub(lua_State* L, Impl& resource) {
    std::size_t srcl = 0;
    std::size_t lp = 0;
    const char* src = luaL_checklstring(L, 1, &srcl);
    const char* p = luaL_checklstring(L, 2, &lp);
    const int tr = lua_type(L, 3);
    const lua_Integer max_s = luaL_optinteger(L, 4, static_cast<lua_Integer>(srcl) + 1);
    luaL_argcheck(L, tr == LUA_TNUMBER || tr == LUA_TSTRING || tr == LUA_TFUNCTION || tr == LUA_TTABLE, 3,
                  "string/function/table expected");
    const bool anchor = lp > 0 && *p == '^';
    const char* pattern = anchor ? p + 1 : p;
    MatchState ms;
    init_state(ms, L, resource, src, srcl, p, lp);
    luaL_Buffer b;
    luaL_buffinit(L, &b);
    lua_Integer n = 0;
    while (n < max_s) {
        ms.level = 0;
        ms.depth = 0;
        const char* e = match(ms, src, pattern);
        if (e != nullptr) {
            n++;
            add_value(ms, b, src, e);
        }
        if (e != nullptr && e > src) {
            src = e;
        } else if (src < ms.src_end) {
            luaL_addchar(&b, *src++);
        } else {
            break;
        }
        if (anchor) break;
    }
    flush_steps(ms);
    luaL_addlstring(&b, src, static_cast<std::size_t>(ms.src_end - src));
    luaL_pushresult(&b);
    lua_pushinteger(L, n);
    return 2;
}

template <int (*Function)(lua_State*, Impl&)>
int pattern_entry(lua_State* L) {
    return Function(L, *static_cast<Impl*>(lua_touserdata(L, lua_upvalueindex(1))));
}

}  // namespace

void install_pattern_functions(lua_State* L, Impl& resource) {
    lua_getfield(L, LUA_GLOBALSINDEX, "string");
    if (lua_type(L, -1) != LUA_TTABLE) {
        lua_pop(L, 1);
        return;
    }
    const struct {
        const char* name;
        lua_CFunction function;
    } functions[] = {
        {"find", &pattern_entry<&string_find>},
        {"match", &pattern_entry<&string_match>},
        {"gmatch", &pattern_entry<&string_gmatch>},
        {"gsub", &pattern_entry<&string_gsub>},
    };
    for (const auto& f : functions) {
        lua_pushlightuserdata(L, &resource);
        lua_pushcclosure(L, f.function, 1);
        lua_setfield(L, -2, f.name);
    }
    lua_pop(L, 1);
}

}  // namespace VekMP::Client
