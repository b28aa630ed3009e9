#include "platform/SecureWipe.h"

#include <openssl/crypto.h>

namespace platform {

void wipeBytes(void* data, std::size_t size) {
    if (data != nullptr && size > 0) {
        OPENSSL_cleanse(data, size);
    }
}

void wipeString(std::string& text) {
    // The capacity covers bytes of earlier, longer contents too; the byte
    // after capacity() is the terminator and stays zero.
    text.resize(text.capacity());
    wipeBytes(text.data(), text.size());
    text.clear();
}

}  // namespace platform
