// The stand-in for a missing or loading avatar: the person's initials on a
// colour that the name picks, so the same person always gets the same one.
// The name is text from the service: any bytes, any length. Main thread,
// inside a frame (drawAvatarInitials); the others are pure, any thread.
#pragma once

#include <imgui.h>

#include <cstddef>
#include <string>

// Up to two initials: the first character of the first and of the last word
// (ASCII letters in upper case), whole UTF-8 characters only; "?" for a name
// without a letter or digit to show. Looks at most at the first 256 bytes.
std::string avatarInitials(const std::string& name);
// A stable seed for the name's colour (FNV-1a over the same bytes).
std::size_t avatarSeed(const std::string& name);

// A filled circle of `diameter` at `min` (screen position) in the name's
// colour with the initials centred on it. Adds no item.
void drawAvatarInitials(ImDrawList* drawList, ImVec2 min, float diameter, const std::string& name);
