// Where a view's controls lie, in window pixels, written to the debug log
// when it changes ("LayoutRecord: <owner>: <name> left,top-right,bottom; ..."),
// so a run can be driven and checked by the positions the layout gave rather
// than by numbers kept in a test. Costs nothing unless the application's log
// shows debug messages. One per view; main thread, inside a frame.
#pragma once

#include <string>
#include <vector>

class LayoutRecord {
public:
    explicit LayoutRecord(const char* owner) : owner(owner) {}

    // Starts this frame's list.
    void begin();
    // The last item's rectangle under `name` (no spaces), as far as the
    // window shows it (nothing when it is scrolled out of view); a name may
    // repeat with an index.
    void note(const char* name, int index = -1);
    // Logs the list when it differs from the one logged last.
    void publish();

private:
    struct Box {
        std::string name;
        int left, top, right, bottom;
        bool operator==(const Box&) const = default;
    };
    const char* owner;
    bool enabled = false;
    std::vector<Box> boxes;
    std::vector<Box> logged;
};
