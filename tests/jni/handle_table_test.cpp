// The binding's handle table: what a stale, made-up or closing handle finds, and that a
// context is handed back for freeing only after every reference on it is gone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "jni/handle_table.h"

namespace {

TEST(JniHandles, StaleAndMadeUpHandlesFindNothing) {
    int a = 1, b = 2;
    const int64_t ha = tv::handle_add(&a);
    ASSERT_GT(ha, 0);
    EXPECT_EQ(tv::handle_acquire(ha), &a);
    tv::handle_release(ha);
    EXPECT_EQ(tv::handle_peek(ha), &a);

    for (int64_t bad : {int64_t{0}, int64_t{-1}, ha + 1, ha ^ (int64_t{1} << 40), INT64_MAX,
                        static_cast<int64_t>(reinterpret_cast<intptr_t>(&a))}) {
        EXPECT_EQ(tv::handle_acquire(bad), nullptr) << bad;
        EXPECT_EQ(tv::handle_peek(bad), nullptr) << bad;
        EXPECT_EQ(tv::handle_close(bad), nullptr) << bad;
        tv::handle_release(bad);  // a release without a reference changes nothing
    }

    EXPECT_EQ(tv::handle_close(ha), &a);
    EXPECT_EQ(tv::handle_close(ha), nullptr);  // a second stop finds nothing
    EXPECT_EQ(tv::handle_acquire(ha), nullptr);
    // The slot comes back under a new generation: the old handle never names the new context.
    const int64_t hb = tv::handle_add(&b);
    ASSERT_GT(hb, 0);
    EXPECT_NE(hb, ha);
    EXPECT_EQ(tv::handle_acquire(ha), nullptr);
    EXPECT_EQ(tv::handle_peek(hb), &b);
    EXPECT_EQ(tv::handle_close(hb), &b);
}

TEST(JniHandles, FullTableGivesZero) {
    std::vector<int> ctx(tv::kJniHandleSlots + 1);
    std::vector<int64_t> handles;
    for (uint32_t i = 0; i < tv::kJniHandleSlots; ++i) {
        handles.push_back(tv::handle_add(&ctx[i]));
        ASSERT_GT(handles.back(), 0) << i;
    }
    EXPECT_EQ(tv::handle_add(&ctx[tv::kJniHandleSlots]), 0);
    for (uint32_t i = 0; i < tv::kJniHandleSlots; ++i) EXPECT_EQ(tv::handle_close(handles[i]), &ctx[i]);
}

// close must not return while a reference taken before it is held.
TEST(JniHandles, CloseWaitsForTheReferencesTakenBefore) {
    int ctx = 0;
    const int64_t h = tv::handle_add(&ctx);
    ASSERT_EQ(tv::handle_acquire(h), &ctx);
    std::atomic<bool> released{false};
    std::atomic<bool> closeSawRelease{false};
    std::thread closer([&] {
        void *got = tv::handle_close(h);
        closeSawRelease.store(got == &ctx && released.load());
    });
    // The closer has begun once new references are refused.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    bool refused = false;
    while (!refused && std::chrono::steady_clock::now() < end) {
        void *p = tv::handle_acquire(h);
        if (p != nullptr) {
            tv::handle_release(h);
            std::this_thread::yield();
        } else {
            refused = true;
        }
    }
    EXPECT_TRUE(refused);
    released.store(true);
    tv::handle_release(h);
    closer.join();
    EXPECT_TRUE(closeSawRelease.load());
}

// Callers on several threads against a close, many rounds: every reference a caller got is
// to a context that is still alive (the closer frees it only after close returns).
TEST(JniHandles, CallersRacingClose) {
    constexpr int kRounds = 2000;
    constexpr int kCallers = 3;
    for (int round = 0; round < kRounds; ++round) {
        auto *ctx = new std::atomic<int>(7);
        const int64_t h = tv::handle_add(ctx);
        ASSERT_GT(h, 0);
        std::atomic<bool> go{false};
        std::atomic<int> bad{0};
        std::vector<std::thread> callers;
        for (int c = 0; c < kCallers; ++c) {
            callers.emplace_back([&] {
                while (!go.load()) std::this_thread::yield();
                for (int i = 0; i < 20; ++i) {
                    tv::HandleRef ref(h);
                    auto *p = ref.get<std::atomic<int>>();
                    if (p != nullptr && p->load() != 7) bad.fetch_add(1);
                }
            });
        }
        go.store(true);
        auto *closed = static_cast<std::atomic<int> *>(tv::handle_close(h));
        ASSERT_EQ(closed, ctx);
        closed->store(0);
        for (std::thread &t : callers) t.join();
        delete closed;
        ASSERT_EQ(bad.load(), 0) << "round " << round;
    }
}

}  // namespace
