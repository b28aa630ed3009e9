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
#ifdef IMGUI_ENABLE_FREETYPE
#include <imgui_freetype.h>
#endif

namespace {

constexpr const char* glslVersion = "#version 130";
// The frame is cleared to the dark style's window colour before the GUI draws,
// so nothing undefined shows through its translucent windows.
constexpr float clearColor[4] = {0.06f, 0.06f, 0.06f, 1.0f};
// Text height in pixels at a content scale of 1 with a system font; the
// style's font scale multiplies it by the display's content scale.
constexpr float uiFontSize = 16.0f;

// Adds the system's UI font with its fallbacks merged behind it, or ImGui's
// built-in font when there is none. Glyphs are rasterised when first drawn,
// so a large fallback costs only the characters shown.
// Returns the UI font's face (empty without one).
FontFace loadFonts(ImGuiIO& io, ImGuiStyle& style) {
    const std::vector<FontFace> faces = findSystemFonts();
    FontFace uiFace;
    ImFont* font = nullptr;
    std::string fallbacks;
    for (const FontFace& face : faces) {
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
        ImFont* added = io.Fonts->AddFontFromFileTTF(face.path.c_str(), uiFontSize, &config);
        if (added == nullptr) {
            logWarn("ImGuiLayer::loadFonts: Cannot load %s", face.path.c_str());
            continue;
        }
        if (font == nullptr) {
            font = added;
            uiFace = face;
            logInfo("ImGuiLayer::loadFonts: UI font %s (%s)", face.family.c_str(), face.path.c_str());
        } else {
            fallbacks += (fallbacks.empty() ? "" : ", ") + face.family;
        }
    }
    if (font == nullptr) {
        logWarn("ImGuiLayer::loadFonts: No system font found; using the built-in font");
        io.Fonts->AddFontDefault();
        return uiFace;
    }
    if (!fallbacks.empty()) {
        logInfo("ImGuiLayer::loadFonts: Fallback fonts %s", fallbacks.c_str());
    }
    style.FontSizeBase = uiFontSize;
    return uiFace;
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

    ImGui::StyleColorsDark();
    ImGuiStyle& style = ImGui::GetStyle();
    const FontFace uiFace = loadFonts(io, style);
    textSystem = std::make_unique<text::TextSystem>(uiFace.path, uiFace.index);
    textSystem->install();

    // The content scale the window's display asks for (GDK_SCALE, the
    // desktop's text scale): sizes and text grow with it.
    const float scale = SDL_GetWindowDisplayScale(window);
    if (scale > 0.0f) {
        style.ScaleAllSizes(scale);
        style.FontScaleDpi = scale;
#ifdef IMGUI_HAS_DOCK
        io.ConfigDpiScaleFonts = true;
        io.ConfigDpiScaleViewports = true;
#endif
    }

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
        ImGui_ImplSDL3_NewFrame();
        ImGui_ImplOpenGL3_NewFrame();
        ImGui::NewFrame();
        // This frame took its keys in: what waited goes to the next one.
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
        glClearColor(clearColor[0], clearColor[1], clearColor[2], clearColor[3]);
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

// A key press the GUI has been given but not yet taken in.
bool keyPressWaiting() {
    const ImGuiContext* context = ImGui::GetCurrentContext();
    if (context == nullptr) {
        return false;
    }
    for (const ImGuiInputEvent& waiting : context->InputEventsQueue) {
        if (waiting.Type == ImGuiInputEventType_Key && waiting.Key.Down &&
            !ImGui::IsLRModKey(waiting.Key.Key) && (waiting.Key.Key & ImGuiMod_Mask_) == 0) {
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
    if (event->type == SDL_EVENT_WINDOW_FOCUS_LOST) {
        // What came before the focus went goes in before it, whatever the
        // frame: the GUI lets go of every key when the focus goes.
        releaseHeldInput(false);
    }
    if (mayBeHeld(*event) && (!heldBack.empty() || (changesModifier(*event) && keyPressWaiting()))) {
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

void ImGuiLayer::shutdown() {
    if (!initialized) {
        return;
    }
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplSDL3_Shutdown();
    text::TextSystem::uninstall();
    ImGui::DestroyContext();
    textSystem.reset();
    heldBack.clear();
    initialized = false;
    window = nullptr;
    glContext = nullptr;
}
