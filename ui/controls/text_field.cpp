// The editing core of text inputs and text areas.
#include "ui/controls/text_field.hpp"

#include <algorithm>

#include "ui/core/context_impl.hpp"
#include "ui/core/globals.hpp"
#include "ui/input/focus.hpp"
#include "ui/text/font.hpp"

namespace Rml {
namespace Detail {
namespace {

// Holds the value, caret, selection and undo history of an editable text and mirrors the value
// into a text node of the owner. Positions are byte offsets into UTF-8 at the starts of
// characters, while the selection and composition calls count characters and convert through
// ByteOf and CharsOf. Typing, pasting and deleting pass through Replace, which filters, limits,
// asks the budget and records undo before Changed updates the display and attribute and reports
// the new size. SetValue is the way in that clears the history and sends no change event.
const char* const kBullet = "\xE2\x80\xA2";

// UTF-8 bytes after the first of a character have the form 10xxxxxx; stepping over them keeps
// offsets at character starts.
bool IsContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Every byte of a multi-byte character counts as a word character, so looking at its first byte is
// enough for the word searches.
bool IsWordChar(char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return u >= 0x80 || std::isalnum(u) || c == '_';
}

}  // namespace

// The owner's child list owns the text node; text_node_ only points to it, and Detach clears that
// pointer.
TextField::TextField(Element* owner, bool multiline, bool password)
    : owner_(owner), multiline_(multiline), password_(password) {
    ElementPtr text = std::make_unique<Element>("#text");
    S(text.get()).is_text = true;
    text_node_ = owner_->AppendChild(std::move(text));
}

// Reads the owner's state, so the owner must still be alive when the field goes.
TextField::~TextField() {
    if (Context* ctx = S(owner_).context)
        if (TextInputHandler* h = ctx->GetTextInputHandler()) h->OnDestroy(this);
    if (TextFieldBudget* budget = GetTextFieldBudget()) budget->TextFieldReleased(owner_);
}

void TextField::SetValue(const String& value) {
    value_ = Filter(value);
    if (const int max = MaxLength(); max >= 0) value_.resize(ByteOf(max));
    if (value_.size() > kMaxTextFieldBytes) {
        size_t keep = kMaxTextFieldBytes;
        while (keep > 0 && IsContinuation(value_[keep])) --keep;
        value_.resize(keep);
    }
    caret_ = anchor_ = value_.size();
    comp_start_ = comp_end_ = 0;
    ClearUndo();
    UpdateDisplay();
    Report(false);
}

// Works out the history size PushUndo would reach, without changing anything, so the budget can be
// asked beforehand. Both must drop old steps by the same rule.
size_t TextField::HistoryAfterPush(size_t value_bytes) const {
    size_t bytes = undo_bytes_ + value_bytes, steps = undo_.size() + 1;
    for (size_t i = 0; i < undo_.size() && (steps > kMaxUndo || bytes > kMaxUndoBytes); ++i) {
        bytes -= undo_[i].value.size();
        --steps;
    }
    return bytes;
}

void TextField::PushUndo() {
    undo_.push_back({value_, caret_});
    undo_bytes_ += value_.size();
    size_t drop = 0;
    // The oldest steps go first until both limits hold, but the step just pushed always stays,
    // even if it alone exceeds the byte limit.
    while (drop + 1 < undo_.size() && (undo_.size() - drop > kMaxUndo || undo_bytes_ > kMaxUndoBytes))
        undo_bytes_ -= undo_[drop++].value.size();
    undo_.erase(undo_.begin(), undo_.begin() + static_cast<std::ptrdiff_t>(drop));
}

void TextField::ClearUndo() {
    undo_.clear();
    undo_bytes_ = 0;
}

// Without a budget every change is allowed.
bool TextField::Admit(size_t value_bytes, size_t history_bytes) const {
    TextFieldBudget* budget = GetTextFieldBudget();
    return !budget || budget->AdmitTextFieldChange(owner_, value_bytes, history_bytes);
}

void TextField::Report(bool user) const {
    if (TextFieldBudget* budget = GetTextFieldBudget()) budget->TextFieldChanged(owner_, value_.size() + undo_bytes_, user);
}

// Once the pointer is null, UpdateDisplay does nothing, so the field can still be used without its
// text node.
void TextField::Detach() {
    if (text_node_) owner_->RemoveChild(text_node_);
    text_node_ = nullptr;
}

void TextField::SetPassword(bool password) {
    password_ = password;
    UpdateDisplay();
}

// Drops control characters, and keeps newlines and tabs only in a multiline field: "a\r\nb"
// becomes "a\nb" there and "ab" in a single line. Bytes from 128 up pass, so UTF-8 text stays
// whole.
String TextField::Filter(const String& text) const {
    String out;
    out.reserve(text.size());
    for (char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '\n' && multiline_) out += c;
        else if (c == '\t' && multiline_) out += c;
        else if (u >= 32 && u != 127) out += c;
    }
    return out;
}

// Returns -1 for no limit, which covers a missing or negative attribute; 0 is a real limit that
// admits no text.
int TextField::MaxLength() const {
    const Variant* v = owner_->GetAttribute("maxlength");
    if (!v) return -1;
    const int n = v->Get<int>(-1);
    return n < 0 ? -1 : n;
}

size_t TextField::Prev(size_t i) const {
    if (i == 0) return 0;
    --i;
    while (i > 0 && IsContinuation(value_[i])) --i;
    return i;
}

size_t TextField::Next(size_t i) const {
    if (i >= value_.size()) return value_.size();
    ++i;
    while (i < value_.size() && IsContinuation(value_[i])) ++i;
    return i;
}

// Stops at the end of the value, and a negative count gives 0, so the result is always a valid
// offset.
size_t TextField::ByteOf(int chars) const {
    size_t i = 0;
    for (int n = 0; n < chars && i < value_.size(); ++n) i = Next(i);
    return i;
}

int TextField::CharsOf(size_t bytes) const {
    int n = 0;
    for (size_t i = 0; i < bytes && i < value_.size(); i = Next(i)) ++n;
    return n;
}

// Skips separators first and then the word before them: in "ab, cd" it goes from 6 to 4 and from 4
// to 0. WordRight skips in the opposite order, so from 0 it lands on 4, the start of the next
// word.
size_t TextField::WordLeft(size_t i) const {
    while (i > 0 && !IsWordChar(value_[Prev(i)])) i = Prev(i);
    while (i > 0 && IsWordChar(value_[Prev(i)])) i = Prev(i);
    return i;
}

size_t TextField::WordRight(size_t i) const {
    while (i < value_.size() && IsWordChar(value_[i])) i = Next(i);
    while (i < value_.size() && !IsWordChar(value_[i])) i = Next(i);
    return i;
}

size_t TextField::LineStart(size_t i) const {
    while (i > 0 && value_[i - 1] != '\n') --i;
    return i;
}

size_t TextField::LineEnd(size_t i) const {
    while (i < value_.size() && value_[i] != '\n') ++i;
    return i;
}

// Only the sign of lines matters; the move is one line. The column is counted in characters and
// cut to the target line: from offset 3 in "abc\nde", down leads to 6, the end of "de". Up on the
// first line goes to 0, and down on the last goes to the end.
size_t TextField::VerticalMove(size_t i, int lines) const {
    const size_t start = LineStart(i);
    int column = 0;
    for (size_t k = start; k < i; k = Next(k)) ++column;
    size_t target = start;
    if (lines < 0) {
        if (start == 0) return 0;
        target = LineStart(start - 1);
    } else {
        const size_t end = LineEnd(i);
        if (end >= value_.size()) return value_.size();
        target = end + 1;
    }
    const size_t target_end = LineEnd(target);
    for (int c = 0; c < column && target < target_end; ++c) target = Next(target);
    return target;
}

void TextField::Replace(size_t from, size_t to, const String& raw, bool user) {
    String text = Filter(raw);
    if (const int max = MaxLength(); max >= 0) {
        // Characters that stay are those before from and after to. With a limit of 5, "abcd" and
        // the range 1 to 3 replaced, 5 - (4 - 3 + 1) = 3 characters fit. The result is negative if
        // the value is already too long, and then nothing is inserted.
        const int room = max - (CharsOf(value_.size()) - CharsOf(to) + CharsOf(from));
        size_t cut = 0;
        for (int n = 0; n < room && cut < text.size();) {
            ++cut;
            while (cut < text.size() && IsContinuation(text[cut])) ++cut;
            ++n;
        }
        text.resize(room > 0 ? cut : 0);
    }
    // A value holds at most kMaxTextFieldBytes: a longer paste is cut (at a character's start).
    const size_t kept = value_.size() - (to - from);
    if (kept + text.size() > kMaxTextFieldBytes) {
        size_t room = kMaxTextFieldBytes > kept ? kMaxTextFieldBytes - kept : 0;
        while (room > 0 && IsContinuation(text[room])) --room;
        Log::Message(Log::LT_WARNING, "Text input cut at %zu bytes: %zu bytes left out.", kMaxTextFieldBytes,
                     text.size() - room);
        text.resize(room);
    }
    // Nothing removed and nothing added: this makes no undo step and no change event.
    if (from == to && text.empty()) return;
    if (user) {
        // What the budget refuses with the history may still fit without it.
        const size_t value_bytes = kept + text.size();
        // The history must be saved before value_ changes, as PushUndo copies the old value. If
        // the budget refuses even the value without history, the edit is dropped and the field
        // stays as it was.
        if (Admit(value_bytes, HistoryAfterPush(value_.size()))) PushUndo();
        else if (Admit(value_bytes, 0)) ClearUndo();
        else return;
    }
    value_.replace(from, to - from, text);
    caret_ = anchor_ = from + text.size();
    Changed(user);
}

void TextField::Changed(bool user) {
    UpdateDisplay();
    // True only while the attribute is written, which marks that write as the field's own.
    updating_ = true;
    owner_->SetAttribute("value", Variant(value_));
    updating_ = false;
    Report(user);
    if (user) {
        Dictionary d;
        d["value"] = value_;
        owner_->DispatchEvent("change", d);
    }
}

void TextField::UpdateDisplay() {
    if (!text_node_) return;
    String shown;
    if (password_) {
        // One bullet per character, not per byte. CaretOffset builds its prefix in the same way,
        // so the caret matches what is shown.
        for (size_t i = 0; i < value_.size(); i = Next(i)) shown += kBullet;
    } else {
        shown = value_;
    }
    text_node_->SetText(shown);
}

// Returns true when the key is used up, even if it changed nothing, such as backspace at the
// start. False leaves it to the caller, as for return or up and down in a single line.
bool TextField::OnKeyDown(Input::KeyIdentifier key, int modifiers) {
    using namespace Input;
    const bool ctrl = modifiers & KM_CTRL, shift = modifiers & KM_SHIFT;
    auto move = [&](size_t to) {
        caret_ = to;
        // With shift held the anchor stays, so the selection grows or shrinks from there.
        if (!shift) anchor_ = caret_;
        MarkGeometryDirty(owner_);
        return true;
    };
    switch (key) {
        case KI_LEFT:
            // Without shift, a selection collapses to its left edge instead of moving the caret by
            // a character; the right key uses the other edge.
            if (!shift && caret_ != anchor_) return move(Lo());
            return move(ctrl ? WordLeft(caret_) : Prev(caret_));
        case KI_RIGHT:
            if (!shift && caret_ != anchor_) return move(Hi());
            return move(ctrl ? WordRight(caret_) : Next(caret_));
        case KI_HOME: return move(ctrl || !multiline_ ? 0 : LineStart(caret_));
        case KI_END: return move(ctrl || !multiline_ ? value_.size() : LineEnd(caret_));
        case KI_UP: return multiline_ ? move(VerticalMove(caret_, -1)) : false;
        case KI_DOWN: return multiline_ ? move(VerticalMove(caret_, 1)) : false;
        case KI_BACK:
            if (caret_ != anchor_) Replace(Lo(), Hi(), String(), true);
            else if (caret_ > 0) Replace(ctrl ? WordLeft(caret_) : Prev(caret_), caret_, String(), true);
            return true;
        case KI_DELETE:
            if (caret_ != anchor_) Replace(Lo(), Hi(), String(), true);
            else if (caret_ < value_.size()) Replace(caret_, ctrl ? WordRight(caret_) : Next(caret_), String(), true);
            return true;
        case KI_RETURN:
        case KI_NUMPADENTER:
            if (!multiline_) return false;
            Replace(Lo(), Hi(), "\n", true);
            return true;
        case KI_A:
            if (!ctrl) return false;
            anchor_ = 0;
            caret_ = value_.size();
            MarkGeometryDirty(owner_);
            return true;
        case KI_C:
        case KI_X:
            if (!ctrl) return false;
            // A password is neither copied nor cut, though the key still counts as handled.
            if (caret_ != anchor_ && !password_) {
                System()->SetClipboardText(value_.substr(Lo(), Hi() - Lo()));
                if (key == KI_X) Replace(Lo(), Hi(), String(), true);
            }
            return true;
        case KI_V: {
            if (!ctrl) return false;
            String clip;
            System()->GetClipboardText(clip);
            Replace(Lo(), Hi(), clip, true);
            return true;
        }
        case KI_Z: {
            if (!ctrl) return false;
            if (undo_.empty()) return true;
            // The budget is asked about the state after the undo: the old value, and a history
            // without that step. A refusal leaves value and history untouched.
            if (!Admit(undo_.back().value.size(), undo_bytes_ - undo_.back().value.size())) return true;
            Snapshot s = std::move(undo_.back());
            undo_.pop_back();
            // The size has to be read before the next line moves the string out of the snapshot.
            undo_bytes_ -= s.value.size();
            value_ = std::move(s.value);
            // Snapshots hold no anchor, so an undo always ends without a selection.
            caret_ = anchor_ = std::min(s.caret, value_.size());
            Changed(true);
            return true;
        }
        default: return false;
    }
}

bool TextField::OnTextInput(const String& text) {
    // Reported as handled, so typing into a readonly field is swallowed.
    if (owner_->HasAttribute("readonly")) return true;
    Replace(Lo(), Hi(), text, true);
    return true;
}

float TextField::LineHeight() const {
    const ComputedStyle& cs = S(owner_).style;
    if (!cs.line_height_normal) return cs.line_height;
    FontInstance* f = FontEngine::Get().GetInstance(cs.font_family, cs.font_weight, cs.font_style == FontStyle::Italic, cs.font_size);
    return f ? f->LineHeight() : cs.font_size * 1.2f;
}

Vector2f TextField::CaretOffset(size_t byte) const {
    const ComputedStyle& cs = S(owner_).style;
    FontInstance* f = FontEngine::Get().GetInstance(cs.font_family, cs.font_weight, cs.font_style == FontStyle::Italic, cs.font_size);
    const size_t start = LineStart(byte);
    int line = 0;
    for (size_t i = 0; i < start; ++i) line += value_[i] == '\n';
    String prefix;
    if (password_) {
        for (size_t i = start; i < byte; i = Next(i)) prefix += kBullet;
    } else {
        prefix = value_.substr(start, byte - start);
    }
    const float x = f ? f->MeasureString(prefix, cs.letter_spacing) : 0.f;
    return {x, float(line) * LineHeight()};
}

size_t TextField::ByteAt(Vector2f local) const {
    // At least 1, as the next line divides by it.
    const float lh = std::max(1.f, LineHeight());
    int line = int(std::max(0.f, local.y) / lh);
    size_t i = 0;
    // A point below the text stays on the last line.
    while (line > 0 && i < value_.size()) {
        const size_t end = LineEnd(i);
        if (end >= value_.size()) break;
        i = end + 1;
        --line;
    }
    const size_t end = LineEnd(i);
    size_t best = i;
    for (size_t k = i; k <= end;) {
        const float x = CaretOffset(k).x;
        const float next_x = k < end ? CaretOffset(Next(k)).x : x;
        best = k;
        // The middle of each character decides the side: with edges at 0, 10 and 20, x = 14 passes
        // the middle at 5 but not the one at 15, so the caret goes to 10. Past the last character
        // the line end is taken.
        if (local.x < (x + next_x) / 2 || k == end) break;
        k = Next(k);
    }
    return best;
}

void TextField::PlaceCaret(Vector2f point, bool extend) {
    const ElementState& st = S(owner_);
    const BoxModel& b = st.box;
    // The text starts inside the left and top border and padding, and moves against the scroll.
    const Vector2f origin = AbsolutePosition(st.owner) + Vector2f(b.border[3] + b.padding[3], b.border[0] + b.padding[0]) - st.scroll;
    caret_ = ByteAt(point - origin);
    if (!extend) anchor_ = caret_;
    MarkGeometryDirty(owner_);
}

// Grows from the caret in both directions, so a point just behind a word still selects it; between
// two separators the selection is empty.
void TextField::SelectWordAt(Vector2f point) {
    PlaceCaret(point, false);
    size_t a = caret_, b = caret_;
    while (a > 0 && IsWordChar(value_[Prev(a)])) a = Prev(a);
    while (b < value_.size() && IsWordChar(value_[b])) b = Next(b);
    anchor_ = a;
    caret_ = b;
}

void TextField::OnFocus(bool focused) {
    focused_ = focused;
    Context* ctx = S(owner_).context;
    TextInputHandler* h = ctx ? ctx->GetTextInputHandler() : nullptr;
    if (focused) {
        if (h) h->OnActivate(this);
        const Vector2f at = AbsolutePosition(owner_) + CaretOffset(caret_);
        System()->ActivateKeyboard(at, LineHeight());
    } else {
        if (h) h->OnDeactivate(this);
        System()->DeactivateKeyboard();
        // An unfinished composition loses its underline when focus goes.
        comp_start_ = comp_end_ = 0;
    }
}

void TextField::Render(RenderInterface* ri) {
    if (!focused_ || !ri) return;
    const ElementState& st = S(owner_);
    const BoxModel& b = st.box;
    const Vector2f origin = AbsolutePosition(st.owner) + Vector2f(b.border[3] + b.padding[3], b.border[0] + b.padding[0]) - st.scroll;
    const float lh = LineHeight();
    Rml::Mesh mesh;
    const ColourbPremultiplied caret_colour = ToPremultiplied(st.style.color);
    const ColourbPremultiplied selection_colour = ToPremultiplied(Colourb{80, 140, 255, 110});
    // Selection: one rectangle per line it covers.
    for (size_t from = Lo(); from < Hi();) {
        const size_t to = std::min(LineEnd(from), Hi());
        const Vector2f a = CaretOffset(from), c = CaretOffset(to);
        // The minimum width of 2 keeps an empty line inside the selection visible.
        MeshUtilities::GenerateQuad(mesh, origin + a, {std::max(c.x - a.x, 2.f), lh}, selection_colour);
        // Skips the newline. For offsets 1 to 4 of "ab\ncd" this gives one rectangle for "b" and
        // one for "c".
        from = to + 1;
    }
    // Composition: underlined.
    if (comp_end_ > comp_start_ && comp_end_ <= value_.size()) {
        const Vector2f a = CaretOffset(comp_start_), c = CaretOffset(comp_end_);
        MeshUtilities::GenerateQuad(mesh, origin + Vector2f(a.x, a.y + lh - 1), {c.x - a.x, 1}, caret_colour);
    }
    MeshUtilities::GenerateQuad(mesh, origin + CaretOffset(caret_), {1, lh}, caret_colour);
    const CompiledGeometryHandle g = ri->CompileGeometry(mesh.vertices, mesh.indices);
    if (!g) return;
    // The vertices already include the origin, so no translation is needed. The geometry lives for
    // this call only.
    ri->RenderGeometry(g, {0, 0}, 0);
    ri->ReleaseGeometry(g);
}

// An end before the start gives an empty selection at start; otherwise the caret sits at the end.
void TextField::SetSelection(int start, int end) {
    anchor_ = ByteOf(std::max(0, start));
    caret_ = ByteOf(std::max(start, end));
    MarkGeometryDirty(owner_);
}

// Gives the range in ascending order whichever way it was selected; a null pointer skips that
// result.
void TextField::GetSelection(int* start, int* end, String* text) const {
    if (start) *start = CharsOf(Lo());
    if (end) *end = CharsOf(Hi());
    if (text) *text = value_.substr(Lo(), Hi() - Lo());
}

bool TextField::GetBoundingBox(Rectanglei& out) const {
    const ElementState& st = S(owner_);
    out = Rectanglei::FromPositionSize({int(AbsolutePosition(st.owner).x), int(AbsolutePosition(st.owner).y)},
                                       {int(st.box.BorderWidth()), int(st.box.BorderHeight())});
    return true;
}

void TextField::GetSelectionRange(int& start, int& end) const { GetSelection(&start, &end, nullptr); }
void TextField::SetSelectionRange(int start, int end) { SetSelection(start, end); }
void TextField::SetCursorPosition(int position) { SetSelection(position, position); }

// Counts as a user edit, so it is limited like typing, can be undone and sends a change event.
void TextField::SetText(const String& text, int start, int end) {
    const size_t a = ByteOf(std::max(0, start)), b = ByteOf(std::max(start, end));
    Replace(a, b, text, true);
}

void TextField::SetCompositionRange(int start, int end) {
    comp_start_ = ByteOf(std::max(0, start));
    comp_end_ = ByteOf(std::max(start, end));
}

// Only ends the underlined range; the committed text is not inserted here.
void TextField::CommitComposition(const String&) { comp_start_ = comp_end_ = 0; }

}  // namespace Detail
}  // namespace Rml
