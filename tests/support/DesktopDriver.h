// Drives a real window on the test display the way a person would, through
// xdotool (pointer, keyboard, window close) and the project's screenshot
// tool. For end-to-end tests of the running client. Test thread only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

class DesktopDriver {
public:
    explicit DesktopDriver(std::string workDir);

    // Waits for a visible window whose title is exactly `title`.
    bool findWindow(const std::string& title, std::chrono::milliseconds timeout);
    // Waits for a visible window of the process (by its _NET_WM_PID): the
    // client's window whatever its title says.
    bool findWindowOf(pid_t process, std::chrono::milliseconds timeout);
    // The same by the window's class (for windows with no WM_NAME, such as
    // a nested compositor's).
    bool findWindowOfClass(const std::string& windowClass, std::chrono::milliseconds timeout);
    // Positions are in the window's own coordinates.
    bool click(int x, int y);
    bool moveTo(int x, int y);
    // Moves the pointer to the display's centre, or to (x, y) of the whole
    // display: also before the window exists, and outside it.
    bool moveToDisplayCentre();
    bool moveOnDisplay(int x, int y);
    // Where the pointer is, in the window's own coordinates (negative or
    // past the window's size when outside it); false when it cannot be read.
    bool pointerInWindow(int& x, int& y);
    // Turns the mouse wheel at (x, y): `notches` down, or up when negative.
    bool scroll(int x, int y, int notches);
    // The pointer moves and the button goes down and up at once, in one run
    // of xdotool: a touchpad's tap, a quick click.
    bool tap(int x, int y);
    bool type(const std::string& text);
    // Types as a password manager's auto-type does: every key at once after
    // the one before, 10 ms apart; a tab is the Tab key, a newline Return.
    bool autoType(const std::string& text);
    // Clicks at (x, y) as click() does and auto-types `text` right after the
    // button comes up, with no pause for the window to show the click.
    bool clickAndAutoType(int x, int y, const std::string& text);
    // The same with xdotool's key names ("ctrl+a", "BackSpace", ...).
    bool clickAndPress(int x, int y, const std::vector<std::string>& keys);
    bool key(const std::string& keys);
    // Waits until the window's picture has stopped changing (bounded): what
    // was just loaded or pressed is then drawn.
    bool settle();
    // Asks the window to close, as the window manager's close button does.
    bool closeWindow();
    // Saves the display to <workDir>/<name>.png.
    bool screenshot(const std::string& name);
    // Saves this part of the window (its own coordinates) to <workDir>/<name>.png.
    bool screenshot(const std::string& name, int x, int y, int width, int height);
    // The window's X property as xprop prints it in a UTF-8 locale; "" when
    // it cannot be read.
    std::string property(const std::string& name);

private:
    bool run(const std::vector<std::string>& arguments);
    // The lines xdotool printed, as NAME=value pairs ("--shell" output);
    // empty when it failed.
    std::vector<std::pair<std::string, int>> shellValues(const std::vector<std::string>& arguments);
    bool find(const std::vector<std::string>& criterion, std::chrono::milliseconds timeout);

    std::string workDir;
    std::string windowId;
    int runs = 0;
};
