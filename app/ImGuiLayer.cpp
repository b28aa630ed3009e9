#include "app/ImGuiLayer.h"

#include "app/ColorBitmapFontLoader.h"
#include "app/SystemFonts.h"
#include "platform/Platform.h"
#include "text/TextSystem.h"

#include <SDL3/SDL_opengl.h>
#include <fontconfig/fontconfig.h>
#include <imgui.h>
#include <imgui_impl_opengl3.h>
#include <imgui_impl_sdl3.h>
#include <imgui_internal.h>
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <optional>
#include <system_error>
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

}  // namespace

struct ImGuiLayer::FoundFonts {
    FcConfig* config = nullptr;  // owned; null when fontconfig did not load
    std::vector<FontFace> faces;
    std::optional<FontFace> heading;
    // For each face, whether only the colour bitmap loader can draw it.
    std::vector<bool> colorBitmaps;

    FoundFonts() = default;
    FoundFonts(const FoundFonts&) = delete;
    FoundFonts& operator=(const FoundFonts&) = delete;
    ~FoundFonts() {
        if (config != nullptr) {
            FcConfigDestroy(config);
        }
    }

    // Reads fontconfig's configuration once and looks the faces up in it.
    void find() {
        config = FcInitLoadConfigAndFonts();
        if (config == nullptr) {
            return;
        }
        faces = findSystemFonts(&heading, config);
        for (const FontFace& face : faces) {
            colorBitmaps.push_back(face.color &&
                                   ColorBitmapFontLoader::handles(face.path.c_str(), face.index));
        }
    }
};

namespace {

using FallbackFonts = std::vector<std::unique_ptr<LazyFontLoader::Font>>;

// The loader flags and loader that draw a face: bitmap-only emoji fonts have
// one large strike, which ImGui's FreeType loader cannot size; other colour
// fonts (COLR layers) go through FreeType with their colours.
void setLoaderFor(ImFontConfig& config, const FontFace& face, bool colorBitmap) {
    if (colorBitmap) {
        config.FontLoader = ColorBitmapFontLoader::get();
    }
#ifdef IMGUI_ENABLE_FREETYPE
    else if (face.color) {
        config.FontLoaderFlags |= ImGuiFreeTypeLoaderFlags_LoadColor;
    }
#else
    (void)face;
#endif
}

// Adds one face as a font of its own; null when it cannot be loaded.
ImFont* addFace(ImGuiIO& io, const FontFace& face, bool colorBitmap) {
    ImFontConfig config;
    config.FontNo = static_cast<ImU32>(face.index);
    setLoaderFor(config, face, colorBitmap);
    return io.Fonts->AddFontFromFileTTF(face.path.c_str(), uiFontSize, &config);
}

// Merges the fallbacks behind the font added last; their files are opened
// when a glyph first needs them.
void mergeFallbacks(ImGuiIO& io, const FallbackFonts& fallbacks) {
    for (const std::unique_ptr<LazyFontLoader::Font>& fallback : fallbacks) {
        ImFontConfig merged;
        merged.MergeMode = true;
        merged.SizePixels = uiFontSize;
        LazyFontLoader::prepare(merged, *fallback);
        if (io.Fonts->AddFont(&merged) == nullptr) {
            logWarn("ImGuiLayer::loadFonts: Cannot load %s", fallback->path.c_str());
        }
    }
}

// The fallbacks as fonts opened when first needed, drawn by the atlas's
// loader or the colour bitmap one.
FallbackFonts fallbacksOf(ImGuiIO& io, const std::vector<FontFace>& faces,
                          const std::vector<bool>& colorBitmaps, std::size_t from, std::string* names) {
    FallbackFonts fallbacks;
    for (std::size_t i = from; i < faces.size(); ++i) {
        const FontFace& face = faces[i];
        const bool colorBitmap = i < colorBitmaps.size() && colorBitmaps[i];
        auto font = std::make_unique<LazyFontLoader::Font>();
        font->path = face.path;
        font->index = face.index;
        font->coverage = face.coverage;
        ImFontConfig drawn;
        setLoaderFor(drawn, face, colorBitmap);
        font->loader = drawn.FontLoader != nullptr ? drawn.FontLoader : io.Fonts->FontLoader;
        font->loaderFlags = drawn.FontLoaderFlags;
        if (font->loader == nullptr || !font->coverage) {
            logWarn("ImGuiLayer::loadFonts: Cannot load %s", face.path.c_str());
            continue;
        }
        *names += (names->empty() ? "" : ", ") + face.family;
        fallbacks.push_back(std::move(font));
    }
    return fallbacks;
}

// Adds the system's UI font with its fallbacks merged behind it, and its
// heading weight with the same fallbacks, or ImGui's built-in font when
// there is none. Glyphs are rasterised when first drawn, and a fallback's
// file is opened at its first glyph, so a large fallback costs only the
// characters shown.
LoadedFonts loadFonts(ImGuiIO& io, const ImGuiLayer::FoundFonts& found, FallbackFonts& kept) {
    const std::vector<FontFace>& faces = found.faces;
    LoadedFonts loaded;
    std::string fallbackNames;
    for (std::size_t first = 0; first < faces.size() && loaded.regular == nullptr; ++first) {
        const FontFace& face = faces[first];
        const bool colorBitmap = first < found.colorBitmaps.size() && found.colorBitmaps[first];
        // The fallbacks' loader is the atlas's, set up with its first font.
        ImFont* regular = addFace(io, face, colorBitmap);
        if (regular == nullptr) {
            logWarn("ImGuiLayer::loadFonts: Cannot load %s", face.path.c_str());
            continue;
        }
        fallbackNames.clear();
        FallbackFonts fallbacks = fallbacksOf(io, faces, found.colorBitmaps, first + 1, &fallbackNames);
        mergeFallbacks(io, fallbacks);
        loaded.regular = regular;
        loaded.uiFace = face;
        logInfo("ImGuiLayer::loadFonts: UI font %s (%s)", face.family.c_str(), face.path.c_str());
        // The heading face belongs to the first face found.
        if (const std::optional<FontFace>& heading = found.heading; heading && first == 0) {
            loaded.heading = addFace(io, *heading, false);
            if (loaded.heading != nullptr) {
                mergeFallbacks(io, fallbacks);
                logInfo("ImGuiLayer::loadFonts: Heading font %s", heading->path.c_str());
            }
        }
        for (std::unique_ptr<LazyFontLoader::Font>& fallback : fallbacks) {
            kept.push_back(std::move(fallback));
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

// How many events the GUI has been given that `matches` and not yet taken
// in.
template <typename Match>
int inputWaiting(Match matches) {
    const ImGuiContext* context = ImGui::GetCurrentContext();
    if (context == nullptr) {
        return 0;
    }
    int count = 0;
    for (const ImGuiInputEvent& waiting : context->InputEventsQueue) {
        if (matches(waiting)) {
            ++count;
        }
    }
    return count;
}

bool isButtonEvent(const ImGuiInputEvent& waiting) { return waiting.Type == ImGuiInputEventType_MouseButton; }

// A pointer move the GUI has been given but not yet taken in. A press that
// comes with it (a tap, or a click at once after the move) waits a frame: a
// control takes a press only once it has been under the pointer for a frame.
bool pointerMoveWaiting() {
    return inputWaiting([](const ImGuiInputEvent& waiting) {
               return waiting.Type == ImGuiInputEventType_MousePos;
           }) > 0;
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
    if (fontFinder.joinable()) {
        fontFinder.join();
    }
    if (initialized) {
        shutdown();
    }
}

void ImGuiLayer::startFindingFonts() {
    if (fontFinder.joinable() || foundFonts) {
        return;
    }
    foundFonts = std::make_unique<FoundFonts>();
    try {
        fontFinder = std::thread([found = foundFonts.get()] {
            try {
                found->find();
            } catch (...) {
                // What was found so far is used; without faces, the built-in font.
            }
        });
    } catch (const std::system_error&) {
        // initialize() looks them up itself.
        foundFonts.reset();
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

    if (fontFinder.joinable()) {
        fontFinder.join();
    } else if (!foundFonts) {
        foundFonts = std::make_unique<FoundFonts>();
        foundFonts->find();
    }
    const LoadedFonts fonts = loadFonts(io, *foundFonts, fallbackFonts);
    theme.setFonts(fonts.regular, fonts.heading);
    theme.install();
    // Shaped text looks its fallbacks up in the same reading of fontconfig's
    // configuration.
    textSystem =
        std::make_unique<text::TextSystem>(fonts.uiFace.path, fonts.uiFace.index, foundFonts->config);
    textSystem->install();
    foundFonts.reset();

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
        fallbackFonts.clear();
        window = nullptr;
        glContext = nullptr;
        return false;
    }
    if (!ImGui_ImplOpenGL3_Init(glslVersion)) {
        ImGui_ImplSDL3_Shutdown();
        text::TextSystem::uninstall();
        ImGui::DestroyContext();
        textSystem.reset();
        fallbackFonts.clear();
        window = nullptr;
        glContext = nullptr;
        return false;
    }
    // Where the pointer rests as the window opens (the system reports that
    // position again once the window is under it).
    pointerMoved = false;
    SDL_GetGlobalMouseState(&restingX, &restingY);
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
        const int buttonsWaiting = inputWaiting(isButtonEvent);
        ImGui::NewFrame();
        // A press or release this frame took in acts while it is drawn (it
        // may open a dialog or give a field the keyboard): the keys after it
        // wait for the next frame, and then for the focus it moves.
        clickActing = inputWaiting(isButtonEvent) < buttonsWaiting;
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
    return inputWaiting([focusKeysOnly](const ImGuiInputEvent& waiting) {
               return waiting.Type == ImGuiInputEventType_Key && waiting.Key.Down &&
                      !ImGui::IsLRModKey(waiting.Key.Key) && (waiting.Key.Key & ImGuiMod_Mask_) == 0 &&
                      (!focusKeysOnly || movesFocus(waiting.Key.Key));
           }) > 0;
}

}  // namespace

void ImGuiLayer::notePointer(const SDL_Event& event) {
    switch (event.type) {
        case SDL_EVENT_MOUSE_MOTION: {
            if (!pointerMoved) {
                // The position the window was opened under is no move: the
                // system reports it when the window appears.
                int windowX = 0;
                int windowY = 0;
                SDL_GetWindowPosition(window, &windowX, &windowY);
                const float x = event.motion.x + static_cast<float>(windowX);
                const float y = event.motion.y + static_cast<float>(windowY);
                if (std::fabs(x - restingX) < 1.0f && std::fabs(y - restingY) < 1.0f) {
                    break;
                }
            }
            pointerMoved = true;
            pointerOverWindow = true;
            break;
        }
        case SDL_EVENT_MOUSE_BUTTON_DOWN:
        case SDL_EVENT_MOUSE_WHEEL:
            pointerMoved = true;
            pointerOverWindow = true;
            break;
        case SDL_EVENT_WINDOW_MOUSE_LEAVE:
            pointerOverWindow = false;
            break;
        default:
            break;
    }
}

namespace {

// The character a key press makes with its modifiers in the keyboard's
// layout, as the system makes it while text input is on; empty for keys
// that make none, for shortcuts, and for the keys that act on the focused
// control (Space presses a button: its character belongs to no field).
std::string textOfKey(const SDL_KeyboardEvent& key) {
    if ((key.mod & (SDL_KMOD_CTRL | SDL_KMOD_ALT | SDL_KMOD_GUI)) != 0) {
        return {};
    }
    const SDL_Keycode code = SDL_GetKeyFromScancode(key.scancode, key.mod, false);
    if ((code & SDLK_SCANCODE_MASK) != 0 || code <= 0x20 || code == 0x7F || code > 0x10FFFF) {
        return {};
    }
    char utf8[8] = {};
    char* end = SDL_UCS4ToUTF8(code, utf8);
    return std::string(utf8, end);
}

}  // namespace

bool ImGuiLayer::processEvent(const SDL_Event* event) {
    if (!initialized || event == nullptr) {
        return false;
    }
    if (!pointerOverWindow &&
        (event->type == SDL_EVENT_MOUSE_BUTTON_DOWN || event->type == SDL_EVENT_MOUSE_WHEEL)) {
        // A press or a turn where the pointer rested all along (the window
        // opened under it, or it came back without a move): the GUI learns
        // where it is from it, and the press waits for that frame.
        SDL_Event motion{};
        motion.type = SDL_EVENT_MOUSE_MOTION;
        if (event->type == SDL_EVENT_MOUSE_BUTTON_DOWN) {
            motion.motion.timestamp = event->button.timestamp;
            motion.motion.windowID = event->button.windowID;
            motion.motion.which = event->button.which;
            motion.motion.x = event->button.x;
            motion.motion.y = event->button.y;
        } else {
            motion.motion.timestamp = event->wheel.timestamp;
            motion.motion.windowID = event->wheel.windowID;
            motion.motion.which = event->wheel.which;
            motion.motion.x = event->wheel.mouse_x;
            motion.motion.y = event->wheel.mouse_y;
        }
        pointerMoved = true;
        pointerOverWindow = true;
        routeEvent(&motion);
    }
    notePointer(*event);
    if (event->type == SDL_EVENT_WINDOW_FOCUS_LOST) {
        // What came before the focus went goes in before it, whatever the
        // frame: the GUI lets go of every key when the focus goes.
        releaseHeldInput(false);
    }
    if (event->type != SDL_EVENT_KEY_DOWN || window == nullptr || SDL_TextInputActive(window)) {
        return routeEvent(event);
    }
    // Text input is off: the system made no text of this key.
    const bool taken = routeEvent(event);
    const std::string text = textOfKey(event->key);
    if (!text.empty()) {
        SDL_Event textEvent{};
        textEvent.type = SDL_EVENT_TEXT_INPUT;
        textEvent.text.timestamp = event->key.timestamp;
        textEvent.text.windowID = event->key.windowID;
        textEvent.text.text = text.c_str();
        routeEvent(&textEvent);
    }
    return taken;
}

bool ImGuiLayer::routeEvent(const SDL_Event* event) {
    const bool waitForFocus =
        keyPressWaiting(true) || (focusMoving() && framesFocusMoving < kMaxFramesFocusMoving);
    const bool waitForPointer = event->type == SDL_EVENT_MOUSE_BUTTON_DOWN && pointerMoveWaiting();
    const bool typed = event->type == SDL_EVENT_KEY_DOWN || event->type == SDL_EVENT_KEY_UP ||
                       event->type == SDL_EVENT_TEXT_INPUT;
    const bool waitForClick = typed && (clickActing || inputWaiting(isButtonEvent) > 0);
    // A key's release does not wait behind the focus move its press started
    // (only behind its own press, and modifiers keep their order with the
    // keys they modify): held, the key would stay down for the frames the
    // move takes, and frames longer than the repeat delay, as on a busy
    // machine, would repeat it: a second Tab went past the next field.
    constexpr SDL_Keymod kModifiers = SDL_KMOD_CTRL | SDL_KMOD_SHIFT | SDL_KMOD_ALT | SDL_KMOD_GUI;
    const bool releaseOfGivenPress = event->type == SDL_EVENT_KEY_UP && !changesModifier(*event) &&
                                     (event->key.mod & kModifiers) == (givenModifiers & kModifiers) &&
                                     !holdsKey(event->key.scancode);
    if (mayBeHeld(*event) && !releaseOfGivenPress &&
        (!heldBack.empty() || waitForFocus || waitForPointer || waitForClick ||
         (changesModifier(*event) && keyPressWaiting(false)))) {
        HeldEvent held{*event, {}};
        if (event->type == SDL_EVENT_TEXT_INPUT && event->text.text != nullptr) {
            held.text = event->text.text;
        }
        heldBack.push_back(std::move(held));
        return true;
    }
    return giveToBackend(event);
}

bool ImGuiLayer::giveToBackend(const SDL_Event* event) {
    if (event->type == SDL_EVENT_KEY_DOWN || event->type == SDL_EVENT_KEY_UP) {
        givenModifiers = event->key.mod;
    }
    return ImGui_ImplSDL3_ProcessEvent(event);
}

bool ImGuiLayer::holdsKey(SDL_Scancode scancode) const {
    return std::any_of(heldBack.begin(), heldBack.end(), [scancode](const HeldEvent& waiting) {
        return (waiting.event.type == SDL_EVENT_KEY_DOWN || waiting.event.type == SDL_EVENT_KEY_UP) &&
               waiting.event.key.scancode == scancode;
    });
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
            routeEvent(&waiting.event);
        } else {
            giveToBackend(&waiting.event);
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
    fallbackFonts.clear();
    heldBack.clear();
    framesFocusMoving = 0;
    pointerOverWindow = false;
    pointerMoved = false;
    clickActing = false;
    givenModifiers = SDL_KMOD_NONE;
    initialized = false;
    window = nullptr;
    glContext = nullptr;
}
