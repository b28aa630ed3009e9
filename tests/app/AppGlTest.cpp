#include "app/App.h"
#include "app/ImGuiLayer.h"

#include "support/GlTestContext.h"
#include "support/LogCapture.h"
#include "support/ManualClock.h"

#include <SDL3/SDL_opengl.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

class RecordingApp : public App {
public:
    void update(float deltaTime) override { deltas.push_back(deltaTime); }
    void render() override {
        ++frames;
        App::render();
    }
    std::vector<float> deltas;
    int frames = 0;
};

SDL_Event closeRequest(SDL_WindowID id) {
    SDL_Event event{};
    event.type = SDL_EVENT_WINDOW_CLOSE_REQUESTED;
    event.window.windowID = id;
    return event;
}

// A key going down or up, as the system sends it to the window.
SDL_Event keyEvent(SDL_WindowID id, SDL_Keycode code, SDL_Scancode scancode, bool down, SDL_Keymod mod) {
    SDL_Event event{};
    event.type = down ? SDL_EVENT_KEY_DOWN : SDL_EVENT_KEY_UP;
    event.key.windowID = id;
    event.key.key = code;
    event.key.scancode = scancode;
    event.key.down = down;
    event.key.mod = mod;
    return event;
}

// The pointer moving to (x, y) of the window, and its left button there.
SDL_Event motionEvent(SDL_WindowID id, float x, float y) {
    SDL_Event event{};
    event.type = SDL_EVENT_MOUSE_MOTION;
    event.motion.windowID = id;
    event.motion.x = x;
    event.motion.y = y;
    return event;
}

SDL_Event buttonEvent(SDL_WindowID id, bool down, float x, float y) {
    SDL_Event event{};
    event.type = down ? SDL_EVENT_MOUSE_BUTTON_DOWN : SDL_EVENT_MOUSE_BUTTON_UP;
    event.button.windowID = id;
    event.button.button = SDL_BUTTON_LEFT;
    event.button.down = down;
    event.button.x = x;
    event.button.y = y;
    return event;
}

// A window holding one text field, drawn a frame at a time: the field asks
// for the keyboard when `focus` is set and lets go of it when `letGo` is.
struct FieldForm {
    explicit FieldForm(ImGuiLayer& drawnBy) : layer(drawnBy) {}

    ImGuiLayer& layer;
    char field[32] = {};
    bool focus = false;
    bool letGo = false;
    ImVec2 openCentre;

    void frames(int count) {
        for (int n = 0; n < count; ++n) {
            layer.beginFrame();
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImVec2(400, 200));
            ImGui::Begin("form", nullptr, ImGuiWindowFlags_NoDecoration);
            // A button that asks for the field, as one opening a dialog does.
            if (ImGui::Button("Open")) {
                focus = true;
            }
            const ImVec2 min = ImGui::GetItemRectMin();
            const ImVec2 max = ImGui::GetItemRectMax();
            openCentre = ImVec2((min.x + max.x) * 0.5f, (min.y + max.y) * 0.5f);
            if (focus) {
                ImGui::SetKeyboardFocusHere();
                focus = false;
            }
            ImGui::InputText("Email", field, sizeof field);
            if (letGo) {
                ImGui::ClearActiveID();
                letGo = false;
            }
            ImGui::End();
            layer.endFrame();
        }
    }
};

}  // namespace

TEST(AppGlTest, LifecycleFromInitializeToSilentSecondShutdown) {
    LogCapture log;
    ManualClock clock;
    RecordingApp app;
    app.setClockForTesting(clock.function());
    ASSERT_TRUE(app.initialize()) << log.dump();
    EXPECT_TRUE(log.containsInOrder({"App::initialize: Starting App initialization",
                                     "App::initialize: Creating window (1280x800, title: Orbalune)",
                                     "App::initialize: VSync enabled", "App::initialize: Showing window",
                                     "App::initialize: App initialization complete"}))
        << log.dump();
    SDL_Window* window = app.getWindow();
    ASSERT_NE(window, nullptr);
    int width = 0;
    int height = 0;
    SDL_GetWindowSize(window, &width, &height);
    EXPECT_EQ(width, 1280);
    EXPECT_EQ(height, 800);
    EXPECT_STREQ(SDL_GetWindowTitle(window), "Orbalune");
    EXPECT_FALSE(SDL_GetWindowFlags(window) & SDL_WINDOW_HIDDEN);
    EXPECT_TRUE(SDL_GetWindowFlags(window) & SDL_WINDOW_RESIZABLE);

    // A frame each time the pacer has one due (the first, then the settling).
    SDL_Delay(5);
    for (int i = 0; i < 3; ++i) {
        clock.advance(std::chrono::seconds(1));
        EXPECT_EQ(app.iterate(), SDL_APP_CONTINUE);
    }
    ASSERT_EQ(app.deltas.size(), 3u);
    EXPECT_GT(app.deltas[0], 0.004f) << "the first delta covers the time since initialisation";
    EXPECT_EQ(app.frames, 3);

    EXPECT_EQ(app.handleEvent(nullptr), SDL_APP_CONTINUE);
    SDL_Event other = closeRequest(SDL_GetWindowID(window) + 100);
    EXPECT_EQ(app.handleEvent(&other), SDL_APP_CONTINUE);
    EXPECT_EQ(app.iterate(), SDL_APP_CONTINUE);

    SDL_Event mine = closeRequest(SDL_GetWindowID(window));
    EXPECT_EQ(app.handleEvent(&mine), SDL_APP_SUCCESS);
    EXPECT_EQ(app.iterate(), SDL_APP_FAILURE);

    app.shutdown(SDL_APP_SUCCESS);
    EXPECT_EQ(app.getWindow(), nullptr);
    log.clear();
    app.shutdown(SDL_APP_FAILURE);
    EXPECT_TRUE(log.lines().empty()) << log.dump();
}

TEST(AppGlTest, QuitEventEndsTheRunSuccessfully) {
    App app;
    ASSERT_TRUE(app.initialize());
    SDL_Event quit{};
    quit.type = SDL_EVENT_QUIT;
    EXPECT_EQ(app.handleEvent(&quit), SDL_APP_SUCCESS);
    EXPECT_EQ(app.iterate(), SDL_APP_FAILURE);
}

TEST(AppGlTest, IterateBeforeInitializeFails) {
    App app;
    EXPECT_EQ(app.iterate(), SDL_APP_FAILURE);
}

// The dark style's windows are translucent: whatever was in the framebuffer
// before must not show through, so each frame starts from a cleared buffer.
TEST(AppGlTest, FrameClearsFramebufferBeforeGuiDraws) {
    GlTestContext gl(200, 120);
    ASSERT_TRUE(gl.ok()) << gl.error();
    ImGuiLayer layer;
    ASSERT_TRUE(layer.initialize(gl.getWindow(), gl.getContext()));

    for (int frame = 0; frame < 2; ++frame) {
        glClearColor(1.0f, 0.0f, 1.0f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        layer.beginFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(50, 50));
        ImGui::Begin("translucent", nullptr, ImGuiWindowFlags_NoDecoration);
        ImGui::End();
        layer.endFrame();
    }
    unsigned char outside[4] = {};
    glReadPixels(150, 60, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, outside);
    unsigned char inside[4] = {};
    glReadPixels(10, 110, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, inside);
    for (auto* pixel : {outside, inside}) {
        EXPECT_LT(pixel[0], 40);
        EXPECT_LT(pixel[2], 40);
    }
    layer.shutdown();
    EXPECT_FALSE(layer.isInitialized());
}

// Ctrl+A in a text field whose Ctrl is let go before the frame that takes in
// the A (Ctrl let go first, or a busy machine) still selects the text, as
// one whose A comes up first does; the text typed after it replaces the old.
TEST(AppGlTest, ShortcutSurvivesItsModifierComingUpBeforeTheNextFrame) {
    GlTestContext gl(400, 200);
    ASSERT_TRUE(gl.ok()) << gl.error();
    ImGuiLayer layer;
    ASSERT_TRUE(layer.initialize(gl.getWindow(), gl.getContext()));
    const SDL_WindowID id = SDL_GetWindowID(gl.getWindow());
    const auto key = [id](SDL_Keycode code, SDL_Scancode scancode, bool down, SDL_Keymod mod) {
        return keyEvent(id, code, scancode, down, mod);
    };
    const auto text = [id](const char* characters) {
        SDL_Event event{};
        event.type = SDL_EVENT_TEXT_INPUT;
        event.text.windowID = id;
        event.text.text = characters;
        return event;
    };
    FieldForm form{layer};
    char* field = form.field;
    const auto frames = [&form](int count) { form.frames(count); };
    struct Case {
        const char* name;
        bool ctrlUpFirst;
    };
    for (const Case& c : {Case{"Ctrl let go first", true}, Case{"A let go first", false}}) {
        SCOPED_TRACE(c.name);
        std::strcpy(field, "old@example.org");
        form.focus = true;
        frames(2);
        // The cursor to the end: nothing selected.
        for (bool down : {true, false}) {
            const SDL_Event end = key(SDLK_END, SDL_SCANCODE_END, down, SDL_KMOD_NONE);
            layer.processEvent(&end);
            frames(1);
        }
        // Ctrl goes down in a frame of its own; A, Ctrl's release and the
        // text all come before the next one.
        const SDL_Event ctrl = key(SDLK_LCTRL, SDL_SCANCODE_LCTRL, true, SDL_KMOD_LCTRL);
        layer.processEvent(&ctrl);
        frames(1);
        std::vector<SDL_Event> burst = {key(SDLK_A, SDL_SCANCODE_A, true, SDL_KMOD_LCTRL)};
        if (c.ctrlUpFirst) {
            burst.push_back(key(SDLK_LCTRL, SDL_SCANCODE_LCTRL, false, SDL_KMOD_NONE));
            burst.push_back(key(SDLK_A, SDL_SCANCODE_A, false, SDL_KMOD_NONE));
        } else {
            burst.push_back(key(SDLK_A, SDL_SCANCODE_A, false, SDL_KMOD_LCTRL));
            burst.push_back(key(SDLK_LCTRL, SDL_SCANCODE_LCTRL, false, SDL_KMOD_NONE));
        }
        const std::string typed = "new@example.org";
        std::vector<std::string> characters;
        for (char character : typed) {
            characters.emplace_back(1, character);
        }
        for (const std::string& character : characters) {
            burst.push_back(text(character.c_str()));
        }
        for (const SDL_Event& event : burst) {
            layer.processEvent(&event);
        }
        for (int n = 0; n < 10 && (layer.holdsInput() || std::string(field) != typed); ++n) {
            frames(1);
        }
        EXPECT_EQ(std::string(field), typed);
        EXPECT_FALSE(layer.holdsInput());
    }

    // Held back when the window loses the focus: let in before that, so no
    // key stays down once the GUI has let go of them all.
    const SDL_Event a = key(SDLK_A, SDL_SCANCODE_A, true, SDL_KMOD_NONE);
    const SDL_Event shift = key(SDLK_LSHIFT, SDL_SCANCODE_LSHIFT, true, SDL_KMOD_LSHIFT);
    layer.processEvent(&a);
    layer.processEvent(&shift);
    ASSERT_TRUE(layer.holdsInput());
    SDL_Event focusLost{};
    focusLost.type = SDL_EVENT_WINDOW_FOCUS_LOST;
    focusLost.window.windowID = id;
    layer.processEvent(&focusLost);
    EXPECT_FALSE(layer.holdsInput());
    frames(3);
    EXPECT_FALSE(ImGui::IsKeyDown(ImGuiKey_LeftShift));
    EXPECT_FALSE(ImGui::GetIO().KeyShift);
    layer.shutdown();
}

// The system makes text of a key only while text input is on, and the GUI
// turns it on once a field has the keyboard, a frame or more after a click
// or a dialog asked for it: a key typed in between keeps its character, as
// the keyboard's layout makes it (shortcuts and Space make none), also when
// it comes with the click that asks for the field.
TEST(AppGlTest, AKeyTypedBeforeTheFieldHasTheKeyboardKeepsItsCharacter) {
    GlTestContext gl(400, 200);
    ASSERT_TRUE(gl.ok()) << gl.error();
    ImGuiLayer layer;
    ASSERT_TRUE(layer.initialize(gl.getWindow(), gl.getContext()));
    const SDL_WindowID id = SDL_GetWindowID(gl.getWindow());
    FieldForm form{layer};
    struct Case {
        const char* name;
        SDL_Scancode scancode;
        SDL_Keycode key;
        SDL_Keymod mod;
        const char* expected;
    };
    const Case cases[] = {
        {"letter", SDL_SCANCODE_C, SDLK_C, SDL_KMOD_NONE, "c"},
        {"with Shift", SDL_SCANCODE_C, SDLK_C, SDL_KMOD_LSHIFT, "C"},
        {"digit", SDL_SCANCODE_2, SDLK_2, SDL_KMOD_NONE, "2"},
        {"shortcut", SDL_SCANCODE_C, SDLK_C, SDL_KMOD_LCTRL, ""},
        {"Space", SDL_SCANCODE_SPACE, SDLK_SPACE, SDL_KMOD_NONE, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        form.letGo = true;
        form.frames(2);
        form.field[0] = '\0';
        ASSERT_FALSE(SDL_TextInputActive(gl.getWindow()));
        // The field is asked for; the key comes before it has the keyboard.
        form.focus = true;
        form.frames(1);
        ASSERT_FALSE(SDL_TextInputActive(gl.getWindow()));
        for (const bool down : {true, false}) {
            const SDL_Event event = keyEvent(id, c.key, c.scancode, down, c.mod);
            layer.processEvent(&event);
        }
        form.frames(4);
        EXPECT_FALSE(layer.holdsInput());
        EXPECT_TRUE(SDL_TextInputActive(gl.getWindow()));
        EXPECT_EQ(std::string(form.field), c.expected);
    }

    // A click on a button that asks for the field, and a key at once: all
    // of them before the next frame, as on a busy machine.
    form.letGo = true;
    form.frames(2);
    form.field[0] = '\0';
    const SDL_Event motion = motionEvent(id, form.openCentre.x, form.openCentre.y);
    layer.processEvent(&motion);
    form.frames(2);
    std::vector<SDL_Event> burst;
    for (const bool down : {true, false}) {
        burst.push_back(buttonEvent(id, down, form.openCentre.x, form.openCentre.y));
    }
    for (const bool down : {true, false}) {
        burst.push_back(keyEvent(id, SDLK_C, SDL_SCANCODE_C, down, SDL_KMOD_NONE));
    }
    for (const SDL_Event& event : burst) {
        layer.processEvent(&event);
    }
    for (int n = 0; n < 10 && (layer.holdsInput() || form.field[0] == '\0'); ++n) {
        form.frames(1);
    }
    EXPECT_EQ(std::string(form.field), "c") << "the key typed right after the click";
    layer.shutdown();
}

// On a busy machine a frame can take longer than the GUI's key-repeat delay:
// a Tab whose release waited behind the focus move it started stayed down
// that long and moved the focus again, past the password to the buttons, so
// the password's keys went nowhere and Enter pressed "Sign in with browser".
// The repeat delay of 0 stands for such frames: any frame a key stays down
// longer than it was pressed repeats it.
TEST(AppGlTest, ATabTypedWithTheNextKeysMovesTheFocusOnceOnASlowMachine) {
    GlTestContext gl(400, 200);
    ASSERT_TRUE(gl.ok()) << gl.error();
    ImGuiLayer layer;
    ASSERT_TRUE(layer.initialize(gl.getWindow(), gl.getContext()));
    ImGuiIO& io = ImGui::GetIO();
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    io.KeyRepeatDelay = 0.0f;
    io.KeyRepeatRate = 0.0001f;
    const SDL_WindowID id = SDL_GetWindowID(gl.getWindow());
    char email[16] = {};
    char password[16] = {};
    bool focusEmail = false;
    const auto frames = [&](int count) {
        for (int n = 0; n < count; ++n) {
            layer.beginFrame();
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImVec2(400, 200));
            ImGui::Begin("form", nullptr, ImGuiWindowFlags_NoDecoration);
            if (focusEmail) {
                ImGui::SetKeyboardFocusHere();
                focusEmail = false;
            }
            ImGui::InputText("Email", email, sizeof email);
            ImGui::InputText("Password", password, sizeof password);
            ImGui::Button("Sign in");
            ImGui::Button("Sign in with browser");
            ImGui::End();
            layer.endFrame();
        }
    };
    frames(2);
    focusEmail = true;
    frames(3);
    ASSERT_TRUE(SDL_TextInputActive(gl.getWindow()));
    std::vector<SDL_Event> typed;
    // As the system sends them while text input is on: a letter's press, its
    // text, its release.
    const auto key = [&](SDL_Keycode code, SDL_Scancode scancode, const char* text) {
        typed.push_back(keyEvent(id, code, scancode, true, SDL_KMOD_NONE));
        if (text != nullptr) {
            SDL_Event textEvent{};
            textEvent.type = SDL_EVENT_TEXT_INPUT;
            textEvent.text.windowID = id;
            textEvent.text.text = text;
            typed.push_back(textEvent);
        }
        typed.push_back(keyEvent(id, code, scancode, false, SDL_KMOD_NONE));
    };
    key(SDLK_A, SDL_SCANCODE_A, "a");
    key(SDLK_TAB, SDL_SCANCODE_TAB, nullptr);
    key(SDLK_B, SDL_SCANCODE_B, "b");
    for (const SDL_Event& event : typed) {
        layer.processEvent(&event);
    }
    for (int n = 0; n < 20 && (layer.holdsInput() || password[0] == '\0'); ++n) {
        frames(1);
    }
    frames(2);
    EXPECT_EQ(std::string(email), "a");
    EXPECT_EQ(std::string(password), "b") << "the Tab moved the focus more than once";
    layer.shutdown();
}

TEST(AppGlTest, GuiLayerRejectsMissingWindowOrContext) {
    ImGuiLayer layer;
    EXPECT_FALSE(layer.initialize(nullptr, nullptr));
    EXPECT_FALSE(layer.isInitialized());
    SDL_Event event{};
    EXPECT_FALSE(layer.processEvent(&event));
}

TEST(AppGlTest, WindowGeometryAndLayoutComeBackAtTheNextStart) {
    const char* configHome = SDL_getenv("XDG_CONFIG_HOME");
    ASSERT_NE(configHome, nullptr);
    const std::filesystem::path folder = std::filesystem::path(configHome) / "orbalune";
    std::filesystem::remove(folder / "window.json");
    {
        RecordingApp app;
        ASSERT_TRUE(app.initialize());
        SDL_SetWindowSize(app.getWindow(), 1010, 640);
        SDL_SetWindowPosition(app.getWindow(), 120, 90);
        SDL_SyncWindow(app.getWindow());
        app.iterate();
        app.shutdown(SDL_APP_SUCCESS);
    }
    EXPECT_TRUE(std::filesystem::exists(folder / "window.json"));
    EXPECT_TRUE(std::filesystem::exists(folder / "imgui.ini"));

    RecordingApp again;
    ASSERT_TRUE(again.initialize());
    SDL_SyncWindow(again.getWindow());
    int width = 0;
    int height = 0;
    int x = 0;
    int y = 0;
    SDL_GetWindowSize(again.getWindow(), &width, &height);
    SDL_GetWindowPosition(again.getWindow(), &x, &y);
    EXPECT_EQ(width, 1010);
    EXPECT_EQ(height, 640);
    EXPECT_EQ(x, 120);
    EXPECT_EQ(y, 90);

    // Below the minimum size the layout no longer fits: the window refuses it.
    SDL_SetWindowSize(again.getWindow(), 300, 200);
    SDL_SyncWindow(again.getWindow());
    SDL_GetWindowSize(again.getWindow(), &width, &height);
    EXPECT_GE(width, WindowState::minimumWidth);
    EXPECT_GE(height, WindowState::minimumHeight);
    again.shutdown(SDL_APP_SUCCESS);
}

// Nothing is hovered before the pointer has moved over the window (not when
// the window opens under a resting pointer, which the system then reports
// as a motion to where it rests), and nothing after it has left.
TEST(AppGlTest, HoverOnlyWhileThePointerIsOverTheWindow) {
    GlTestContext gl(400, 200);
    ASSERT_TRUE(gl.ok()) << gl.error();
    int windowX = 0;
    int windowY = 0;
    ASSERT_TRUE(SDL_GetWindowPosition(gl.getWindow(), &windowX, &windowY));
    // The pointer rests over the window's middle as the GUI starts.
    SDL_WarpMouseGlobal(static_cast<float>(windowX + 200), static_cast<float>(windowY + 100));
    ImGuiLayer layer;
    ASSERT_TRUE(layer.initialize(gl.getWindow(), gl.getContext()));
    const SDL_WindowID id = SDL_GetWindowID(gl.getWindow());
    bool hovered = false;
    bool clicked = false;
    const auto frames = [&](int count) {
        for (int n = 0; n < count; ++n) {
            layer.beginFrame();
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImVec2(400, 200));
            ImGui::Begin("page", nullptr, ImGuiWindowFlags_NoDecoration);
            clicked = ImGui::Button("Everywhere", ImVec2(400, 200)) || clicked;
            hovered = ImGui::IsItemHovered();
            ImGui::End();
            layer.endFrame();
        }
    };
    const SDL_Event resting = motionEvent(id, 200.0f, 100.0f);
    layer.processEvent(&resting);
    frames(3);
    EXPECT_FALSE(hovered) << "hover under the resting pointer";
    // A click there without a move first still reaches what is under it.
    for (const bool down : {true, false}) {
        const SDL_Event button = buttonEvent(id, down, 200.0f, 100.0f);
        layer.processEvent(&button);
    }
    frames(4);
    EXPECT_TRUE(clicked) << "a click under the resting pointer did nothing";
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const SDL_Event motion = motionEvent(id, 203.0f + static_cast<float>(round), 100.0f);
        layer.processEvent(&motion);
        frames(2);
        EXPECT_TRUE(hovered);
        SDL_Event leave{};
        leave.type = SDL_EVENT_WINDOW_MOUSE_LEAVE;
        leave.window.windowID = id;
        layer.processEvent(&leave);
        frames(3);
        EXPECT_FALSE(hovered) << "the last hover stayed after the pointer left";
    }
}
