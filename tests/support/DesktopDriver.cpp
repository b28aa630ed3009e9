/*
 * Turns pointer, keyboard and window requests into short runs of xdotool, xprop and the project's
 * own helper, and reads the results from their exit status and log files. A find call has to
 * succeed first: it stores the window id that the window-relative calls pass on, and without an id
 * those return false or an empty string. Moving on the display and the full screenshot work
 * without one. Several methods spread an action over separate runs with pauses, while others put
 * it into a single run, because the timing between events is part of what is tested.
 */
#include "support/DesktopDriver.h"
#include "support/TestPaths.h"

#include "support/ChildProcess.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;

namespace {

// An absolute path, because ChildProcess does not search PATH.
constexpr const char* xdotool = "/usr/bin/xdotool";

}  // namespace

DesktopDriver::DesktopDriver(std::string dir) : workDir(std::move(dir)) {
    std::filesystem::create_directories(workDir);
}

bool DesktopDriver::run(const std::vector<std::string>& arguments) {
    // The counter gives successive runs different log names. The file is deleted afterwards,
    // whether the run succeeded or not.
    const std::string out = workDir + "/xdotool-" + std::to_string(runs++) + ".log";
    ChildProcess tool(xdotool, arguments, {}, out);
    const bool ok = tool.started() && tool.wait(10s) == 0;
    std::filesystem::remove(out);
    return ok;
}

std::string DesktopDriver::property(const std::string& name) {
    if (windowId.empty()) {
        return "";
    }
    const std::string out = workDir + "/xprop.log";
    // Text properties are printed as UTF-8, not as escapes of the C locale.
    ChildProcess xprop("/usr/bin/xprop", {"-id", windowId, name}, {{"LC_ALL", "C.UTF-8"}}, out);
    // A timeout, a failed start and a non-zero exit all end as an empty string, so a caller cannot
    // tell them apart.
    const std::string text = xprop.wait(10s) == 0 ? xprop.log() : "";
    std::filesystem::remove(out);
    return text;
}

bool DesktopDriver::findWindow(const std::string& title, std::chrono::milliseconds timeout) {
    // xdotool treats the name as a regular expression. The anchors demand the whole title, but
    // characters such as '.' or '(' in it keep their special meaning.
    return find({"--name", "^" + title + "$"}, timeout);
}

bool DesktopDriver::findWindowOf(pid_t process, std::chrono::milliseconds timeout) {
    return find({"--pid", std::to_string(process)}, timeout);
}

bool DesktopDriver::findWindowOfClass(const std::string& windowClass, std::chrono::milliseconds timeout) {
    return find({"--class", "^" + windowClass + "$"}, timeout);
}

// Repeats the search until a window shows up, pausing 100 ms between tries. A single try may take
// up to 5 s, so the call can run past its timeout, and with a timeout of zero no search is made.
bool DesktopDriver::find(const std::vector<std::string>& criterion, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const std::string out = workDir + "/search.log";
    std::vector<std::string> arguments{"search", "--onlyvisible"};
    arguments.insert(arguments.end(), criterion.begin(), criterion.end());
    while (std::chrono::steady_clock::now() < deadline) {
        ChildProcess search(xdotool, arguments, {}, out);
        if (search.wait(5s) == 0) {
            std::ifstream in(out);
            std::string id;
            // If several windows match, the first one printed is taken.
            if (std::getline(in, id) && !id.empty()) {
                windowId = id;
                // Focus is set at once because key presses go to the focused window. The id is
                // stored already, so it remains set even when focusing fails and the call returns
                // false.
                return run({"windowfocus", "--sync", windowId});
            }
        }
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

bool DesktopDriver::moveTo(int x, int y) {
    return !windowId.empty() &&
           run({"mousemove", "--window", windowId, std::to_string(x), std::to_string(y)});
}

// Polar coordinates count from the centre, so angle 0 and distance 0 is the centre itself. With no
// window named, that means the display's.
bool DesktopDriver::moveToDisplayCentre() { return run({"mousemove", "--polar", "0", "0"}); }

bool DesktopDriver::moveOnDisplay(int x, int y) {
    return run({"mousemove", std::to_string(x), std::to_string(y)});
}

std::vector<std::pair<std::string, int>> DesktopDriver::shellValues(
    const std::vector<std::string>& arguments) {
    const std::string out = workDir + "/xdotool-" + std::to_string(runs++) + ".log";
    std::vector<std::pair<std::string, int>> values;
    {
        ChildProcess tool(xdotool, arguments, {}, out);
        if (tool.started() && tool.wait(10s) == 0) {
            std::istringstream lines(tool.log());
            std::string line;
            while (std::getline(lines, line)) {
                const std::size_t equals = line.find('=');
                if (equals != std::string::npos) {
                    // Turns "X=412" into the pair ("X", 412). Text that is not a number becomes 0.
                    values.emplace_back(line.substr(0, equals), std::atoi(line.c_str() + equals + 1));
                }
            }
        }
    }
    std::filesystem::remove(out);
    return values;
}

bool DesktopDriver::pointerInWindow(int& x, int& y) {
    if (windowId.empty()) {
        return false;
    }
    // Tells a missing name from a value of 0, which is a valid coordinate.
    const auto valueOf = [](const std::vector<std::pair<std::string, int>>& values, const char* name,
                            int& value) {
        for (const auto& [key, number] : values) {
            if (key == name) {
                value = number;
                return true;
            }
        }
        return false;
    };
    const auto pointer = shellValues({"getmouselocation", "--shell"});
    const auto window = shellValues({"getwindowgeometry", "--shell", windowId});
    int pointerX = 0, pointerY = 0, windowX = 0, windowY = 0;
    if (!valueOf(pointer, "X", pointerX) || !valueOf(pointer, "Y", pointerY) ||
        !valueOf(window, "X", windowX) || !valueOf(window, "Y", windowY)) {
        return false;
    }
    // Both positions are relative to the display, so the difference is relative to the window:
    // pointer 390 and window 400 give -10, just left of it. x and y are written after all four
    // values were found and stay untouched on failure.
    x = pointerX - windowX;
    y = pointerY - windowY;
    return true;
}

bool DesktopDriver::click(int x, int y) {
    // Move first and let a frame see the hover, as a person's pointer would.
    if (!moveTo(x, y)) {
        return false;
    }
    std::this_thread::sleep_for(60ms);
    // The comma expression puts the pause after a successful press; if the press fails, there is
    // neither pause nor release.
    return run({"mousedown", "1"}) && (std::this_thread::sleep_for(60ms), run({"mouseup", "1"}));
}

bool DesktopDriver::scroll(int x, int y, int notches) {
    if (!moveTo(x, y)) {
        return false;
    }
    for (int i = 0; i < std::abs(notches); ++i) {
        // X reports the wheel as buttons, 4 for up and 5 for down. With notches at -3, button 4 is
        // clicked three times; with 0 the pointer just moves.
        if (!run({"click", notches < 0 ? "4" : "5"})) {
            return false;
        }
    }
    return true;
}

bool DesktopDriver::tap(int x, int y) {
    // Both commands go to one xdotool run, so no process start separates the move from the click.
    return !windowId.empty() &&
           run({"mousemove", "--window", windowId, std::to_string(x), std::to_string(y), "click", "1"});
}

bool DesktopDriver::type(const std::string& text) {
    return !windowId.empty() && run({"type", "--delay", "30", text});
}

namespace {

// xdotool's key names for the characters of `text`; false for a character
// without a name here.
bool appendKeyNames(const std::string& text, std::vector<std::string>& arguments) {
    static const std::vector<std::pair<char, const char*>> named = {
        {'\t', "Tab"},  {'\n', "Return"},    {'@', "at"},    {'.', "period"},
        {'-', "minus"}, {'_', "underscore"}, {' ', "space"}, {'+', "plus"},
    };
    // On false, `arguments` keeps the names added so far, so callers must drop the list. The cast
    // matters because isalnum is undefined for negative values, which a plain char can hold for
    // bytes above 127.
    for (const char c : text) {
        const auto found =
            std::find_if(named.begin(), named.end(), [c](const auto& entry) { return entry.first == c; });
        if (found != named.end()) {
            arguments.emplace_back(found->second);
        } else if (std::isalnum(static_cast<unsigned char>(c)) != 0) {
            arguments.emplace_back(1, c);
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

bool DesktopDriver::autoType(const std::string& text) {
    if (windowId.empty()) {
        return false;
    }
    // One run of xdotool's "key", 10 ms between keys and none longer after
    // Tab or before Return. (xdotool's "type" cannot be followed by another
    // command in the same run, and its "\n" reaches the window as an unknown
    // key.)
    std::vector<std::string> arguments{"key", "--delay", "10"};
    // "a@b\n" becomes the keys a, at, b, Return. An unknown character stops it here, before a
    // single key is sent.
    return appendKeyNames(text, arguments) && run(arguments);
}

bool DesktopDriver::clickAndAutoType(int x, int y, const std::string& text) {
    std::vector<std::string> keys;
    // The text is translated before the pointer moves, so text with an unknown character causes no
    // click at all.
    return appendKeyNames(text, keys) && clickAndPress(x, y, keys);
}

bool DesktopDriver::clickAndPress(int x, int y, const std::vector<std::string>& keys) {
    if (!moveTo(x, y)) {
        return false;
    }
    // Gives the window time to draw the hover, as in click(). moveTo() has already refused a
    // missing window id.
    std::this_thread::sleep_for(60ms);
    // The click as click() makes it, and the first key 10 ms after the
    // button came up, in the same run of xdotool.
    std::vector<std::string> arguments{"mousedown", "1",    "sleep", "0.06",    "mouseup", "1",
                                       "sleep",     "0.01", "key",   "--delay", "10"};
    // The keys go last because they are the operands of "key", after its delay option.
    arguments.insert(arguments.end(), keys.begin(), keys.end());
    return run(arguments);
}

bool DesktopDriver::key(const std::string& keys) {
    // The string is one xdotool argument, so "ctrl+a" is pressed as a combination.
    return !windowId.empty() && run({"key", "--delay", "30", keys});
}

namespace {

std::string xdriverPath() { return testsupport::buildDir() + "/tools/xdriver/orbalune-xdriver"; }

}  // namespace

bool DesktopDriver::closeWindow() {
    // There is no window manager under Xvfb; the helper sends the
    // WM_DELETE_WINDOW message a window manager's close button would.
    if (windowId.empty()) {
        return false;
    }
    ChildProcess close(xdriverPath(), {"close", windowId}, {}, workDir + "/close.log");
    return close.started() && close.wait(10s) == 0;
}

bool DesktopDriver::settle() {
    if (windowId.empty()) {
        return false;
    }
    // The helper does the waiting and its exit status is the answer; the 10 s limit here also
    // covers a helper that hangs.
    ChildProcess wait(xdriverPath(), {"settle", windowId}, {}, workDir + "/settle.log");
    return wait.started() && wait.wait(10s) == 0;
}

bool DesktopDriver::screenshot(const std::string& name) {
    ChildProcess shot(xdriverPath(), {"screenshot", workDir + "/" + name + ".png"}, {},
                      workDir + "/screenshot.log");
    return shot.started() && shot.wait(20s) == 0;
}

bool DesktopDriver::screenshot(const std::string& name, int x, int y, int width, int height) {
    if (windowId.empty()) {
        return false;
    }
    // The window id goes along with the rectangle because the coordinates are the window's own.
    // The other overload leaves both out and saves the whole display.
    ChildProcess shot(xdriverPath(),
                      {"screenshot", workDir + "/" + name + ".png", windowId, std::to_string(x),
                       std::to_string(y), std::to_string(width), std::to_string(height)},
                      {}, workDir + "/screenshot.log");
    return shot.started() && shot.wait(20s) == 0;
}
