// The desktop's light or dark preference, read from the XDG desktop portal
// (the "color-scheme" and "contrast" settings of "org.freedesktop.appearance")
// over the session bus and followed while the program runs. A thread of its
// own owns the bus connection, so a slow or missing portal never holds up a
// frame; with no bus or no portal the preference stays dark. Owned by the
// application; start, stop and takeChange on the main thread, the wake
// callback on the watcher's thread.
#pragma once

#include "ui/Theme.h"

#include <atomic>
#include <functional>
#include <string>
#include <thread>

class DesktopColorScheme {
public:
    // How long one question to the portal may take.
    static constexpr int replyTimeoutMs = 1000;
    // How often the thread looks at its stop flag between bus messages.
    static constexpr int pollIntervalMs = 100;

    // `wake` is called on the watcher's thread whenever the preference
    // changed; it must stay callable until stop returns. `busAddress` names
    // the bus to ask; empty, the session bus (libdbus reads that address
    // once per process).
    explicit DesktopColorScheme(std::function<void()> wake = {}, std::string busAddress = {});
    ~DesktopColorScheme();  // stops

    DesktopColorScheme(const DesktopColorScheme&) = delete;
    DesktopColorScheme& operator=(const DesktopColorScheme&) = delete;

    void start();
    // Ends the thread; returns within a reply timeout. A second call does
    // nothing.
    void stop();

    // The newest preference when it changed since the last call; false
    // (and `kind` untouched) otherwise.
    bool takeChange(PaletteKind* kind);
    // Whether the portal has answered at least once, and whether the first
    // questions are over (answered or not; the wake callback runs then too).
    bool answered() const { return portalAnswered.load(); }
    bool ready() const { return firstAnswerDone.load(); }

    // What the portal's two values mean together: "color-scheme" 1 is dark,
    // 2 light, anything else no preference (dark); "contrast" 1 asks for high
    // contrast whatever the scheme.
    static PaletteKind kindFor(unsigned colorScheme, unsigned contrast);

private:
    void run();
    void publish(unsigned colorScheme, unsigned contrast);

    std::function<void()> wake;
    const std::string busAddress;
    std::thread thread;
    std::atomic<bool> stopping{false};
    // Written by the watcher, read by the main thread.
    std::atomic<int> latest{static_cast<int>(PaletteKind::Dark)};
    std::atomic<bool> changed{false};
    std::atomic<bool> portalAnswered{false};
    std::atomic<bool> firstAnswerDone{false};
};
