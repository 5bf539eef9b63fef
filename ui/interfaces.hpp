// The interfaces an application implements for the toolkit: system services, file access and
// rendering, plus the log.
#pragma once

#include "ui/types.hpp"

namespace Rml {

class Log {
public:
    enum Type { LT_ALWAYS = 0, LT_ERROR, LT_ASSERT, LT_WARNING, LT_INFO, LT_DEBUG, LT_MAX };
    // printf-style message, handed to the system interface's LogMessage.
    static void Message(Type type, const char* format, ...) __attribute__((format(printf, 2, 3)));
    static void ParseError(const String& filename, int line, const char* format, ...)
        __attribute__((format(printf, 3, 4)));
};

class SystemInterface {
public:
    virtual ~SystemInterface();
    // Seconds since some fixed start.
    virtual double GetElapsedTime();
    virtual int TranslateString(String& translated, const String& input);
    // Joins a path relative to the document (or style sheet) that refers to it.
    virtual void JoinPath(String& translated_path, const String& document_path, const String& path);
    // Returns true to go on (false would ask for a break in a debugger).
    virtual bool LogMessage(Log::Type type, const String& message);
    virtual void SetMouseCursor(const String& cursor_name);
    virtual void SetClipboardText(const String& text);
    virtual void GetClipboardText(String& text);
    virtual void ActivateKeyboard(Vector2f caret_position, float line_height);
    virtual void DeactivateKeyboard();
};

class FileInterface {
public:
    virtual ~FileInterface();
    virtual FileHandle Open(const String& path) = 0;
    virtual void Close(FileHandle file) = 0;
    virtual size_t Read(void* buffer, size_t size, FileHandle file) = 0;
    // origin: SEEK_SET (0), SEEK_CUR (1) or SEEK_END (2).
    virtual bool Seek(FileHandle file, long offset, int origin) = 0;
    virtual size_t Tell(FileHandle file) = 0;
    virtual size_t Length(FileHandle file);
    // Whole-file load built on Open, Length, Read and Close.
    virtual bool LoadFile(const String& path, String& out_data);
};

class RenderInterface {
public:
    virtual ~RenderInterface();

    virtual CompiledGeometryHandle CompileGeometry(Span<const Vertex> vertices, Span<const int> indices) = 0;
    virtual void RenderGeometry(CompiledGeometryHandle geometry, Vector2f translation, TextureHandle texture) = 0;
    virtual void ReleaseGeometry(CompiledGeometryHandle geometry) = 0;

    virtual TextureHandle LoadTexture(Vector2i& texture_dimensions, const String& source) = 0;
    // Pixels are premultiplied RGBA, 4 bytes each, rows top to bottom; may be empty.
    virtual TextureHandle GenerateTexture(Span<const byte> source, Vector2i source_dimensions) = 0;
    virtual void ReleaseTexture(TextureHandle texture) = 0;

    virtual void EnableScissorRegion(bool enable) = 0;
    virtual void SetScissorRegion(Rectanglei region) = 0;

    virtual void EnableClipMask(bool enable);
    virtual void RenderToClipMask(ClipMaskOperation operation, CompiledGeometryHandle geometry, Vector2f translation);

    // Null resets to the identity.
    virtual void SetTransform(const Matrix4f* transform);

    virtual LayerHandle PushLayer();
    virtual void CompositeLayers(LayerHandle source, LayerHandle destination, BlendMode blend_mode,
                                 Span<const CompiledFilterHandle> filters);
    virtual void PopLayer();
    virtual TextureHandle SaveLayerAsTexture();
    virtual CompiledFilterHandle SaveLayerAsMaskImage();

    virtual CompiledFilterHandle CompileFilter(const String& name, const Dictionary& parameters);
    virtual void ReleaseFilter(CompiledFilterHandle filter);

    virtual CompiledShaderHandle CompileShader(const String& name, const Dictionary& parameters);
    virtual void RenderShader(CompiledShaderHandle shader, CompiledGeometryHandle geometry, Vector2f translation,
                              TextureHandle texture);
    virtual void ReleaseShader(CompiledShaderHandle shader);
};

// Text fields that an input method can write into (filled in by the form controls).
class TextInputContext {
public:
    virtual ~TextInputContext();
    virtual bool GetBoundingBox(Rectanglei& out_rectangle) const = 0;
    virtual void GetSelectionRange(int& start, int& end) const = 0;
    virtual void SetSelectionRange(int start, int end) = 0;
    virtual void SetCursorPosition(int position) = 0;
    virtual void SetText(const String& text, int start, int end) = 0;
    virtual void SetCompositionRange(int start, int end) = 0;
    virtual void CommitComposition(const String& composition) = 0;
};

// The budget of the font files style sheets load by @font-face rules: asked with a file's size
// before it is read, told of each face loaded and of its release once no document names it.
class FontFaceBudget {
public:
    virtual ~FontFaceBudget();
    virtual bool AdmitFontFace(const String& path, size_t bytes) = 0;
    virtual void FontFaceLoaded(int face, const String& path, size_t bytes) = 0;
    virtual void FontFaceReleased(int face) = 0;
};

class Element;

// Counts what the text fields of documents hold beyond their markup: the field's own copy of its
// value and its undo history. Installed once for all contexts (SetTextFieldBudget).
class TextFieldBudget {
public:
    virtual ~TextFieldBudget();
    // Before a user's edit: the field would hold a value of `value_bytes` (shown in its value
    // attribute and its text too) and `history_bytes` of undo history. False refuses the edit.
    virtual bool AdmitTextFieldChange(Element* field, size_t value_bytes, size_t history_bytes) = 0;
    // After any change: the field holds `own_bytes` (its value's copy and its history); `user` when
    // the edit was admitted just before.
    virtual void TextFieldChanged(Element* field, size_t own_bytes, bool user) = 0;
    // The field is gone with what it held.
    virtual void TextFieldReleased(Element* field) = 0;
};

// Told which text field is active; installed per context.
class TextInputHandler {
public:
    virtual ~TextInputHandler();
    virtual void OnActivate(TextInputContext* input_context);
    virtual void OnDeactivate(TextInputContext* input_context);
    virtual void OnDestroy(TextInputContext* input_context);
};

}  // namespace Rml
