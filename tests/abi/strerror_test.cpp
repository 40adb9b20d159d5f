/*
 * Checks the result texts through a table that pairs codes with a word their text must contain,
 * and a list of numbers that must fall through to the unknown text. Rows whose codes share a value
 * receive the same text, so that one text has to satisfy the word of each such row.
 */
#include <cstring>
#include <gtest/gtest.h>

#include "tovanta/codes.h"
#include "tovanta/tovanta.h"

namespace {

// Each named code and a word its text must hold: codes that share a value share one text,
// which must name every one of them.
struct Case {
    const char *name;
    int code;
    const char *word;
};
const Case kCases[] = {
    {"OK", TOVANTA_OK, "success"},
    {"ERR_INVALID", TOVANTA_ERR_INVALID, "invalid argument"},
    {"ERR_ARG2", TOVANTA_ERR_ARG2, "second argument"},
    {"ERR_ARG3", TOVANTA_ERR_ARG3, "length or size"},
    {"ERR_ALREADY_STARTED", TOVANTA_ERR_ALREADY_STARTED, "already started"},
    {"ERR_WAIT_KEYFRAME", TOVANTA_ERR_WAIT_KEYFRAME, "key frame"},
    {"ERR_NO_CALLBACK", TOVANTA_ERR_NO_CALLBACK, "callback"},
    {"ERR_NOT_BUILT", TOVANTA_ERR_NOT_BUILT, "request could not be built"},
    {"ERR_ALLOC", TOVANTA_ERR_ALLOC, "allocation"},
    {"ERR_BIND", TOVANTA_ERR_BIND, "bind"},
    {"ERR_TOO_LARGE", TOVANTA_ERR_TOO_LARGE, "longer than the reader's buffer"},
    {"ERR_NOT_CONNECTED", TOVANTA_ERR_NOT_CONNECTED, "not connected"},
    {"ERR_HANDLE", TOVANTA_ERR_HANDLE, "null handle or invalid argument"},
    {"ERR_CONNECTION", TOVANTA_ERR_CONNECTION, "connection unusable"},
    {"ERR_QUEUE_FULL", TOVANTA_ERR_QUEUE_FULL, "queue"},
    {"OK_SPLIT_HEADER", TOVANTA_OK_SPLIT_HEADER, "wrapped"},
    {"RECORD_ANSWERED", TOVANTA_RECORD_ANSWERED, "RECORD"},
};

TEST(StrError, EveryCodeNamesEachOfItsMeanings) {
    // The fallback text serves as the reference: a table code that returns it has lost its own
    // case.
    const char *unknown = Tovanta_StrError(123456);
    ASSERT_NE(unknown, nullptr);
    for (const Case &c : kCases) {
        // Adds the row's name to a failure, since a shared number alone would not tell which
        // meaning is missing.
        SCOPED_TRACE(c.name);
        const char *text = Tovanta_StrError(c.code);
        ASSERT_NE(text, nullptr);
        EXPECT_STRNE(text, unknown);
        EXPECT_NE(std::strstr(text, c.word), nullptr) << text;
        // Compares the pointers, not the characters, so a text built anew for each call would
        // fail.
        EXPECT_EQ(text, Tovanta_StrError(c.code)) << "a static text, the same each call";
    }
}

TEST(StrError, ValuesOfNoCodeAreUnknown) {
    for (int code : {-6, -9, -11, -999, -1001, 1, 999, 1001, INT32_MIN, INT32_MAX}) {
        EXPECT_STREQ(Tovanta_StrError(code), "unknown result code") << code;
    }
}

}  // namespace
