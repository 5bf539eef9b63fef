// The toolkit's entry points and the context that holds documents. Include this header.
#pragma once

#include "ui/controls.hpp"
#include "ui/element.hpp"
#include "ui/input.hpp"

namespace Rml {

// What the last Context::Update did; used to check that small changes stay small.
struct UpdateStatistics {
    int elements_restyled = 0;    // computed styles recomputed
    int64_t style_work = 0;       // what restyling spent: selector test steps, and one a restyled element
    int elements_laid_out = 0;    // element layouts computed (cache misses)
    int layout_cache_hits = 0;    // element layouts reused unchanged
    bool layout_ran = false;
};

class Context {
public:
    Context(const String& name, Vector2i dimensions, RenderInterface* render_interface,
            TextInputHandler* text_input_handler);
    ~Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    const String& GetName() const;
    void SetDimensions(Vector2i dimensions);
    Vector2i GetDimensions() const;
    void SetDensityIndependentPixelRatio(float ratio);
    float GetDensityIndependentPixelRatio() const;

    // Loads a document through the file interface; null (and a log line) on failure.
    ElementDocument* LoadDocument(const String& document_path);
    ElementDocument* LoadDocumentFromMemory(const String& rml, const String& source_url = "[from memory]");
    ElementDocument* CreateDocument(const String& tag = "body");
    void UnloadDocument(ElementDocument* document);
    void UnloadAllDocuments();
    int GetNumDocuments() const;
    ElementDocument* GetDocument(int index);
    ElementDocument* GetDocument(const String& id);
    Element* GetRootElement();

    // Applies pending unloads, restyles what changed and lays out what needs it.
    bool Update();
    // Applies pending unloads only: frees closed documents without restyling or layout.
    void ReleaseUnloadedDocuments();
    // Draws every shown document through the render interface.
    bool Render();

    // Input. Each returns true when no element of the context took the input (mouse over no
    // document, a key or text that no listener or control used).
    bool ProcessMouseMove(int x, int y, int key_modifier_state);
    // Buttons: 0 left, 1 right, 2 middle.
    bool ProcessMouseButtonDown(int button_index, int key_modifier_state);
    bool ProcessMouseButtonUp(int button_index, int key_modifier_state);
    // Positive deltas scroll down (towards the user), one notch is 1.
    bool ProcessMouseWheel(float wheel_delta, int key_modifier_state);
    bool ProcessMouseLeave();
    bool ProcessKeyDown(Input::KeyIdentifier key_identifier, int key_modifier_state);
    bool ProcessKeyUp(Input::KeyIdentifier key_identifier, int key_modifier_state);
    bool ProcessTextInput(const String& text);
    bool ProcessTextInput(char32_t character);
    bool IsMouseInteracting() const;
    // The element under the given point, or null.
    Element* GetElementAtPoint(Vector2f point);

    // Listeners on the root element see the events of every document.
    void AddEventListener(const String& event, EventListener* listener, bool in_capture_phase = false);
    void RemoveEventListener(const String& event, EventListener* listener, bool in_capture_phase = false);

    Element* GetHoverElement();
    Element* GetFocusElement();
    RenderInterface* GetRenderInterface() const;
    TextInputHandler* GetTextInputHandler() const;
    const UpdateStatistics& GetLastUpdateStatistics() const;

    struct Impl;
    Impl& GetImpl() { return *impl_; }

private:
    UniquePtr<Impl> impl_;
};

bool Initialise();
void Shutdown();
void SetSystemInterface(SystemInterface* system_interface);
SystemInterface* GetSystemInterface();
void SetFileInterface(FileInterface* file_interface);
FileInterface* GetFileInterface();
void SetRenderInterface(RenderInterface* render_interface);
RenderInterface* GetRenderInterface();
// With a budget set, it bounds the faces style sheets load instead of the toolkit's own count.
void SetFontFaceBudget(FontFaceBudget* budget);
// With a budget set, text fields ask it before a user's edit and tell it what they hold.
void SetTextFieldBudget(TextFieldBudget* budget);

Context* CreateContext(const String& name, Vector2i dimensions, RenderInterface* render_interface = nullptr,
                       TextInputHandler* text_input_handler = nullptr);
bool RemoveContext(const String& name);
Context* GetContext(const String& name);
Context* GetContext(int index);
int GetNumContexts();

// Registers a font face read through the file interface. The family, style and weight come
// from the file; weight 0 means the file's own weight.
bool LoadFontFace(const String& file_path, bool fallback_face = false, int weight = 0);
bool LoadFontFace(Span<const byte> data, const String& family, bool fallback_face = false, int weight = 0);

// Releases every texture handed to the render interface; they are made again on demand.
void ReleaseTextures();

}  // namespace Rml
