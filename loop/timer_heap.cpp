/*
 * Keeps deadlines in an array-based binary heap, with pos_ naming each member's index in it. Every
 * swap or move is followed by place, so pos_ stays true and set or drop finds a member without
 * searching.
 */
#include "loop/timer_heap.h"

#include <utility>

namespace tv {
namespace loop {

void TimerHeap::place(size_t at) { pos_[heap_[at].member] = static_cast<uint32_t>(at); }

void TimerHeap::up(size_t at) {
    while (at > 0) {
        const size_t parent = (at - 1) / 2;
        if (!before(heap_[at], heap_[parent])) break;
        std::swap(heap_[at], heap_[parent]);
        place(at);
        at = parent;
    }
    place(at);
}

void TimerHeap::down(size_t at) {
    const size_t n = heap_.size();
    for (;;) {
        size_t least = at;
        const size_t l = 2 * at + 1, r = l + 1;
        if (l < n && before(heap_[l], heap_[least])) least = l;
        if (r < n && before(heap_[r], heap_[least])) least = r;
        if (least == at) break;
        std::swap(heap_[at], heap_[least]);
        place(at);
        at = least;
    }
    place(at);
}

void TimerHeap::remove_at(size_t at) {
    pos_[heap_[at].member] = kAbsent;
    const size_t last = heap_.size() - 1;
    if (at != last) {
        heap_[at] = heap_[last];
        heap_.pop_back();
        place(at);
        // The last item may come from another branch and be due before the new parent. In 1, 10,
        // 2, 11, 12, 3, 4, removing 11 puts 4 under 10, so it must rise.
        if (at > 0 && before(heap_[at], heap_[(at - 1) / 2])) {
            up(at);
        } else {
            down(at);
        }
    } else {
        heap_.pop_back();
    }
}

void TimerHeap::set(uint32_t member, uint64_t due) {
    if (due == UINT64_MAX) {
        drop(member);
        return;
    }
    if (member >= pos_.size()) pos_.resize(member + 1, kAbsent);
    const uint32_t at = pos_[member];
    if (at != kAbsent) {
        if (heap_[at].due == due) return;  // unchanged: keeps its place among equals
        const bool earlier = due < heap_[at].due;
        heap_[at].due = due;
        // A changed deadline counts as newly set, so it goes behind members already holding the
        // same one.
        heap_[at].order = order_++;
        if (earlier) {
            up(at);
        } else {
            down(at);
        }
        return;
    }
    heap_.push_back(Item{due, order_++, member});
    up(heap_.size() - 1);
}

void TimerHeap::drop(uint32_t member) {
    if (member >= pos_.size() || pos_[member] == kAbsent) return;
    remove_at(pos_[member]);
}

void TimerHeap::take_due(uint64_t now, std::vector<uint32_t> &out) {
    while (!heap_.empty() && heap_[0].due <= now) {
        out.push_back(heap_[0].member);
        // remove_at brings the next earliest to index 0, so members leave in order of deadline.
        remove_at(0);
    }
}

uint64_t TimerHeap::due_of(uint32_t member) const {
    if (member >= pos_.size() || pos_[member] == kAbsent) return UINT64_MAX;
    return heap_[pos_[member]].due;
}

}  // namespace loop
}  // namespace tv
