// Layouts that the C++ side must share with C callers.
#include <gtest/gtest.h>

#include "tovanta/session.h"

TEST(RecordLayout, SharedWordsAreLockFreeWords) {
    TV_ATOMIC_U32 w{0};
    EXPECT_TRUE(w.is_lock_free());
    EXPECT_EQ(offsetof(PUSH_SESSION_T, daemonThreadFlag), 4u);
}
