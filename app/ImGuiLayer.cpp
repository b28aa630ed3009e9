#include "app/ImGuiLayer.h"

#include "app/ColorBitmapFontLoader.h"
#include "app/SystemFonts.h"
#include "platform/Platform.h"
#include "text/TextSystem.h"

#include <SDL3/SDL_opengl.h>
#include <imgui.h>
#include <imgui_impl_opengl3.h>
#include <imgui_impl_sdl3.h>
#include <imgui_internal.h>
#include <cfloat>
#ifdef IMGUI_ENABLE_FREETYPE
#include <imgui_freetype.h>
#endif

namespace {

constexpr const char* glslVersion = "#version 130";
// Text height in pixels at a content scale of 1 with a system font; the
// style's font scale multiplies it by the display's content scale.
constexpr float uiFontSize = 16.0f;

struct LoadedFonts {
    ImFont* regular = nullptr;
    ImFont* heading = nullptr;  // null: headings use the regular font
    FontFace uiFace;            // empty with the built-in font
};

// Adds one font from `first` with the faces after it merged behind it as
// fallbacks; null when the first face cannot be loaded.
ImFont* addFontWithFallbacks(ImGuiIO& io, const FontFace& first, const std::vector<FontFace>& fallbacks,
                             std::string* fallbackNames) {
    ImFont* font = nullptr;
    auto add = [&](const FontFace& face) {
        ImFontConfig config;
        config.MergeMode = font != nullptr;
        config.FontNo = static_cast<ImU32>(face.index);
        // Bitmap-only emoji fonts have one large strike, which ImGui's
        // FreeType loader cannot size; other colour fonts (COLR layers) go
        // through FreeType with their colours.
        if (face.color && ColorBitmapFontLoader::handles(face.path.c_str(), face.index)) {
            config.FontLoader = ColorBitmapFontLoader::get();
        }
#ifdef IMGUI_ENABLE_FREETYPE
        else if (face.color) {
            config.FontLoaderFlags |= ImGuiFreeTypeLoaderFlags_LoadColor;
        }
#endif
        return io.Fonts->AddFontFromFileTTF(face.path.c_str(), uiFontSize, &config);
    };
    font = add(first);
    if (font == nullptr) {
        return nullptr;
    }
    for (const FontFace& face : fallbacks) {
        if (add(face) == nullptr) {
            logWarn("ImGuiLayer::loadFonts: Cannot load %s", face.path.c_str());
        } else if (fallbackNames != nullptr) {
            *fallbackNames += (fallbackNames->empty() ? "" : ", ") + face.family;
        }
    }
    return font;
}

// Adds the system's UI font with its fallbacks merged behind it, and its
// heading weight with the same fallbacks, or ImGui's built-in font when
// there is none. Glyphs are rasterised when first drawn, so a large fallback
// costs only the characters shown.
LoadedFonts loadFonts(ImGuiIO& io) {
    std::optional<FontFace> headingFace;
    std::vector<FontFace> faces = findSystemFonts(&headingFace);
    const std::optional<FontFace> firstFace =
        faces.empty() ? std::nullopt : std::optional<FontFace>(faces.front());
    LoadedFonts loaded;
    std::string fallbackNames;
    while (!faces.empty() && loaded.regular == nullptr) {
        const FontFace first = faces.front();
        faces.erase(faces.begin());
        loaded.regular = addFontWithFallbacks(io, first, faces, &fallbackNames);
        if (loaded.regular == nullptr) {
            logWarn("ImGuiLayer::loadFonts: Cannot load %s", first.path.c_str());
            continue;
        }
        loaded.uiFace = first;
        logInfo("ImGuiLayer::loadFonts: UI font %s (%s)", first.family.c_str(), first.path.c_str());
        // The heading face belongs to the first face found.
        const bool isFirst = firstFace && firstFace->path == first.path && firstFace->index == first.index;
        if (const std::optional<FontFace>& heading = headingFace; heading && isFirst) {
            loaded.heading = addFontWithFallbacks(io, *heading, faces, nullptr);
            if (loaded.heading != nullptr) {
                logInfo("ImGuiLayer::loadFonts: Heading font %s", heading->path.c_str());
            }
        }
    }
    if (loaded.regular == nullptr) {
        logWarn("ImGuiLayer::loadFonts: No system font found; using the built-in font");
        loaded.regular = io.Fonts->AddFontDefault();
        return loaded;
    }
    if (!fallbackNames.empty()) {
        logInfo("ImGuiLayer::loadFonts: Fallback fonts %s", fallbackNames.c_str());
    }
    return loaded;
}

// A pointer move the GUI has been given but not yet taken in. A press that
// comes with it (a tap, or a click at once after the move) waits a frame: a
// control takes a press only once it has been under the pointer for a frame.
bool pointerMoveWaiting() {
    const ImGuiContext* context = ImGui::GetCurrentContext();
    if (context == nullptr) {
        return false;
    }
    for (const ImGuiInputEvent& waiting : context->InputEventsQueue) {
        if (waiting.Type == ImGuiInputEventType_MousePos) {
            return true;
        }
    }
    return false;
}

// The GUI moves the keyboard focus over the next frame or two (Tab, a focus
// asked for by a view): a field it activates drops the characters of the frame
// it is activated in, and the one it leaves would take those of the frame
// before.
bool focusMoving() {
    const ImGuiContext* context = ImGui::GetCurrentContext();
    return context != nullptr && (context->NavMoveSubmitted || context->NavMoveForwardToNextFrame ||
                                  context->NavNextActivateId != 0);
}

}  // namespace

ImGuiLayer::ImGuiLayer() = default;

ImGuiLayer::~ImGuiLayer() {
    if (initialized) {
        shutdown();
    }
}

bool ImGuiLayer::initialize(SDL_Window* targetWindow, SDL_GLContext targetContext,
                            const std::string& settingsFolder) {
    if (targetWindow == nullptr || targetContext == nullptr) {
        return false;
    }
    window = targetWindow;
    glContext = targetContext;

    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();

    if (!settingsFolder.empty()) {
        iniPath = settingsFolder + "imgui.ini";
        io.IniFilename = iniPath.c_str();
    } else if (const char* basePath = SDL_GetBasePath()) {
        iniPath = std::string(basePath) + "imgui.ini";
        io.IniFilename = iniPath.c_str();
    } else {
        iniPath.clear();
    }

    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableGamepad;
#ifdef IMGUI_HAS_DOCK
    io.ConfigFlags |= ImGuiConfigFlags_DockingEnable;
#endif

    const LoadedFonts fonts = loadFonts(io);
    theme.setFonts(fonts.regular, fonts.heading);
    theme.install();
    textSystem = std::make_unique<text::TextSystem>(fonts.uiFace.path, fonts.uiFace.index);
    textSystem->install();

    // The content scale the window's display asks for (GDK_SCALE, the
    // desktop's text scale): sizes and text grow with it.
    const float scale = SDL_GetWindowDisplayScale(window);
    contentScale = 1.0f;
    if (scale > 0.0f) {
        contentScale = scale;
#ifdef IMGUI_HAS_DOCK
        io.ConfigDpiScaleFonts = true;
        io.ConfigDpiScaleViewports = true;
#endif
    }
    applyTheme();

    if (!ImGui_ImplSDL3_InitForOpenGL(window, glContext)) {
        text::TextSystem::uninstall();
        ImGui::DestroyContext();
        textSystem.reset();
        window = nullptr;
        glContext = nullptr;
        return false;
    }
    if (!ImGui_ImplOpenGL3_Init(glslVersion)) {
        ImGui_ImplSDL3_Shutdown();
        text::TextSystem::uninstall();
        ImGui::DestroyContext();
        textSystem.reset();
        window = nullptr;
        glContext = nullptr;
        return false;
    }
    initialized = true;
    return true;
}

void ImGuiLayer::beginFrame() {
    if (!initialized) {
        return;
    }
    try {
        int width = 0;
        int height = 0;
        if (window != nullptr && SDL_GetWindowSize(window, &width, &height)) {
            ImGui::GetIO().DisplaySize = ImVec2(static_cast<float>(width), static_cast<float>(height));
        }
        if (theme.revision() != appliedRevision) {
            applyTheme();
        }
        ImGui_ImplSDL3_NewFrame();
        // The backend reads the pointer off the whole screen while the
        // window has the keyboard: no hover until the pointer has come over
        // the window, nor after it has left.
        if (!pointerOverWindow && !ImGui::IsAnyMouseDown()) {
            ImGui::GetIO().AddMousePosEvent(-FLT_MAX, -FLT_MAX);
        }
        ImGui_ImplOpenGL3_NewFrame();
        ImGui::NewFrame();
        // This frame took its keys in: what waited goes to the next one.
        framesFocusMoving = focusMoving() ? framesFocusMoving + 1 : 0;
        releaseHeldInput(true);
    } catch (...) {
        // A failed frame start must not end the run; the next frame retries.
    }
}

void ImGuiLayer::endFrame() {
    if (!initialized) {
        return;
    }
    try {
        ImGui::Render();
        int width = 0;
        int height = 0;
        if (window != nullptr) {
            SDL_GetWindowSize(window, &width, &height);
        }
        const ImVec2 displaySize = ImGui::GetIO().DisplaySize;
        if (width < 1) {
            width = static_cast<int>(displaySize.x);
        }
        if (height < 1) {
            height = static_cast<int>(displaySize.y);
        }
        glViewport(0, 0, width, height);
        const ImVec4 clearColor = theme.colours().page;
        glClearColor(clearColor.x, clearColor.y, clearColor.z, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    } catch (...) {
        // Drawing errors are swallowed so that the frame still ends.
    }
}

namespace {

bool changesModifier(const SDL_Event& event) {
    if (event.type != SDL_EVENT_KEY_DOWN && event.type != SDL_EVENT_KEY_UP) {
        return false;
    }
    switch (event.key.key) {
        case SDLK_LCTRL:
        case SDLK_RCTRL:
        case SDLK_LSHIFT:
        case SDLK_RSHIFT:
        case SDLK_LALT:
        case SDLK_RALT:
        case SDLK_LGUI:
        case SDLK_RGUI:
            return true;
        default:
            return false;
    }
}

// Keys, text and the pointer keep their order when held back; other events
// (some carry data SDL frees once they are handled) pass at once.
bool mayBeHeld(const SDL_Event& event) {
    switch (event.type) {
        case SDL_EVENT_KEY_DOWN:
        case SDL_EVENT_KEY_UP:
        case SDL_EVENT_TEXT_INPUT:
        case SDL_EVENT_MOUSE_MOTION:
        case SDL_EVENT_MOUSE_BUTTON_DOWN:
        case SDL_EVENT_MOUSE_BUTTON_UP:
        case SDL_EVENT_MOUSE_WHEEL:
            return true;
        default:
            return false;
    }
}

// Keys with which the GUI moves the keyboard focus or acts on the focused
// control (which may move the focus or open another step).
bool movesFocus(ImGuiKey key) {
    switch (key) {
        case ImGuiKey_Tab:
        case ImGuiKey_Enter:
        case ImGuiKey_KeypadEnter:
        case ImGuiKey_Escape:
        case ImGuiKey_Space:
        case ImGuiKey_LeftArrow:
        case ImGuiKey_RightArrow:
        case ImGuiKey_UpArrow:
        case ImGuiKey_DownArrow:
        case ImGuiKey_PageUp:
        case ImGuiKey_PageDown:
            return true;
        default:
            return false;
    }
}

// A key press the GUI has been given but not yet taken in; with focusKeysOnly,
// only one of the keys that move the focus.
bool keyPressWaiting(bool focusKeysOnly) {
    const ImGuiContext* context = ImGui::GetCurrentContext();
    if (context == nullptr) {
        return false;
    }
    for (const ImGuiInputEvent& waiting : context->InputEventsQueue) {
        if (waiting.Type == ImGuiInputEventType_Key && waiting.Key.Down &&
            !ImGui::IsLRModKey(waiting.Key.Key) && (waiting.Key.Key & ImGuiMod_Mask_) == 0 &&
            (!focusKeysOnly || movesFocus(waiting.Key.Key))) {
            return true;
        }
    }
    return false;
}

}  // namespace

bool ImGuiLayer::processEvent(const SDL_Event* event) {
    if (!initialized || event == nullptr) {
        return false;
    }
    switch (event->type) {
        case SDL_EVENT_MOUSE_MOTION:
        case SDL_EVENT_MOUSE_BUTTON_DOWN:
        case SDL_EVENT_MOUSE_WHEEL:
            pointerOverWindow = true;
            break;
        case SDL_EVENT_WINDOW_MOUSE_LEAVE:
            pointerOverWindow = false;
            break;
        default:
            break;
    }
    if (event->type == SDL_EVENT_WINDOW_FOCUS_LOST) {
        // What came before the focus went goes in before it, whatever the
        // frame: the GUI lets go of every key when the focus goes.
        releaseHeldInput(false);
    }
    const bool waitForFocus =
        keyPressWaiting(true) || (focusMoving() && framesFocusMoving < kMaxFramesFocusMoving);
    const bool waitForPointer = event->type == SDL_EVENT_MOUSE_BUTTON_DOWN && pointerMoveWaiting();
    if (mayBeHeld(*event) && (!heldBack.empty() || waitForFocus || waitForPointer ||
                              (changesModifier(*event) && keyPressWaiting(false)))) {
        HeldEvent held{*event, {}};
        if (event->type == SDL_EVENT_TEXT_INPUT && event->text.text != nullptr) {
            held.text = event->text.text;
        }
        heldBack.push_back(std::move(held));
        return true;
    }
    return ImGui_ImplSDL3_ProcessEvent(event);
}

void ImGuiLayer::releaseHeldInput(bool mayHoldAgain) {
    std::vector<HeldEvent> held;
    held.swap(heldBack);
    for (HeldEvent& waiting : held) {
        if (waiting.event.type == SDL_EVENT_TEXT_INPUT) {
            waiting.event.text.text = waiting.text.c_str();
        }
        if (mayHoldAgain) {
            // Holds back again from the first that still has to wait.
            processEvent(&waiting.event);
        } else {
            ImGui_ImplSDL3_ProcessEvent(&waiting.event);
        }
    }
}

void ImGuiLayer::applyTheme() {
    theme.apply(ImGui::GetStyle(), contentScale);
    appliedRevision = theme.revision();
}

void ImGuiLayer::shutdown() {
    if (!initialized) {
        return;
    }
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplSDL3_Shutdown();
    text::TextSystem::uninstall();
    Theme::uninstall();
    ImGui::DestroyContext();
    textSystem.reset();
    heldBack.clear();
    framesFocusMoving = 0;
    pointerOverWindow = false;
    initialized = false;
    window = nullptr;
    glContext = nullptr;
}
