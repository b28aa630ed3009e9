// A stand-in for the XDG desktop portal's appearance settings on a private
// session bus, run by the colour-scheme tests as a process of its own under
// dbus-run-session. Usage:
//   orbalune-fake-portal <color-scheme> <contrast> [mode] [next values...]
// It prints "address <bus address>" and "pid <pid>" once it owns the portal's
// name. Mode "read-only" answers only the old Read method, "silent" never
// answers, "wrong-type" answers with a string; SIGUSR1 sends the next pair of
// values as SettingChanged signals (and, with "spoof", the same from a second
// connection that does not own the portal's name first). With
// "--own <name>" first, it owns that name instead of the portal's: with mode
// "silent", a service of any kind that takes every call and never answers.
#include <dbus/dbus.h>

#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

volatile std::sig_atomic_t nextRequested = 0;
void onSignal(int) { nextRequested = 1; }

const char* const space = "org.freedesktop.appearance";

void appendValue(DBusMessageIter* iter, dbus_uint32_t value, bool wrapTwice, bool asString) {
    DBusMessageIter outer;
    DBusMessageIter inner;
    const char* text = "dark";
    if (wrapTwice) {
        dbus_message_iter_open_container(iter, DBUS_TYPE_VARIANT, "v", &outer);
        dbus_message_iter_open_container(&outer, DBUS_TYPE_VARIANT, "u", &inner);
        dbus_message_iter_append_basic(&inner, DBUS_TYPE_UINT32, &value);
        dbus_message_iter_close_container(&outer, &inner);
        dbus_message_iter_close_container(iter, &outer);
        return;
    }
    dbus_message_iter_open_container(iter, DBUS_TYPE_VARIANT, asString ? "s" : "u", &outer);
    if (asString) {
        dbus_message_iter_append_basic(&outer, DBUS_TYPE_STRING, &text);
    } else {
        dbus_message_iter_append_basic(&outer, DBUS_TYPE_UINT32, &value);
    }
    dbus_message_iter_close_container(iter, &outer);
}

void sendChange(DBusConnection* connection, const char* key, dbus_uint32_t value) {
    DBusMessage* signal = dbus_message_new_signal("/org/freedesktop/portal/desktop",
                                                  "org.freedesktop.portal.Settings", "SettingChanged");
    DBusMessageIter iter;
    dbus_message_iter_init_append(signal, &iter);
    dbus_message_iter_append_basic(&iter, DBUS_TYPE_STRING, &space);
    dbus_message_iter_append_basic(&iter, DBUS_TYPE_STRING, &key);
    appendValue(&iter, value, false, false);
    dbus_connection_send(connection, signal, nullptr);
    dbus_connection_flush(connection);
    dbus_message_unref(signal);
}

}  // namespace

int main(int argc, char** argv) {
    const char* owned = "org.freedesktop.portal.Desktop";
    if (argc > 2 && std::strcmp(argv[1], "--own") == 0) {
        owned = argv[2];
        argv += 2;
        argc -= 2;
    }
    if (argc < 3) {
        std::fprintf(stderr,
                     "usage: orbalune-fake-portal [--own name] color-scheme contrast [mode] [next...]\n");
        return 2;
    }
    dbus_uint32_t values[2] = {static_cast<dbus_uint32_t>(std::strtoul(argv[1], nullptr, 10)),
                               static_cast<dbus_uint32_t>(std::strtoul(argv[2], nullptr, 10))};
    const std::string mode = argc > 3 ? argv[3] : "normal";
    std::vector<dbus_uint32_t> next;
    for (int i = 4; i < argc; ++i) {
        next.push_back(static_cast<dbus_uint32_t>(std::strtoul(argv[i], nullptr, 10)));
    }
    std::signal(SIGUSR1, onSignal);

    DBusError error;
    dbus_error_init(&error);
    DBusConnection* connection = dbus_bus_get(DBUS_BUS_SESSION, &error);
    if (connection == nullptr) {
        std::fprintf(stderr, "no bus: %s\n", error.message);
        return 1;
    }
    DBusConnection* stranger = mode == "spoof" ? dbus_bus_get_private(DBUS_BUS_SESSION, &error) : nullptr;
    if (dbus_bus_request_name(connection, owned, DBUS_NAME_FLAG_DO_NOT_QUEUE, &error) !=
        DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
        std::fprintf(stderr, "cannot own the portal's name\n");
        return 1;
    }
    std::printf("address %s\npid %d\n", std::getenv("DBUS_SESSION_BUS_ADDRESS"), static_cast<int>(getpid()));
    std::fflush(stdout);

    std::size_t nextAt = 0;
    while (dbus_connection_read_write(connection, 50)) {
        if (nextRequested) {
            nextRequested = 0;
            if (nextAt + 2 <= next.size()) {
                values[0] = next[nextAt];
                values[1] = next[nextAt + 1];
                nextAt += 2;
                if (stranger != nullptr) {
                    // A peer that is not the portal claims high contrast
                    // first; the portal then changes only the scheme.
                    sendChange(stranger, "contrast", 1);
                    sendChange(connection, "color-scheme", values[0]);
                } else {
                    sendChange(connection, "color-scheme", values[0]);
                    sendChange(connection, "contrast", values[1]);
                }
                std::printf("sent %u %u\n", values[0], values[1]);
                std::fflush(stdout);
            }
        }
        while (DBusMessage* message = dbus_connection_pop_message(connection)) {
            const bool readOne =
                dbus_message_is_method_call(message, "org.freedesktop.portal.Settings", "ReadOne");
            const bool read = dbus_message_is_method_call(message, "org.freedesktop.portal.Settings", "Read");
            if ((!readOne && !read) || mode == "silent") {
                dbus_message_unref(message);
                continue;
            }
            if (readOne && mode == "read-only") {
                DBusMessage* reply =
                    dbus_message_new_error(message, DBUS_ERROR_UNKNOWN_METHOD, "No such method 'ReadOne'");
                dbus_connection_send(connection, reply, nullptr);
                dbus_message_unref(reply);
                dbus_message_unref(message);
                continue;
            }
            const char* asked = nullptr;
            const char* key = nullptr;
            dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &asked, DBUS_TYPE_STRING, &key,
                                  DBUS_TYPE_INVALID);
            DBusMessage* reply = nullptr;
            if (asked == nullptr || std::strcmp(asked, space) != 0 || key == nullptr ||
                (std::strcmp(key, "color-scheme") != 0 && std::strcmp(key, "contrast") != 0)) {
                reply = dbus_message_new_error(message, "org.freedesktop.portal.Error.NotFound",
                                               "Requested setting not found");
            } else {
                reply = dbus_message_new_method_return(message);
                DBusMessageIter iter;
                dbus_message_iter_init_append(reply, &iter);
                appendValue(&iter, std::strcmp(key, "color-scheme") == 0 ? values[0] : values[1], read,
                            mode == "wrong-type");
            }
            dbus_connection_send(connection, reply, nullptr);
            dbus_message_unref(reply);
            dbus_message_unref(message);
        }
    }
    return 0;
}
