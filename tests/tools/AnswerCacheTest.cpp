// The demo service's kept answers: their tags, their bounds and the
// If-None-Match comparison.
#include "AnswerCache.h"

#include <gtest/gtest.h>

using demo::AnswerCache;

// The tag depends on the body alone: two keys with the same body share a tag, and one changed byte
// gives another. After forgetAll a lookup yields null.
TEST(AnswerCache, TagsFollowTheBytes) {
    AnswerCache cache;
    auto a = cache.keep("a", "{\"x\":1}");
    auto b = cache.keep("b", "{\"x\":1}");
    auto c = cache.keep("c", "{\"x\":2}");
    EXPECT_EQ(a->etag, b->etag);
    EXPECT_NE(a->etag, c->etag);
    // 32 characters between the two quote marks, which belong to the stored tag.
    EXPECT_EQ(a->etag.size(), 34u);
    EXPECT_EQ(a->etag.front(), '"');
    EXPECT_EQ(a->etag.back(), '"');
    ASSERT_NE(cache.find("a"), nullptr);
    EXPECT_EQ(cache.find("a")->body, "{\"x\":1}");
    EXPECT_EQ(cache.find("nothing"), nullptr);
    cache.forgetAll();
    EXPECT_EQ(cache.find("a"), nullptr);
    EXPECT_EQ(cache.size(), 0u);
}

TEST(AnswerCache, CountAndBytesAreBoundedLeastRecentlyUsedFirst) {
    AnswerCache cache;
    // The loop goes 50 keys past the limit. Looking up key0 in each round keeps it recent, so the
    // 50 evictions fall on key1 to key50.
    for (size_t i = 0; i < AnswerCache::kMaxAnswers + 50; ++i) {
        cache.keep("key" + std::to_string(i), "body");
        cache.find("key0");  // kept in use
    }
    EXPECT_EQ(cache.size(), AnswerCache::kMaxAnswers);
    EXPECT_NE(cache.find("key0"), nullptr);
    EXPECT_EQ(cache.find("key1"), nullptr);
    EXPECT_NE(cache.find("key" + std::to_string(AnswerCache::kMaxAnswers + 49)), nullptr);

    // Four such bodies reach the byte limit and the fifth passes it. The small answers are older
    // than big0, so they have gone before it is dropped, which leaves the count under its own
    // limit.
    const std::string quarter(AnswerCache::kMaxBytes / 4, 'x');
    for (int i = 0; i < 5; ++i) cache.keep("big" + std::to_string(i), quarter);
    EXPECT_EQ(cache.find("big0"), nullptr);
    EXPECT_NE(cache.find("big4"), nullptr);
    EXPECT_LT(cache.size(), AnswerCache::kMaxAnswers);

    // Too large to keep at all: still answered, nothing else lost.
    const size_t before = cache.size();
    auto huge = cache.keep("huge", std::string(AnswerCache::kMaxBytes + 1, 'y'));
    EXPECT_EQ(huge->body.size(), AnswerCache::kMaxBytes + 1);
    EXPECT_EQ(cache.find("huge"), nullptr);
    EXPECT_EQ(cache.size(), before);
}

// A W/ prefix, a star or any member of a list matches; a tag without both quotes or with an extra
// character doesn't.
TEST(AnswerCache, IfNoneMatchComparesWeakly) {
    const std::string tag = "\"0123abcd\"";
    struct Case {
        const char* header;
        bool names;
    } cases[] = {
        {"\"0123abcd\"", true},
        {"W/\"0123abcd\"", true},
        {"*", true},
        {"\"other\", \"0123abcd\"", true},
        {"\"other\" ,W/\"0123abcd\" ", true},
        {"\"other\"", false},
        {"0123abcd", false},
        {"\"0123abcd", false},
        {"", false},
        {",,", false},
        {"\"0123abcde\"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(demo::ifNoneMatchNames(c.header, tag), c.names) << c.header;
}
