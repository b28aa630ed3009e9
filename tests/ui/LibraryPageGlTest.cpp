// The library page in a real GL context with the application's text system:
// the names and versions of installed games are service text and are drawn
// shaped, so scripts the UI font lacks do not turn into boxes; so is the
// uninstall confirmation that names the game.
#include "app/ImGuiLayer.h"
#include "library/Library.h"
#include "library/LibraryStateFile.h"
#include "support/GlTestContext.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "text/TextDraw.h"
#include "text/TextSystem.h"
#include "ui/LibraryPage.h"
#include "ui/Router.h"

#include <SDL3/SDL.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

namespace {

// The centre of the control a layout record line names last, if any.
std::optional<ImVec2> controlCentre(const LogCapture& log, const std::string& name) {
    std::optional<ImVec2> centre;
    for (const std::string& line : log.texts()) {
        const std::size_t at = line.find(" " + name + " ");
        if (line.rfind("LayoutRecord: LibraryPage:", 0) != 0 || at == std::string::npos) {
            continue;
        }
        int left = 0, top = 0, right = 0, bottom = 0;
        if (std::sscanf(line.c_str() + at + name.size() + 2, "%d,%d-%d,%d", &left, &top, &right, &bottom) ==
            4) {
            centre = ImVec2(static_cast<float>(left + right) * 0.5f, static_cast<float>(top + bottom) * 0.5f);
        }
    }
    return centre;
}

TEST(LibraryPageGlTest, InstalledGameNamesAreShaped) {
    const TempDir data;
    const std::filesystem::path build = data.path() / "games/pixelforge/frostbite/b1";
    std::filesystem::create_directories(build);
    std::ofstream(build / "run.sh") << "#!/bin/sh\n";
    library::LibraryItem item;
    item.owner = "pixelforge";
    item.game = "frostbite";
    item.buildId = "b1";
    item.name = "ผจญภัยในป่าลึก Frostbite Falls";
    item.version = "1.0";
    item.program = "run.sh";
    ASSERT_TRUE(library::LibraryStateFile(data.path()).save({item}));
    library::Library::Settings settings;
    settings.dataFolder = data.path();
    auto library = std::make_shared<library::Library>(settings, nullptr);
    ASSERT_NE(library->find("pixelforge", "frostbite"), nullptr);

    GlTestContext gl(800, 600);
    ASSERT_TRUE(gl.ok()) << gl.error();
    ImGuiLayer layer;
    ASSERT_TRUE(layer.initialize(gl.getWindow(), gl.getContext()));
    text::TextSystem* system = text::TextSystem::current();
    ASSERT_NE(system, nullptr);
    LogCapture log;  // the page's layout record says where its controls are
    auto router = std::make_shared<Router>();
    router->push(std::make_unique<LibraryPage>(library, router, nullptr));
    auto frames = [&](int count) {
        for (int i = 0; i < count; ++i) {
            layer.beginFrame();
            router->update(0.016f);
            router->render(800, 600);
            layer.endFrame();
        }
    };
    frames(3);
    // The name and the installed version are service text on the page.
    EXPECT_GE(system->cachedLayouts(), 2u) << "the name and the version went through the text system";

    // The uninstall confirmation names the game: its lines are shaped too,
    // in a dialog that takes its size from them.
    const std::optional<ImVec2> uninstall = controlCentre(log, "library.Uninstall0");
    ASSERT_TRUE(uninstall) << log.dump();
    // A press and a release on the button, as SDL gives them to the layer.
    const SDL_WindowID windowId = SDL_GetWindowID(gl.getWindow());
    SDL_Event motion{};
    motion.motion.type = SDL_EVENT_MOUSE_MOTION;
    motion.motion.windowID = windowId;
    motion.motion.x = uninstall->x;
    motion.motion.y = uninstall->y;
    layer.processEvent(&motion);
    frames(1);
    SDL_Event press{};
    press.button.type = SDL_EVENT_MOUSE_BUTTON_DOWN;
    press.button.windowID = windowId;
    press.button.button = SDL_BUTTON_LEFT;
    press.button.down = true;
    press.button.clicks = 1;
    press.button.x = uninstall->x;
    press.button.y = uninstall->y;
    layer.processEvent(&press);
    SDL_Event release = press;
    release.button.type = SDL_EVENT_MOUSE_BUTTON_UP;
    release.button.down = false;
    layer.processEvent(&release);
    frames(1);
    const std::size_t before = system->cachedLayouts();
    frames(3);
    ASSERT_TRUE(controlCentre(log, "library.ConfirmUninstall0")) << "the confirmation opened\n" << log.dump();
    EXPECT_GE(system->cachedLayouts(), before + 2)
        << "the question and the folder went through the text system";
    ImGuiWindow* dialog = ImGui::FindWindowByName("Uninstall?");
    ASSERT_NE(dialog, nullptr);
    const float question =
        text::measureText("Remove " + item.name + " and everything in its folder?", 0.0f, 0.0f).x;
    EXPECT_GE(dialog->Size.x, question) << "the dialog is as wide as its question";
    router->clear();  // the page holds the router
    layer.shutdown();
}

}  // namespace
