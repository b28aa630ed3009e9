/*
 * Sets the title through SDL, then on X11 overwrites the two name properties directly.
 * latin1Title() decides the type of WM_NAME: its bytes are used when they fit, otherwise the UTF-8
 * text is written unchanged.
 */
#include "app/WindowTitle.h"

#include "platform/ControlCharacters.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

Latin1Title latin1Title(const std::string& title) {
    Latin1Title result;
    result.bytes.reserve(title.size());
    // Each step advances by a whole UTF-8 sequence: é arrives as C3 A9 and leaves as the single
    // byte E9. An empty title fits, with no bytes.
    for (std::size_t at = 0; at < title.size();) {
        const platform::Utf8Sequence sequence = platform::decodeUtf8At(title, at);
        // U+FFFD from a malformed byte is no Latin-1 character either.
        if (sequence.codePoint > 0xFF) {
            // A fresh result discards the bytes gathered so far and leaves fits false.
            return {};
        }
        result.bytes.push_back(static_cast<char>(static_cast<unsigned char>(sequence.codePoint)));
        at += sequence.length;
    }
    result.fits = true;
    return result;
}

namespace {

// Format 8 makes the length a count of bytes, without a terminating null.
void setProperty(Display* display, Window window, Atom property, Atom type, const std::string& value) {
    XChangeProperty(display, window, property, type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(value.data()), static_cast<int>(value.size()));
}

}  // namespace

bool setWindowTitle(SDL_Window* window, const std::string& title) {
    // SDL goes first, since it writes WM_NAME itself and would otherwise replace the value set
    // below.
    if (window == nullptr || !SDL_SetWindowTitle(window, title.c_str())) {
        return false;
    }
    const SDL_PropertiesID properties = SDL_GetWindowProperties(window);
    auto* display = static_cast<Display*>(
        SDL_GetPointerProperty(properties, SDL_PROP_WINDOW_X11_DISPLAY_POINTER, nullptr));
    const auto xwindow =
        static_cast<Window>(SDL_GetNumberProperty(properties, SDL_PROP_WINDOW_X11_WINDOW_NUMBER, 0));
    if (display == nullptr || xwindow == 0) {
        return true;  // not X11: the compositor takes SDL's UTF-8 as it is
    }
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    setProperty(display, xwindow, XInternAtom(display, "_NET_WM_NAME", False), utf8, title);
    const Latin1Title latin1 = latin1Title(title);
    if (latin1.fits) {
        setProperty(display, xwindow, XA_WM_NAME, XA_STRING, latin1.bytes);
    } else {
        setProperty(display, xwindow, XA_WM_NAME, utf8, title);
    }
    // Xlib queues requests; flushing sends them now.
    XFlush(display);
    return true;
}
