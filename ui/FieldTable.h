// A build's fields in two columns: the label, dimmed, then the value. The
// columns fit their widest text, so a value is cut only at the page's edge,
// not at the width of the values above it. Lives for one frame's drawing of
// the table, on the frame thread.
#pragma once

#include <string>

class FieldTable {
public:
    // Opens the table under `id`; the fields are drawn only if it opened.
    explicit FieldTable(const char* id);
    ~FieldTable();

    FieldTable(const FieldTable&) = delete;
    FieldTable& operator=(const FieldTable&) = delete;

    // A value drawn as shaped text.
    void field(const char* label, const std::string& value);
    // A date as the service sent it, shown in the reader's words.
    void dateField(const char* label, const std::string& raw);

private:
    bool open = false;
    float pageRight = 0.0f;
};
