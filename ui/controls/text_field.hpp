// The editing core of text inputs and text areas: value, caret, selection, undo, clipboard,
// maxlength and input-method composition, shown through one text node of the control. A value
// holds at most kMaxTextFieldBytes and the undo history kMaxUndo steps and kMaxUndoBytes; with a
// TextFieldBudget set, a user's edit is asked for and what the field holds is counted.
#pragma once

#include "ui/dom/element_state.hpp"
#include "ui/input.hpp"

namespace Rml {
namespace Detail {

class TextField final : public TextInputContext {
public:
    TextField(Element* owner, bool multiline, bool password);
    ~TextField() override;

    const String& Value() const { return value_; }
    // A value set by code: no change event, the undo history is cleared.
    void SetValue(const String& value);
    void SetPassword(bool password);
    // Removes the text node from the owner (the control stops being a text field).
    void Detach();
    // True while the field writes its value back into the owner's value attribute.
    bool Updating() const { return updating_; }
    // Handles a key of the focused field; true when it was used.
    bool OnKeyDown(Input::KeyIdentifier key, int modifiers);
    // Typed text; true when it was used.
    bool OnTextInput(const String& text);
    // Places the caret at a point in context coordinates (extend: move only the caret).
    void PlaceCaret(Vector2f point, bool extend);
    void SelectWordAt(Vector2f point);
    void OnFocus(bool focused);
    void Render(RenderInterface* ri);

    // Selection in characters.
    void SetSelection(int start, int end);
    void GetSelection(int* start, int* end, String* text) const;

    // TextInputContext
    bool GetBoundingBox(Rectanglei& out_rectangle) const override;
    void GetSelectionRange(int& start, int& end) const override;
    void SetSelectionRange(int start, int end) override;
    void SetCursorPosition(int position) override;
    void SetText(const String& text, int start, int end) override;
    void SetCompositionRange(int start, int end) override;
    void CommitComposition(const String& composition) override;

    static constexpr size_t kMaxUndo = 100;
    // Bytes of the undo history (each step keeps the value before it).
    size_t HistoryBytes() const { return undo_bytes_; }

private:
    struct Snapshot {
        String value;
        size_t caret;
    };
    void Replace(size_t from, size_t to, const String& text, bool user);
    void Changed(bool user);
    void UpdateDisplay();
    size_t Lo() const { return std::min(caret_, anchor_); }
    size_t Hi() const { return std::max(caret_, anchor_); }
    size_t ByteOf(int chars) const;
    int CharsOf(size_t bytes) const;
    size_t Prev(size_t i) const;
    size_t Next(size_t i) const;
    size_t WordLeft(size_t i) const;
    size_t WordRight(size_t i) const;
    size_t LineStart(size_t i) const;
    size_t LineEnd(size_t i) const;
    size_t VerticalMove(size_t i, int lines) const;
    int MaxLength() const;
    Vector2f CaretOffset(size_t byte) const;  // from the text node's origin
    size_t ByteAt(Vector2f local) const;
    float LineHeight() const;
    String Filter(const String& text) const;
    // The history bytes after one more step keeping `value_bytes` (the oldest steps beyond the
    // bounds dropped); PushUndo makes it so.
    size_t HistoryAfterPush(size_t value_bytes) const;
    void PushUndo();
    void ClearUndo();
    // Asks the budget (when one is set) before a user's edit; tells it what the field holds.
    bool Admit(size_t value_bytes, size_t history_bytes) const;
    void Report(bool user) const;

    Element* owner_;
    Element* text_node_ = nullptr;
    bool multiline_;
    bool password_;
    bool focused_ = false;
    String value_;
    size_t caret_ = 0, anchor_ = 0;
    size_t comp_start_ = 0, comp_end_ = 0;  // composition range (bytes); empty when none
    Vector<Snapshot> undo_;
    size_t undo_bytes_ = 0;
    bool updating_ = false;
};

}  // namespace Detail
}  // namespace Rml
