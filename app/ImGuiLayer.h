// The Dear ImGui context with its SDL3 platform and OpenGL 3 renderer
// backends. Owned by App; main thread only.
#pragma once

#include "app/LazyFontLoader.h"
#include "ui/Theme.h"

#include <SDL3/SDL.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace text {
class TextSystem;
}

class ImGuiLayer {
public:
    ImGuiLayer();
    ~ImGuiLayer();

    ImGuiLayer(const ImGuiLayer&) = delete;
    ImGuiLayer& operator=(const ImGuiLayer&) = delete;

    // Starts looking for the system's fonts on a thread of its own
    // (fontconfig reads its configuration and caches, tens of milliseconds),
    // so that it runs while the window is being made. initialize() takes
    // what it found, or looks them up itself when this was not called.
    void startFindingFonts();
    // Creates the GUI context for the window and context. False (and nothing
    // left behind) when either is null or a backend fails.
    // settingsFolder (with its trailing separator) holds imgui.ini; when
    // empty, the executable's folder does.
    bool initialize(SDL_Window* window, SDL_GLContext glContext, const std::string& settingsFolder = {});
    void beginFrame();
    // Renders the GUI into the current framebuffer, cleared first.
    void endFrame();
    // Passes an event to the platform backend; returns the backend's answer.
    // The GUI takes in a frame's keys in order, but a modifier that changes
    // in the frame of a key pressed with it changes before that key is seen:
    // Ctrl+A whose Ctrl comes up before the next frame (on a busy machine, or
    // when Ctrl is let go first) would reach a text field as a plain A. Such a
    // change, and every event after it, is held back until the GUI has taken
    // in that key press (true is returned for it). Likewise, what follows a
    // key that moves the keyboard focus (Tab, Enter, ...) waits until the
    // focus has moved: a password manager types the next character 10 ms
    // after Tab, and it belongs to the field Tab goes to. And a button press
    // that comes with a pointer move waits for the frame that has seen the
    // move, so that the control under the pointer takes it; keys typed right
    // after a click wait for what the click does (a field it gives the
    // keyboard, a dialog it opens).
    // The system makes text of a key only while text input is on, which the
    // GUI turns on at the end of the frame that gives a field the keyboard: a
    // key typed right after a click into a field (or the opening of a dialog)
    // gets its character here, as the system would have made it.
    bool processEvent(const SDL_Event* event);
    // Events held back for a later frame: the caller draws another.
    bool holdsInput() const { return !heldBack.empty(); }
    void shutdown();

    bool isInitialized() const { return initialized; }
    // The look: palette, type scale and text zoom. A change shows from the
    // next frame on.
    Theme& getTheme() { return theme; }

    // The fonts found and the fontconfig configuration they came from.
    struct FoundFonts;

private:
    bool initialized = false;
    SDL_Window* window = nullptr;       // not owned
    SDL_GLContext glContext = nullptr;  // not owned
    // The GUI keeps a pointer to these characters for as long as it lives.
    std::string iniPath;
    // An event held back, with a copy of its text (SDL's lasts only while the
    // event is handled).
    struct HeldEvent {
        SDL_Event event;
        std::string text;
    };
    std::vector<HeldEvent> heldBack;
    // Shaped text for what the service sends, drawn with the UI font and
    // the fallbacks it finds when first needed.
    std::unique_ptr<text::TextSystem> textSystem;
    // The system's fonts: looked up on fontFinder, which writes foundFonts
    // until it is joined (in initialize() or the destructor).
    std::thread fontFinder;
    std::unique_ptr<FoundFonts> foundFonts;
    // The fallback fonts the GUI's fonts open when a glyph needs them; kept
    // until the GUI context is gone.
    std::vector<std::unique_ptr<LazyFontLoader::Font>> fallbackFonts;
    // Frames in a row that began with the focus moving; a focus that keeps
    // moving (a view asking for it every frame) holds input no longer.
    int framesFocusMoving = 0;
    // The pointer has come over the window since the start or since it left.
    bool pointerOverWindow = false;
    // Where the pointer rested on the display when the window was made, and
    // whether it has moved since: a window that opens under a resting
    // pointer shows no hover until the person moves it.
    float restingX = 0.0f;
    float restingY = 0.0f;
    bool pointerMoved = false;
    static constexpr int kMaxFramesFocusMoving = 8;
    // This frame took in a press or release of a button.
    bool clickActing = false;
    // The modifiers of the last key event the backend was given.
    SDL_Keymod givenModifiers = SDL_KMOD_NONE;

    // The theme, installed in the GUI context, and what of it the style holds.
    Theme theme;
    float contentScale = 1.0f;
    unsigned appliedRevision = 0;
    void applyTheme();

    // Hands what is held back to the backend in order; with mayHoldAgain
    // through routeEvent's rule, which holds back again from the first event
    // that still has to wait.
    void releaseHeldInput(bool mayHoldAgain);
    // Holds the event back or hands it to the backend (processEvent's rule).
    bool routeEvent(const SDL_Event* event);
    // Whether a press or release of that key is held back.
    bool holdsKey(SDL_Scancode scancode) const;
    // Hands the event to the backend, noting the modifiers a key event carries.
    bool giveToBackend(const SDL_Event* event);
    // Whether a pointer event shows the person's pointer over the window.
    void notePointer(const SDL_Event& event);
};
