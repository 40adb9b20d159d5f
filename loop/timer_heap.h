// Deadlines of many clients in a binary min-heap: O(log n) to set, move or drop one, O(1) to
// read the earliest. Each member keeps its position so a deadline moves without a search.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tv {
namespace loop {

class TimerHeap {
public:
    static constexpr uint32_t kAbsent = UINT32_MAX;

    // Members are small integers (slot numbers) below the capacity given by reserve or grown on
    // demand. A deadline of UINT64_MAX drops the member.
    void set(uint32_t member, uint64_t due);
    void drop(uint32_t member);
    bool empty() const { return heap_.empty(); }
    size_t size() const { return heap_.size(); }
    // Earliest deadline, UINT64_MAX when empty.
    uint64_t next_due() const { return heap_.empty() ? UINT64_MAX : heap_[0].due; }
    // Takes every member due at or before now, earliest first (equal deadlines: in the order
    // they were set), into out.
    void take_due(uint64_t now, std::vector<uint32_t> &out);
    uint64_t due_of(uint32_t member) const;

private:
    struct Item {
        uint64_t due;
        uint64_t order;  // ties go to the earlier set
        uint32_t member;
    };
    static bool before(const Item &a, const Item &b) {
        return a.due != b.due ? a.due < b.due : a.order < b.order;
    }
    void place(size_t at);
    void up(size_t at);
    void down(size_t at);
    void remove_at(size_t at);

    std::vector<Item> heap_;
    std::vector<uint32_t> pos_;  // by member: its index in heap_, or kAbsent
    uint64_t order_ = 0;
};

}  // namespace loop
}  // namespace tv
