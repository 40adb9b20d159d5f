// Layouts that the C++ side must share with C callers.
#include <gtest/gtest.h>

#include "tovanta/session.h"

TEST(RecordLayout, SharedWordsAreLockFreeWords) {
    TV_ATOMIC_U32 w{0};
    EXPECT_TRUE(w.is_lock_free());
    EXPECT_EQ(offsetof(PUSH_SESSION_T, daemonThreadFlag), 4u);
}

// The public record ends with its last documented field: the library's own state lives
// behind it, out of the callers' view.
TEST(RecordLayout, SessionRecordEndsWithItsLastDocumentedField) {
    const size_t end = offsetof(PUSH_SESSION_T, lastGetResult) + sizeof(int32_t);
    const size_t align = alignof(PUSH_SESSION_T);
    EXPECT_EQ(sizeof(PUSH_SESSION_T), (end + align - 1) / align * align);
}

// The RTSP context is exactly its documented fields, ending with `transport`: what the library
// keeps beside it (settings, the dialogue's place, credentials) lives in the private session.
TEST(RecordLayout, RtspContextEndsWithItsLastDocumentedField) {
    const size_t documented = offsetof(RTSP_CTX_T, transport) + sizeof(uint32_t);
    EXPECT_EQ(documented, 1932u);
    EXPECT_EQ(sizeof(RTSP_CTX_T), documented);
}
