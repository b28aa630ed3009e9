// The application object: owns every component, starts them in order, ties
// them together every frame and takes them down at the end of the run.
// Created and deleted by the SDL callbacks; main thread only.
#pragma once

#include "app/App.h"

#include <filesystem>
#include <memory>

class Router;

class AppIntegration final : public App {
public:
    AppIntegration();
    ~AppIntegration();

    // Base set-up, then the components; false at the first failure.
    bool initialize();
    bool initializeComponents();
    void shutdown(SDL_AppResult result);
    // A second call finds nothing to do and logs nothing.
    void shutdownComponents();

    void update(float deltaTime) override;
    void render() override;
    void updateComponents(float deltaTime);

    // Start-up steps, in order.
    bool initializeCacheDirectory();
    bool initializeRouter();

private:
    // Components, in order of construction (destroyed in reverse).
    std::shared_ptr<Router> router;
    std::filesystem::path cacheDirectory;
};
