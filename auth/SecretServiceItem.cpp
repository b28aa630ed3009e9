#include "auth/SecretServiceItem.h"

#include "platform/Platform.h"

#include <libsecret/secret.h>

#include <cstring>
#include <utility>

namespace auth {

namespace {

const SecretSchema& sessionSchema() {
    static const SecretSchema schema = [] {
        SecretSchema made{};  // the attribute list ends at the first empty name
        made.name = "org.orbalune.Orbalune.Session";
        made.flags = SECRET_SCHEMA_NONE;
        made.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return made;
    }();
    return schema;
}

// The error's text for the log (never the secret), then frees it.
void logAndFree(const char* operation, GError* error) {
    if (error != nullptr) {
        logWarn("SecretServiceItem::%s: Secret service unavailable - %s", operation, error->message);
        g_error_free(error);
    }
}

}  // namespace

SecretServiceItem::SecretServiceItem(std::string service) : service(std::move(service)) {}

SecretServiceItem::Outcome SecretServiceItem::store(const std::string& label,
                                                    const std::string& secret) const {
    GError* error = nullptr;
    const gboolean stored =
        secret_password_store_sync(&sessionSchema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(),
                                   nullptr, &error, "service", service.c_str(), nullptr);
    if (error != nullptr || !stored) {
        logAndFree("store", error);
        return Outcome::Unavailable;
    }
    return Outcome::Done;
}

SecretServiceItem::Lookup SecretServiceItem::lookup() const {
    GError* error = nullptr;
    gchar* found =
        secret_password_lookup_sync(&sessionSchema(), nullptr, &error, "service", service.c_str(), nullptr);
    Lookup result;
    if (error != nullptr) {
        logAndFree("lookup", error);
        result.outcome = Outcome::Unavailable;
        return result;
    }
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
    secret_password_clear_sync(&sessionSchema(), nullptr, &error, "service", service.c_str(), nullptr);
    if (error != nullptr) {
        logAndFree("remove", error);
        return Outcome::Unavailable;
    }
    return Outcome::Done;
}

}  // namespace auth
