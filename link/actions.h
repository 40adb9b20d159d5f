// What the connection's pure rules ask the driver to do: a few actions per input, in order.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tv {
namespace link {

enum class Act {
    kConnect,  // open the RTSP connection to the current server
    kClose,    // end the connection (the driver's goodbye rules apply), then report closed()
    kPause,    // at: the pause lasts until then
    kEvent,    // code: PUSH_EVENT_*
    kGiveUp,   // no more attempts
    kKeepAlive,  // send the keep-alive request; a failed send ends the connection
    kDone,     // the cycle is over for good (stop); the driver raises STOPPED
    kReport,   // code: MEDIA_TYPE_*: send that stream's sender report
    kToTcp,    // code: seconds the server was silent: the session moves to TCP, the cycle ends
};

struct Action {
    explicit Action(Act a) : act(a) {}
    Act act;
    int code = 0;
    uint64_t at = 0;
};

// What one input gives: a few actions at most, held in place, so deciding allocates nothing.
class Actions {
public:
    static constexpr size_t kCapacity = 4;

    void push_back(const Action &a) {
        if (n_ < kCapacity) items_[n_++] = a;
    }
    size_t size() const { return n_; }
    bool empty() const { return n_ == 0; }
    const Action &operator[](size_t i) const { return items_[i]; }
    const Action &back() const { return items_[n_ - 1]; }
    const Action *begin() const { return items_; }
    const Action *end() const { return items_ + n_; }

private:
    Action items_[kCapacity] = {Action{Act::kDone}, Action{Act::kDone}, Action{Act::kDone}, Action{Act::kDone}};
    size_t n_ = 0;
};

}  // namespace link
}  // namespace tv
