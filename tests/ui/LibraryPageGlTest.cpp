// The library page in a real GL context with the application's text system:
// the names of installed games are service text and are drawn shaped, so
// scripts the UI font lacks do not turn into boxes.
#include "app/ImGuiLayer.h"
#include "library/Library.h"
#include "library/LibraryStateFile.h"
#include "support/GlTestContext.h"
#include "support/TempDir.h"
#include "text/TextSystem.h"
#include "ui/LibraryPage.h"
#include "ui/Router.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <filesystem>
#include <fstream>
#include <memory>

namespace {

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
    auto router = std::make_shared<Router>();
    router->push(std::make_unique<LibraryPage>(library, router, nullptr));
    for (int i = 0; i < 3; ++i) {
        layer.beginFrame();
        router->update(0.016f);
        router->render(800, 600);
        layer.endFrame();
    }
    // Only the name is service text on the page.
    EXPECT_GE(system->cachedLayouts(), 1u) << "the name went through the text system";
    router->clear();  // the page holds the router
    layer.shutdown();
}

}  // namespace
