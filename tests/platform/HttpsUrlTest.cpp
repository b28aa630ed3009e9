/*
 * Checks how a URL is split into scheme, host, port, request target and fragment, and with which
 * fault a bad one is refused. Accepted URLs are compared field by field, refused ones by the fault
 * written through the optional out-parameter. A last test repeats both outcomes with inputs of up
 * to 16 MiB per part.
 */
#include "platform/HttpsUrl.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using platform::HttpsUrlFault;
using platform::parseHttpsUrl;

TEST(HttpsUrlTest, SplitsAcceptedUrls) {
    struct Case {
        std::string url;
        const char* scheme;
        const char* host;
        int port;
        const char* target;
        const char* fragment;
    };
    // A missing port comes from the scheme, 443 or 80, and the target always starts with "/", so
    // "?x=1" straight after the host becomes "/?x=1". The first "#" ends the target and everything
    // behind it is the fragment, further "#" signs included. The fragment is never part of the
    // target.
    const Case cases[] = {
        {"https://cdn.example/a.png", "https", "cdn.example", 443, "/a.png", ""},
        {"https://cdn.example:8443/a/b.png?x=1#f", "https", "cdn.example", 8443, "/a/b.png?x=1", "f"},
        {"https://cdn.example", "https", "cdn.example", 443, "/", ""},
        {"http://cdn.example/a.png", "http", "cdn.example", 80, "/a.png", ""},
        {"https://cdn.example?x=1", "https", "cdn.example", 443, "/?x=1", ""},
        {"https://cdn.example#frag", "https", "cdn.example", 443, "/", "frag"},
        {"https://cdn.example/a.png?v=3#frag#more", "https", "cdn.example", 443, "/a.png?v=3", "frag#more"},
        {"https://cdn.example//a.png", "https", "cdn.example", 443, "//a.png", ""},
        {"https://cdn.example:1/", "https", "cdn.example", 1, "/", ""},
        {"https://cdn.example:65535", "https", "cdn.example", 65535, "/", ""},
        {"https://127.0.0.1:8443/api", "https", "127.0.0.1", 8443, "/api", ""},
        {"https://cdn.example/\xE2\x80\xA8.png", "https", "cdn.example", 443, "/\xE2\x80\xA8.png", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        const auto parsed = parseHttpsUrl(c.url);
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(parsed->scheme, c.scheme);
        EXPECT_EQ(parsed->host, c.host);
        EXPECT_EQ(parsed->port, c.port);
        EXPECT_EQ(parsed->target, c.target);
        EXPECT_EQ(parsed->fragment, c.fragment);
    }
}

TEST(HttpsUrlTest, RefusesMalformedUrls) {
    struct Case {
        std::string url;
        HttpsUrlFault fault;
    };
    // BadPort is for ports made only of digits but outside 1 to 65535. An empty port or one with
    // any other character is Malformed, however long: 99999999999 is BadPort, 99999999999x is
    // Malformed. The NUL case passes its length, 21 characters before the NUL, the NUL and 5
    // after, 27 in all, so the parser sees what follows it.
    const Case cases[] = {
        {"", HttpsUrlFault::Malformed},
        {"https://", HttpsUrlFault::Malformed},
        {"https:///a.png", HttpsUrlFault::Malformed},
        {"https://:8443/a.png", HttpsUrlFault::Malformed},
        {"HTTPS://cdn.example/a.png", HttpsUrlFault::Malformed},
        {"ftp://cdn.example/a.png", HttpsUrlFault::Malformed},
        {" https://cdn.example/a.png", HttpsUrlFault::Malformed},
        {"https://cdn example/a.png", HttpsUrlFault::Malformed},
        {"https://cdn.example/a\nb.png", HttpsUrlFault::Malformed},
        {"https://cdn.example/a\rb.png", HttpsUrlFault::Malformed},
        {std::string("https://cdn.example/a\0b.png", 27), HttpsUrlFault::Malformed},
        {"https://user@cdn.example/a.png", HttpsUrlFault::Malformed},
        {"https://[::1]:8443/a.png", HttpsUrlFault::Malformed},
        {"https://cdn.example:/a.png", HttpsUrlFault::Malformed},
        {"https://cdn.example:84x3/a.png", HttpsUrlFault::Malformed},
        {"https://cdn.example:port", HttpsUrlFault::Malformed},
        {"https://cdn.example:99999999999x/a.png", HttpsUrlFault::Malformed},
        {"https://cdn.example:0/a.png", HttpsUrlFault::BadPort},
        {"https://cdn.example:65536", HttpsUrlFault::BadPort},
        {"https://cdn.example:12345678901", HttpsUrlFault::BadPort},
        {"https://cdn.example:99999999999/a.png", HttpsUrlFault::BadPort},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        // Starts as None, which no case expects, so the comparison passes only if the parser wrote
        // a fault.
        HttpsUrlFault fault = HttpsUrlFault::None;
        EXPECT_FALSE(parseHttpsUrl(c.url, &fault).has_value());
        EXPECT_EQ(fault, c.fault);
    }
}

// The parser is linear and does not recurse: URLs far longer than any server
// takes are split (or refused) like short ones.
TEST(HttpsUrlTest, HandlesVeryLongUrls) {
    for (const std::size_t length : {40u * 1024u, 1024u * 1024u, 16u * 1024u * 1024u}) {
        const std::string path(length, 'a');
        const auto parsed = parseHttpsUrl("https://cdn.example/" + path);
        ASSERT_TRUE(parsed.has_value()) << length;
        // One more than the length because the target keeps its leading "/".
        EXPECT_EQ(parsed->target.size(), length + 1);
        // Here the long text is the host and the port is as many nines, which must be refused
        // rather than wrap round to a valid number. The fault argument is left out, as callers may
        // do.
        EXPECT_FALSE(parseHttpsUrl("https://" + path + ":" + std::string(length, '9')).has_value());
    }
}

}  // namespace
