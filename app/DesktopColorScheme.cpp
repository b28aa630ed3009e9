/*
 * Follows the desktop's colour preference over D-Bus on a background thread. run() opens a private
 * connection, subscribes to change signals, asks for the two current values and then polls for
 * signals until it is stopped or the bus goes away. What it learns goes through publish(), which
 * combines both values with kindFor and stores the result in atomics before calling wake. The main
 * thread collects it with takeChange; the atomics are all the two threads exchange while running.
 */
#include "app/DesktopColorScheme.h"

#include "platform/Platform.h"

#include <dbus/dbus.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

// Used by both the questions and the match rule, so that both address the same portal object.
const char* const portalService = "org.freedesktop.portal.Desktop";
const char* const portalPath = "/org/freedesktop/portal/desktop";
const char* const settingsInterface = "org.freedesktop.portal.Settings";
const char* const appearanceNamespace = "org.freedesktop.appearance";
// Variants inside variants are unwrapped this deep at most (Read wraps the
// value twice); anything deeper is not a setting.
constexpr int maxVariantDepth = 3;

// libdbus wants a private connection closed explicitly before its last reference is dropped.
struct ConnectionCloser {
    void operator()(DBusConnection* connection) const {
        dbus_connection_close(connection);
        dbus_connection_unref(connection);
    }
};
struct MessageUnref {
    void operator()(DBusMessage* message) const { dbus_message_unref(message); }
};
using Connection = std::unique_ptr<DBusConnection, ConnectionCloser>;
using Message = std::unique_ptr<DBusMessage, MessageUnref>;

// An unsigned integer, possibly inside variants; false for any other type.
bool readUnsigned(DBusMessageIter* iter, unsigned* value, int depth = 0) {
    // Depth counts the variants already opened: a number inside two of them is found at depth 2,
    // while a fourth nested variant is refused at depth 3. On failure the caller's value stays as
    // it was.
    const int type = dbus_message_iter_get_arg_type(iter);
    if (type == DBUS_TYPE_VARIANT && depth < maxVariantDepth) {
        DBusMessageIter inner;
        dbus_message_iter_recurse(iter, &inner);
        return readUnsigned(&inner, value, depth + 1);
    }
    if (type == DBUS_TYPE_UINT32) {
        dbus_uint32_t number = 0;
        dbus_message_iter_get_basic(iter, &number);
        *value = number;
        return true;
    }
    return false;
}

// Asks the portal for one appearance setting; false when it cannot say.
bool readSetting(DBusConnection* connection, const char* key, unsigned* value) {
    // Only an unknown-method error leads on to the second name. Any other failure ends the search,
    // so a silent portal costs one timeout and not two.
    for (const char* method : {"ReadOne", "Read"}) {  // Read for portals before version 2
        Message call(dbus_message_new_method_call(portalService, portalPath, settingsInterface, method));
        if (!call) {
            return false;
        }
        // libdbus takes the address of a string pointer, so the constant needs a local variable.
        const char* space = appearanceNamespace;
        dbus_message_append_args(call.get(), DBUS_TYPE_STRING, &space, DBUS_TYPE_STRING, &key,
                                 DBUS_TYPE_INVALID);
        DBusError error;
        dbus_error_init(&error);
        Message reply(dbus_connection_send_with_reply_and_block(connection, call.get(),
                                                                DesktopColorScheme::replyTimeoutMs, &error));
        // The error's name has to be compared before dbus_error_free clears it.
        const bool unknownMethod =
            dbus_error_is_set(&error) && std::strcmp(error.name, DBUS_ERROR_UNKNOWN_METHOD) == 0;
        dbus_error_free(&error);
        if (reply) {
            DBusMessageIter iter;
            // A reply of an unexpected type counts as no answer; the other method is not tried.
            return dbus_message_iter_init(reply.get(), &iter) && readUnsigned(&iter, value);
        }
        if (!unknownMethod) {
            return false;
        }
    }
    return false;
}

}  // namespace

DesktopColorScheme::DesktopColorScheme(std::function<void()> wake, std::string busAddress)
    : wake(std::move(wake)), busAddress(std::move(busAddress)) {}

// Destroying a std::thread that was not joined would end the program, and the thread uses this
// object's members.
DesktopColorScheme::~DesktopColorScheme() { stop(); }

// Contrast is tested first: kindFor(2, 1) is HighContrast, kindFor(2, 0) is Light.
PaletteKind DesktopColorScheme::kindFor(unsigned colorScheme, unsigned contrast) {
    if (contrast == 1) {
        return PaletteKind::HighContrast;
    }
    return colorScheme == 2 ? PaletteKind::Light : PaletteKind::Dark;
}

// A thread that ended by itself, for want of a bus, is still joinable, so starting again needs a
// stop() first. The flag is cleared before the thread exists, or a restarted one could see the old
// stop.
void DesktopColorScheme::start() {
    if (thread.joinable()) {
        return;
    }
    stopping = false;
    thread = std::thread([this] { run(); });
}

// Must not be called from the wake callback, which runs on the very thread joined here.
void DesktopColorScheme::stop() {
    stopping = true;
    if (thread.joinable()) {
        thread.join();
    }
}

// The flag is cleared before the value is read. A publish landing in between sets it again, so the
// newest kind may be reported twice but is not lost.
bool DesktopColorScheme::takeChange(PaletteKind* kind) {
    if (!changed.exchange(false)) {
        return false;
    }
    *kind = static_cast<PaletteKind>(latest.load());
    return true;
}

// Stays quiet only when the same kind is already waiting to be taken. A first answer of Dark
// equals the initial value of `latest`; the test of `changed` is what still reports it. The value
// is stored before the flag, so whoever sees the flag finds the new kind.
void DesktopColorScheme::publish(unsigned colorScheme, unsigned contrast) {
    const PaletteKind kind = kindFor(colorScheme, contrast);
    portalAnswered = true;
    if (latest.exchange(static_cast<int>(kind)) != static_cast<int>(kind) || !changed.load()) {
        changed = true;
        if (wake) {
            wake();
        }
    }
}

void DesktopColorScheme::run() {
    DBusError error;
    dbus_error_init(&error);
    // A connection of our own: closing it cannot disturb anyone else's.
    Connection connection(busAddress.empty() ? dbus_bus_get_private(DBUS_BUS_SESSION, &error)
                                             : dbus_connection_open_private(busAddress.c_str(), &error));
    // dbus_bus_get_private registers with the bus by itself; a connection opened by address has to
    // do it here before it can use the bus. A refusal is then handled like a missing bus.
    if (connection && !busAddress.empty() && !dbus_bus_register(connection.get(), &error)) {
        connection.reset();
    }
    if (!connection) {
        logInfo("DesktopColorScheme::run: No session bus (%s); staying dark",
                dbus_error_is_set(&error) ? error.message : "unknown error");
        dbus_error_free(&error);
        // Set before the wake, so the woken thread finds ready() true.
        firstAnswerDone = true;
        if (wake) {
            wake();
        }
        return;
    }
    // By default libdbus ends the whole process when a bus connection like this is lost.
    dbus_connection_set_exit_on_disconnect(connection.get(), FALSE);
    // Changes from the portal only, not from whoever else is on the bus.
    const std::string rule = std::string("type='signal',sender='") + portalService + "',path='" + portalPath +
                             "',interface='" + settingsInterface + "',member='SettingChanged',arg0='" +
                             appearanceNamespace + "'";
    // Subscribing comes before asking, so a change made between the answer and the first poll
    // waits in the queue. If it fails, the current values are still asked for.
    dbus_bus_add_match(connection.get(), rule.c_str(), &error);
    if (dbus_error_is_set(&error)) {
        logWarn("DesktopColorScheme::run: Cannot follow the portal: %s", error.message);
        dbus_error_free(&error);
    }

    // Both values are kept for the thread's life because a signal carries only one of them. Zero
    // means no preference and stands in for a setting that was not answered.
    unsigned colorScheme = 0;
    unsigned contrast = 0;
    const bool schemeRead = readSetting(connection.get(), "color-scheme", &colorScheme);
    // A stop during the first question skips the second, so stop() waits for one reply at most.
    const bool contrastRead = !stopping && readSetting(connection.get(), "contrast", &contrast);
    if (schemeRead || contrastRead) {
        logInfo("DesktopColorScheme::run: The desktop prefers %s",
                Theme::name(kindFor(colorScheme, contrast)));
        publish(colorScheme, contrast);
    } else {
        logInfo("DesktopColorScheme::run: No answer from the desktop portal; staying dark");
    }
    // Set after publish, so once ready() is true the first result can already be taken. With an
    // answer, wake may therefore run twice here.
    firstAnswerDone = true;
    if (wake) {
        wake();
    }

    // Waits up to the poll interval for traffic and returns false once disconnected, which ends
    // the thread. One read can bring several messages, so the inner loop empties the queue.
    while (!stopping && dbus_connection_read_write(connection.get(), pollIntervalMs)) {
        while (DBusMessage* raw = dbus_connection_pop_message(connection.get())) {
            const Message message(raw);
            // Other messages arrive as well, such as the bus's own notice of the connection's
            // name.
            if (!dbus_message_is_signal(message.get(), settingsInterface, "SettingChanged")) {
                continue;
            }
            DBusMessageIter iter;
            const char* space = nullptr;
            const char* key = nullptr;
            if (!dbus_message_iter_init(message.get(), &iter) ||
                dbus_message_iter_get_arg_type(&iter) != DBUS_TYPE_STRING) {
                continue;
            }
            // The arguments come as namespace, key and value. The strings belong to the message
            // and are valid only while it is held.
            dbus_message_iter_get_basic(&iter, &space);
            if (!dbus_message_iter_next(&iter) || dbus_message_iter_get_arg_type(&iter) != DBUS_TYPE_STRING) {
                continue;
            }
            dbus_message_iter_get_basic(&iter, &key);
            unsigned value = 0;
            if (std::strcmp(space, appearanceNamespace) != 0 || !dbus_message_iter_next(&iter) ||
                !readUnsigned(&iter, &value)) {
                continue;
            }
            if (std::strcmp(key, "color-scheme") == 0) {
                // Only the value named is replaced: with scheme 2, contrast going from 1 back to 0
                // gives Light again without a new question.
                colorScheme = value;
            } else if (std::strcmp(key, "contrast") == 0) {
                contrast = value;
            } else {
                continue;
            }
            logInfo("DesktopColorScheme::run: The desktop now prefers %s",
                    Theme::name(kindFor(colorScheme, contrast)));
            publish(colorScheme, contrast);
        }
    }
}
