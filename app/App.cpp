#include "app/App.h"

#include "app/GuiSignature.h"

#include "platform/Platform.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace {

const char* sdlErrorOr(const char* fallback) {
    const char* error = SDL_GetError();
    return (error != nullptr && error[0] != '\0') ? error : fallback;
}

// Frames drawn by every App of the process, and the longest a frame took
// since the last report (microseconds), for the measurement report.
std::atomic<std::uint64_t> processFrames{0};
std::atomic<std::uint64_t> longestFrameMicros{0};
// How many frames since the last report took each number of 100 us steps
// (the last step counts all longer ones), for the 99th percentile.
constexpr std::size_t kFrameSteps = 1000;
constexpr std::uint64_t kFrameStepMicros = 100;
std::array<std::atomic<std::uint32_t>, kFrameSteps> frameSteps{};

// The upper end of the step below which 99 % of the frames since the last
// report fall, in microseconds (0 without frames); starts the count again.
// Async-signal-safe.
std::uint64_t takeFrameP99() {
    std::array<std::uint32_t, kFrameSteps> counts{};
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < kFrameSteps; ++i) {
        counts[i] = frameSteps[i].exchange(0);
        total += counts[i];
    }
    if (total == 0) {
        return 0;
    }
    const std::uint64_t within = total - total / 100;
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < kFrameSteps; ++i) {
        seen += counts[i];
        if (seen >= within) {
            return (i + 1) * kFrameStepMicros;
        }
    }
    return kFrameSteps * kFrameStepMicros;
}

// "<label><value>\n" on standard error; async-signal-safe.
void writeFigure(const char* label, std::uint64_t value) {
    char text[64];
    std::size_t length = 0;
    while (label[length] != '\0' && length < 32) {
        text[length] = label[length];
        ++length;
    }
    char digits[24];
    std::size_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0 && count < sizeof digits);
    while (count > 0) {
        text[length++] = digits[--count];
    }
    text[length++] = '\n';
    ssize_t ignored = write(STDERR_FILENO, text, length);
    (void)ignored;
}

// With ORBALUNE_REPORT_FRAMES set, SIGUSR1 writes "longest frame us: N" and
// "frame p99 us: N" (and starts those figures again) then "frames drawn: N"
// to standard error
// (tools/measure-idle.sh and tools/measure-client.sh read them). Only
// async-signal-safe calls here.
void reportFrames(int) {
    writeFigure("longest frame us: ", longestFrameMicros.exchange(0));
    writeFigure("frame p99 us: ", takeFrameP99());
    writeFigure("frames drawn: ", processFrames.load());
}

void installFrameReport() {
    static bool installed = false;
    if (installed || std::getenv("ORBALUNE_REPORT_FRAMES") == nullptr) {
        return;
    }
    struct sigaction action {};
    action.sa_handler = reportFrames;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    installed = sigaction(SIGUSR1, &action, nullptr) == 0;
}

// The display's refresh interval, one frame at 60 Hz when it is not known.
FramePacer::Duration refreshInterval(SDL_Window* window) {
    const SDL_DisplayMode* mode = SDL_GetCurrentDisplayMode(SDL_GetDisplayForWindow(window));
    const float rate = mode != nullptr ? mode->refresh_rate : 0.0f;
    const double hertz = rate >= 30.0f && rate <= 500.0f ? rate : 60.0;
    return std::chrono::duration_cast<FramePacer::Duration>(std::chrono::duration<double>(1.0 / hertz));
}

// Text cursors blink on this cycle (the GUI's own): shown for the first
// 0.8 s of every 1.2 s once the user stops typing.
constexpr float kBlinkPeriod = 1.2f;
constexpr float kBlinkShown = 0.8f;
// Asked-for frames land a little after the GUI's thresholds, not before.
constexpr float kThresholdMargin = 0.01f;

}  // namespace

App::App() : imgui(std::make_unique<ImGuiLayer>()) {}

App::~App() { shutdown(SDL_APP_FAILURE); }

void App::update(float) {}

void App::render() {
    try {
        if (imgui && imgui->isInitialized()) {
            imgui->beginFrame();
            imgui->endFrame();
            if (window) {
                SDL_GL_SwapWindow(window->get());
            }
        }
    } catch (...) {
        // The base frame has nothing to recover; the next frame draws again.
    }
}

bool App::initialize() {
    logInfo("App::initialize: Starting App initialization");
    // The fonts are looked up while SDL starts and makes the window.
    if (imgui) {
        imgui->startFindingFonts();
    }
    logInfo("App::initialize: Initializing SDL subsystems");
    logInfo("App::initialize: Initializing SDL VIDEO subsystem");
    if (!SDL_InitSubSystem(SDL_INIT_VIDEO)) {
        logError("App::initialize: SDL_InitSubSystem(SDL_INIT_VIDEO) failed: %s",
                 sdlErrorOr("No error message available"));
        logError("App::initialize: This may indicate missing graphics drivers or display issues");
        return false;
    }
    logInfo("App::initialize: SDL VIDEO subsystem initialized");
    videoReady();
    logInfo("App::initialize: Initializing SDL GAMEPAD subsystem");
    if (!SDL_InitSubSystem(SDL_INIT_GAMEPAD)) {
        logError("App::initialize: SDL_InitSubSystem(SDL_INIT_GAMEPAD) failed: %s",
                 sdlErrorOr("No error message available"));
        logWarn("App::initialize: Continuing without gamepad support");
    } else {
        logInfo("App::initialize: SDL GAMEPAD subsystem initialized");
    }

    logInfo("App::initialize: SDL initialized successfully");
    logInfo("App::initialize: Setting up OpenGL attributes");
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 24);
    SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 8);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_FLAGS, 0);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 0);
    logInfo("App::initialize: OpenGL attributes set successfully");

    const WindowConfig config;
    // The window comes back where and as large as the user left it.
    const std::string configFolder = getConfigDirectory();
    windowState = std::make_unique<WindowState>(configFolder.empty()
                                                    ? std::filesystem::path()
                                                    : std::filesystem::u8path(configFolder) / "window.json");
    WindowGeometry fallback;
    fallback.width = config.width;
    fallback.height = config.height;
    const WindowGeometry geometry = configFolder.empty() ? fallback : windowState->restore(fallback);
    bool pastContextSetup = false;
    try {
        logInfo("App::initialize: Creating window (%dx%d, title: %s)", geometry.width, geometry.height,
                config.title);
        SDL_WindowFlags flags = SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN;
        if (config.resizable) {
            flags |= SDL_WINDOW_RESIZABLE;
        }
        window = std::make_unique<SdlWindow>(geometry.width, geometry.height, config.title, flags);
        logInfo("App::initialize: Window created, validating");
        if (window->get() == nullptr) {
            logError("App::initialize: Window is not valid");
            window.reset();
            SDL_Quit();
            return false;
        }
        logInfo("App::initialize: Window is valid");
        SDL_SetWindowMinimumSize(window->get(), WindowState::minimumWidth, WindowState::minimumHeight);
        if (geometry.x && geometry.y) {
            SDL_SetWindowPosition(window->get(), *geometry.x, *geometry.y);
        }

        logInfo("App::initialize: Creating OpenGL context");
        glContext = SDL_GL_CreateContext(window->get());
        if (glContext == nullptr) {
            logError("App::initialize: SDL_GL_CreateContext failed: %s", sdlErrorOr("Unknown error"));
            window.reset();
            SDL_Quit();
            return false;
        }
        logInfo("App::initialize: OpenGL context created");

        logInfo("App::initialize: Making OpenGL context current");
        if (!SDL_GL_MakeCurrent(window->get(), glContext)) {
            logError("App::initialize: SDL_GL_MakeCurrent failed: %s", sdlErrorOr("Unknown error"));
            SDL_GL_DestroyContext(glContext);
            glContext = nullptr;
            window.reset();
            SDL_Quit();
            return false;
        }
        logInfo("App::initialize: OpenGL context is current");
        SDL_GL_SetSwapInterval(config.vsync ? 1 : 0);
        logInfo("App::initialize: VSync enabled");
        pastContextSetup = true;

        logInfo("App::initialize: Initializing ImGui");
        if (!imgui->initialize(window->get(), glContext, configFolder)) {
            logError("App::initialize: ImGui initialization failed");
            SDL_GL_DestroyContext(glContext);
            glContext = nullptr;
            window.reset();
            SDL_Quit();
            return false;
        }
        logInfo("App::initialize: ImGui initialized successfully");
        appearanceSettings = std::make_unique<AppearanceSettings>(
            configFolder.empty() ? std::filesystem::path()
                                 : std::filesystem::u8path(configFolder) / "appearance.json");
        const Appearance appearance = configFolder.empty() ? Appearance{} : appearanceSettings->load();
        imgui->getTheme().setChoice(appearance.palette);
        imgui->getTheme().setTextZoom(appearance.textZoom);
        logInfo("App::initialize: Showing window");
        window->show();
        if (geometry.maximized) {
            SDL_MaximizeWindow(window->get());
        }
    } catch (const std::exception& e) {
        if (!pastContextSetup) {
            logError("App::initialize: Window creation exception: %s", e.what());
            SDL_Quit();
            return false;
        }
        logError("App::initialize: Exception caught: %s", e.what());
        if (glContext != nullptr) {
            SDL_GL_DestroyContext(glContext);
            glContext = nullptr;
        }
        window.reset();
        SDL_Quit();
        return false;
    } catch (...) {
        logError("App::initialize: Unknown exception caught");
        if (glContext != nullptr) {
            SDL_GL_DestroyContext(glContext);
            glContext = nullptr;
        }
        window.reset();
        SDL_Quit();
        return false;
    }

    // SDL calls iterate only after events; the waker's events and timers
    // bring the frames that no input asks for.
    SDL_SetHint(SDL_HINT_MAIN_CALLBACK_RATE, "waitevent");
    waker = std::make_shared<platform::FrameWaker>();
    pacer = FramePacer();
    pacer.setFrameInterval(refreshInterval(window->get()));
    installFrameReport();

    lastCounter = SDL_GetPerformanceCounter();
    running = true;
    logInfo("App::initialize: App initialization complete");
    return true;
}

SDL_AppResult App::iterate() {
    if (!running) {
        return SDL_APP_FAILURE;
    }
    if (SDL_GetPerformanceFrequency() == 0) {
        return SDL_APP_FAILURE;
    }
    const FramePacer::TimePoint time = now();
    pacer.setVisible(windowVisible());
    try {
        if (pacer.frameDue(time)) {
            drawFrame(time);
        } else if (!pacer.isVisible() && waker && waker->isPending()) {
            // Hidden or minimised: what the threads bring is still taken in,
            // but nothing is drawn.
            waker->rearm();
            advanceDelta();
            update(deltaTime);
        }
    } catch (...) {
        return SDL_APP_FAILURE;
    }
    scheduleNextFrame(time);
    return SDL_APP_CONTINUE;
}

void App::advanceDelta() {
    const std::uint64_t counter = SDL_GetPerformanceCounter();
    const std::uint64_t frequency = SDL_GetPerformanceFrequency();
    deltaTime =
        (static_cast<float>(counter) - static_cast<float>(lastCounter)) / static_cast<float>(frequency);
    lastCounter = counter;
}

void App::drawFrame(FramePacer::TimePoint time) {
    // A wake from here on answers with the next frame; what came before is
    // taken in by this one.
    if (waker) {
        waker->rearm();
    }
    advanceDelta();
    const auto frameStart = std::chrono::steady_clock::now();
    update(deltaTime);
    render();
    const auto took = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - frameStart)
            .count());
    std::uint64_t longest = longestFrameMicros.load();
    while (took > longest && !longestFrameMicros.compare_exchange_weak(longest, took)) {
    }
    frameSteps[std::min<std::uint64_t>(took / kFrameStepMicros, kFrameSteps - 1)].fetch_add(
        1, std::memory_order_relaxed);
    if (++framesDrawn == 1) {
        logInfo("App::drawFrame: First frame drawn");
    }
    ++processFrames;
    pacer.frameDrawn(time);
    if (imgui && imgui->isInitialized() && ImGui::GetCurrentContext() != nullptr) {
        const std::uint64_t signature = guiSignature(ImGui::GetCurrentContext());
        if (signature != 0 && signature == lastGuiSignature && !settleFully) {
            pacer.settled();
        }
        lastGuiSignature = signature;
        if (!pacer.settling()) {
            settleFully = false;
        }
    }
    if (imgui && imgui->holdsInput()) {
        // Keys the GUI held back for the next frame.
        pacer.noteActivity();
    }
    requestTimedGuiFrames(time);
    const long long within = platform::takeAnimationRequest();
    if (within >= 0) {
        pacer.requestFrameAt(time + std::chrono::milliseconds(within));
    }
}

void App::requestTimedGuiFrames(FramePacer::TimePoint time) {
    if (!imgui || !imgui->isInitialized() || ImGui::GetCurrentContext() == nullptr) {
        return;
    }
    const ImGuiContext& g = *ImGui::GetCurrentContext();
    std::optional<float> soonest;
    const auto want = [&soonest](float seconds) {
        seconds = std::max(seconds, 0.0f);
        if (!soonest || seconds < *soonest) {
            soonest = seconds;
        }
    };
    // The GUI takes one press or release of a key or button per frame.
    if (g.InputEventsQueue.Size > 0) {
        want(0.0f);
    }
    // A tab clicked shows its page from the next frame: a press and release
    // that came together leave no other event to bring that frame.
    for (int i = 0; i < g.TabBars.GetMapSize(); ++i) {
        const ImGuiTabBar* bar = ImGui::GetCurrentContext()->TabBars.TryGetMapData(i);
        if (bar != nullptr && bar->NextSelectedTabId != 0 && bar->NextSelectedTabId != bar->SelectedTabId) {
            want(0.0f);
            break;
        }
    }
    // The keyboard focus moves over the next frames (a view asked for it when
    // an answer came): the field must have it, and take text, before the
    // user's next key.
    if (g.NavMoveSubmitted || g.NavMoveForwardToNextFrame || g.NavNextActivateId != 0 || g.NavInitRequest) {
        want(0.0f);
    }
    // Key repeat runs on the GUI's clock while a key or button is held. (The
    // wheel's keys are down for the one frame that took the turn only.)
    for (int key = ImGuiKey_NamedKey_BEGIN; key < ImGuiKey_NamedKey_END; ++key) {
        if (key == ImGuiKey_MouseWheelX || key == ImGuiKey_MouseWheelY) {
            continue;
        }
        if (ImGui::IsKeyDown(static_cast<ImGuiKey>(key))) {
            want(0.0f);
            break;
        }
    }
    // A focused text field: a frame at each turn of the cursor's blink.
    if (g.IO.ConfigInputTextCursorBlink && g.ActiveId != 0 && g.InputTextState.ID == g.ActiveId) {
        const float anim = g.InputTextState.CursorAnim;
        const float phase = anim <= 0.0f ? anim : std::fmod(anim, kBlinkPeriod);
        want((phase <= kBlinkShown ? kBlinkShown - phase : kBlinkPeriod - phase) + kThresholdMargin);
    }
    // An item hovered with a delay (a tooltip): a frame when the delay is up.
    if (g.HoverItemDelayId != 0) {
        for (const float delay : {g.Style.HoverDelayShort, g.Style.HoverDelayNormal}) {
            if (g.HoverItemDelayTimer < delay) {
                want(delay - g.HoverItemDelayTimer + kThresholdMargin);
            }
        }
        if (g.MouseStationaryTimer < g.Style.HoverStationaryDelay) {
            want(g.Style.HoverStationaryDelay - g.MouseStationaryTimer + kThresholdMargin);
        }
    }
    if (soonest) {
        pacer.requestFrameAt(
            time + std::chrono::duration_cast<FramePacer::Duration>(std::chrono::duration<float>(*soonest)));
    }
}

void App::scheduleNextFrame(FramePacer::TimePoint time) {
    if (!waker) {
        return;
    }
    const std::optional<FramePacer::TimePoint> next = pacer.nextFrameAt();
    if (!next) {
        waker->cancelTimer();
        return;
    }
    waker->wakeAfter(*next <= time ? FramePacer::Duration::zero() : *next - time);
}

bool App::windowVisible() const {
    if (!window || window->get() == nullptr) {
        return false;
    }
    return (SDL_GetWindowFlags(window->get()) &
            (SDL_WINDOW_HIDDEN | SDL_WINDOW_MINIMIZED | SDL_WINDOW_OCCLUDED)) == 0;
}

SDL_AppResult App::handleEvent(const SDL_Event* event) {
    if (event == nullptr) {
        return SDL_APP_CONTINUE;
    }
    try {
        if (imgui && imgui->isInitialized()) {
            imgui->processEvent(event);
        }
        if (waker && waker->isWakeEvent(*event)) {
            // A timer event only brings iterate round; the pacer knows why.
            if (event->user.code == platform::FrameWaker::kWakeCode) {
                pacer.noteActivity();
            }
        } else {
            pacer.noteActivity();
            // A wheel's turn shows in the frame that takes it. Other input
            // (a pointer arriving over a tab, a click, a key) sets off what
            // only later frames show: those settle in full.
            if (event->type != SDL_EVENT_MOUSE_WHEEL) {
                settleFully = true;
            }
            if (event->type == SDL_EVENT_WINDOW_DISPLAY_CHANGED && window && window->get() != nullptr) {
                pacer.setFrameInterval(refreshInterval(window->get()));
            }
        }
        // A quit the user asked for is a successful end of the run.
        if (event->type == SDL_EVENT_QUIT) {
            running = false;
            return SDL_APP_SUCCESS;
        }
        if (event->type == SDL_EVENT_WINDOW_CLOSE_REQUESTED && window && window->get() != nullptr &&
            event->window.windowID == SDL_GetWindowID(window->get())) {
            running = false;
            return SDL_APP_SUCCESS;
        }
    } catch (...) {
        return SDL_APP_CONTINUE;
    }
    return SDL_APP_CONTINUE;
}

void App::shutdown(SDL_AppResult) {
    if (!running && !imgui) {
        return;
    }
    running = false;
    if (waker) {
        // Threads that still hold a wake callback push nothing from here on.
        waker->close();
    }
    if (window && windowState) {
        windowState->save(window->get());
    }
    if (imgui && appearanceSettings) {
        appearanceSettings->save(Appearance{imgui->getTheme().choice(), imgui->getTheme().textZoom()});
    }
    if (imgui) {
        imgui->shutdown();
        imgui.reset();
    }
    if (glContext != nullptr) {
        SDL_GL_DestroyContext(glContext);
        glContext = nullptr;
    }
    window.reset();
    SDL_Quit();
}

SDL_Window* App::getWindow() const { return window ? window->get() : nullptr; }
