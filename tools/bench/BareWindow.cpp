// The baseline the client's start-up and frame costs are measured against:
// an SDL3 + OpenGL + Dear ImGui window set up as the client sets up its own
// (OpenGL 3.0 core, vertical sync, the dark style, SDL's main callbacks
// waiting for events), drawing an empty frame after each batch of events.
// Like the client it prints "First frame drawn" on standard error, and with
// ORBALUNE_REPORT_FRAMES set it answers SIGUSR1 with "frames drawn: N".
// tools/measure-idle.sh runs it beside the client. An argument WIDTHxHEIGHT
// sets the window's size (1280x800 otherwise), so both windows match.
#define SDL_MAIN_USE_CALLBACKS 1
#include <SDL3/SDL.h>
#include <SDL3/SDL_main.h>
#include <SDL3/SDL_opengl.h>

#include <imgui.h>
#include <imgui_impl_opengl3.h>
#include <imgui_impl_sdl3.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

// Allocated in SDL_AppInit, handed to SDL through appstate and freed in SDL_AppQuit. A member
// still null there means start-up stopped before creating it.
struct BareWindow {
    SDL_Window* window = nullptr;
    SDL_GLContext context = nullptr;
    std::uint64_t frames = 0;
};

// Kept apart from BareWindow::frames because a signal handler receives no appstate; atomic because
// the signal can land in the middle of an increment.
std::atomic<std::uint64_t> framesDrawn{0};

// Runs as a signal handler, so the number is formatted by hand and sent with write(): printf is
// not async-signal-safe and could deadlock if the signal interrupted another stdio call.
void reportFrames(int) {
    char text[48] = "frames drawn: ";
    // The 14 characters of the prefix; with at most 20 digits for a 64-bit count and the newline,
    // the text needs 35 of the 48 bytes.
    std::size_t length = 14;
    char digits[24];
    std::size_t count = 0;
    std::uint64_t value = framesDrawn.load();
    // Digits come out lowest first, so 305 is stored as 5, 0, 3 and the next loop copies them
    // backwards. Testing after the body makes a count of 0 print one digit.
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

}  // namespace

SDL_AppResult SDL_AppInit(void** appstate, int argc, char** argv) {
    int width = 1280;
    int height = 800;
    // Both numbers must parse, so "1280" alone is refused, as is a side below 1 or above 16384.
    if (argc > 1 && (std::sscanf(argv[1], "%dx%d", &width, &height) != 2 || width < 1 || height < 1 ||
                     width > 16384 || height > 16384)) {
        std::fprintf(stderr, "bare-window: the size is WIDTHxHEIGHT, not %s\n", argv[1]);
        return SDL_APP_FAILURE;
    }
    if (!SDL_InitSubSystem(SDL_INIT_VIDEO)) {
        std::fprintf(stderr, "bare-window: SDL_InitSubSystem failed: %s\n", SDL_GetError());
        return SDL_APP_FAILURE;
    }
    // The result is not checked: without gamepad support the window still opens.
    SDL_InitSubSystem(SDL_INIT_GAMEPAD);
    // SDL reads these attributes when it creates the window and the context, so they must be set
    // before both.
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 24);
    SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 8);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_FLAGS, 0);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 0);

    // Stored in appstate before anything else can fail, because SDL calls SDL_AppQuit after a
    // failed start too and finds there what to release.
    auto* bare = new BareWindow;
    *appstate = bare;
    bare->window = SDL_CreateWindow("Bare window", width, height,
                                    SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN | SDL_WINDOW_RESIZABLE);
    if (bare->window == nullptr) {
        std::fprintf(stderr, "bare-window: SDL_CreateWindow failed: %s\n", SDL_GetError());
        return SDL_APP_FAILURE;
    }
    bare->context = SDL_GL_CreateContext(bare->window);
    if (bare->context == nullptr || !SDL_GL_MakeCurrent(bare->window, bare->context)) {
        std::fprintf(stderr, "bare-window: OpenGL context failed: %s\n", SDL_GetError());
        return SDL_APP_FAILURE;
    }
    // Applies to the current context, so it has to follow SDL_GL_MakeCurrent.
    SDL_GL_SetSwapInterval(1);

    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    // Null stops ImGui reading or writing its settings file, so no run inherits window state from
    // an earlier one.
    io.IniFilename = nullptr;
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard | ImGuiConfigFlags_NavEnableGamepad;
    ImGui::StyleColorsDark();
    if (!ImGui_ImplSDL3_InitForOpenGL(bare->window, bare->context) ||
        !ImGui_ImplOpenGL3_Init("#version 130")) {
        std::fprintf(stderr, "bare-window: ImGui backends failed\n");
        return SDL_APP_FAILURE;
    }
    SDL_ShowWindow(bare->window);
    // Makes SDL call SDL_AppIterate after events arrive instead of continuously, so an idle window
    // draws nothing.
    SDL_SetHint(SDL_HINT_MAIN_CALLBACK_RATE, "waitevent");

    // Without the variable SIGUSR1 keeps its default action, which ends the process.
    if (std::getenv("ORBALUNE_REPORT_FRAMES") != nullptr) {
        struct sigaction action {};
        action.sa_handler = reportFrames;
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        sigaction(SIGUSR1, &action, nullptr);
    }
    return SDL_APP_CONTINUE;
}

SDL_AppResult SDL_AppEvent(void* appstate, SDL_Event* event) {
    auto* bare = static_cast<BareWindow*>(appstate);
    ImGui_ImplSDL3_ProcessEvent(event);
    if (event->type == SDL_EVENT_QUIT || (event->type == SDL_EVENT_WINDOW_CLOSE_REQUESTED &&
                                          event->window.windowID == SDL_GetWindowID(bare->window))) {
        return SDL_APP_SUCCESS;
    }
    return SDL_APP_CONTINUE;
}

SDL_AppResult SDL_AppIterate(void* appstate) {
    auto* bare = static_cast<BareWindow*>(appstate);
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplSDL3_NewFrame();
    ImGui::NewFrame();
    ImGui::Render();
    int width = 0;
    int height = 0;
    // glViewport takes pixels, which differ from window units on a scaled display: 1280x800 at
    // scale 2 is 2560x1600.
    SDL_GetWindowSizeInPixels(bare->window, &width, &height);
    glViewport(0, 0, width, height);
    glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    SDL_GL_SwapWindow(bare->window);
    if (++bare->frames == 1) {
        std::fprintf(stderr, "First frame drawn\n");
    }
    ++framesDrawn;
    return SDL_APP_CONTINUE;
}

// Teardown reverses start-up: the ImGui backends go before the ImGui context that holds their
// state, and the OpenGL backend deletes its objects while the GL context still exists. appstate is
// null if start-up failed before the allocation.
void SDL_AppQuit(void* appstate, SDL_AppResult) {
    auto* bare = static_cast<BareWindow*>(appstate);
    if (bare == nullptr) {
        return;
    }
    if (ImGui::GetCurrentContext() != nullptr) {
        ImGui_ImplOpenGL3_Shutdown();
        ImGui_ImplSDL3_Shutdown();
        ImGui::DestroyContext();
    }
    if (bare->context != nullptr) {
        SDL_GL_DestroyContext(bare->context);
    }
    if (bare->window != nullptr) {
        SDL_DestroyWindow(bare->window);
    }
    delete bare;
}
