// Each connection's video starts at a key frame: the frames queued before it refer to pictures
// the receiver never had. Pure: the pump asks before each video frame.
#pragma once

namespace tv {
namespace link {

class KeyResume {
public:
    // A new connection: no key frame sent on it yet.
    void connection() { state_ = State::kNothing; }
    // A video frame is next (key: a key frame): true when it is to be dropped, a delta frame
    // ahead of the connection's first key frame. The first one dropped is logged.
    bool skip(bool key);
    bool key_sent() const { return state_ == State::kKeySent; }

private:
    enum class State { kNothing, kSkipping, kKeySent };
    State state_ = State::kNothing;
};

}  // namespace link
}  // namespace tv
