/*
 * Stores, looks up and removes one password through libsecret's blocking calls. The three
 * operations pass the same schema and "service" attribute, so they reach the same item. Errors go
 * through logAndFree, which logs them, releases them and picks the Outcome. An item keeps a plain
 * pointer to its Cancellation, which must therefore outlive it.
 */
#include "auth/SecretServiceItem.h"

#include "platform/Platform.h"

#include <libsecret/secret.h>

#include <cstring>
#include <utility>

namespace auth {

namespace {

// Built once, on the first call, and kept for the rest of the run, so the address given to
// libsecret stays valid. The language makes this first initialisation safe between threads.
const SecretSchema& sessionSchema() {
    static const SecretSchema schema = [] {
        SecretSchema made{};  // the attribute list ends at the first empty name
        // With SECRET_SCHEMA_NONE the name takes part in the matching, so items stored under one
        // name are not found after it is changed.
        made.name = "org.orbalune.Orbalune.Session";
        made.flags = SECRET_SCHEMA_NONE;
        made.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return made;
    }();
    return schema;
}

// The error's text for the log (never the secret), then frees it; the
// outcome it stands for.
SecretServiceItem::Outcome logAndFree(const char* operation, GError* error) {
    // store also comes here when libsecret reports failure by its return value alone, with no
    // error set.
    if (error == nullptr) {
        return SecretServiceItem::Outcome::Unavailable;
    }
    // Worked out before the error is freed, because the return value below still depends on it.
    const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    if (cancelled) {
        logWarn("SecretServiceItem::%s: Given up waiting for the secret service", operation);
    } else {
        logWarn("SecretServiceItem::%s: Secret service unavailable - %s", operation, error->message);
    }
    g_error_free(error);
    return cancelled ? SecretServiceItem::Outcome::Cancelled : SecretServiceItem::Outcome::Unavailable;
}

}  // namespace

// g_cancellable_new gives one reference, which the destructor gives back. It is held as void* so
// that the header needs no GLib types.
SecretServiceItem::Cancellation::Cancellation() : cancellable(g_cancellable_new()) {}

SecretServiceItem::Cancellation::~Cancellation() { g_object_unref(static_cast<GCancellable*>(cancellable)); }

void SecretServiceItem::Cancellation::cancel() {
    g_cancellable_cancel(static_cast<GCancellable*>(cancellable));
}

bool SecretServiceItem::Cancellation::cancelled() const {
    return g_cancellable_is_cancelled(static_cast<GCancellable*>(cancellable)) != FALSE;
}

SecretServiceItem::SecretServiceItem(std::string service, const Cancellation* cancellation)
    : service(std::move(service)), cancellation(cancellation) {}

namespace {

// A null result means that the call cannot be given up early and runs until libsecret returns.
GCancellable* cancellableOf(const SecretServiceItem::Cancellation* cancellation) {
    return cancellation != nullptr ? static_cast<GCancellable*>(cancellation->handle()) : nullptr;
}

}  // namespace

SecretServiceItem::Outcome SecretServiceItem::store(const std::string& label,
                                                    const std::string& secret) const {
    GError* error = nullptr;
    // The attributes are name and value pairs closed by nullptr; without it libsecret would read
    // past the arguments. An item already stored with the same attributes is updated, so a later
    // store replaces an earlier one.
    const gboolean stored =
        secret_password_store_sync(&sessionSchema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(),
                                   cancellableOf(cancellation), &error, "service", service.c_str(), nullptr);
    if (error != nullptr || !stored) {
        return logAndFree("store", error);
    }
    return Outcome::Done;
}

SecretServiceItem::Lookup SecretServiceItem::lookup() const {
    GError* error = nullptr;
    gchar* found = secret_password_lookup_sync(&sessionSchema(), cancellableOf(cancellation), &error,
                                               "service", service.c_str(), nullptr);
    Lookup result;
    if (error != nullptr) {
        result.outcome = logAndFree("lookup", error);
        return result;
    }
    // libsecret returns null both on failure and when nothing matches, so this counts as NotFound
    // just because the error was checked first.
    if (found == nullptr) {
        result.outcome = Outcome::NotFound;
        return result;
    }
    result.outcome = Outcome::Done;
    result.secret.assign(found, std::strlen(found));
    secret_password_free(found);  // wipes before it frees
    return result;
}

SecretServiceItem::Outcome SecretServiceItem::remove() const {
    GError* error = nullptr;
    // The return value is left unread: without an error, FALSE means that nothing matched, which
    // counts as Done here.
    secret_password_clear_sync(&sessionSchema(), cancellableOf(cancellation), &error, "service",
                               service.c_str(), nullptr);
    if (error != nullptr) {
        return logAndFree("remove", error);
    }
    return Outcome::Done;
}

}  // namespace auth
