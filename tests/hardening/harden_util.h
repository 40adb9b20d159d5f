// Pieces shared by the hardening tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "raw_server.h"
#include "session/session_fixture.h"
#include "tovanta/session.h"

namespace hardentest {

using sessiontest::Clock;
using sessiontest::EventLog;

constexpr const char *kReady = "RTSP interaction is complete. Prepare to send RTP...\n";

using sessiontest::Pusher;

// Strings handed from a server script to the test.
class Notes {
public:
    void add(const std::string &s) {
        std::lock_guard<std::mutex> g(lock_);
        items_.push_back(s);
    }
    std::vector<std::string> all() const {
        std::lock_guard<std::mutex> g(lock_);
        return items_;
    }
    size_t size() const { return all().size(); }

private:
    mutable std::mutex lock_;
    std::vector<std::string> items_;
};

// Value of a header line of a request ("" when absent).
inline std::string header_of(const std::string &req, const std::string &name) {
    const std::string key = "\r\n" + name + ":";
    size_t at = req.find(key);
    if (at == std::string::npos) return std::string();
    size_t b = at + key.size();
    while (b < req.size() && req[b] == ' ') ++b;
    return req.substr(b, req.find("\r\n", b) - b);
}

// An Annex B frame of len bytes: 4-byte start code, the NAL header, then bytes that never
// form a start code.
inline std::vector<uint8_t> video_frame(size_t len, uint8_t nalHeader = 0x65) {
    std::vector<uint8_t> f(len);
    for (size_t i = 0; i < len; ++i) f[i] = static_cast<uint8_t>(i % 251 + 1);
    if (len >= 4) f[0] = f[1] = f[2] = 0, f[3] = 1;
    if (len >= 5) f[4] = nalHeader;
    return f;
}

inline int push(TOVANTA_HANDLE h, std::vector<uint8_t> &bytes, uint32_t mediaType = MEDIA_TYPE_VIDEO,
                uint32_t frameType = FRAME_TYPE_KEY) {
    MEDIA_FRAME_T f{mediaType, static_cast<uint32_t>(bytes.size()), frameType, 0, bytes.data(), 1, 0};
    return ZarnStreamPusher_PushFrame(h, &f);
}

inline int start_at(TOVANTA_HANDLE h, int port, MEDIA_DESC_T d, uint32_t transport = TRANSPORT_TCP,
                    int queueKB = 1024) {
    return ZarnStreamPusher_StartStream(h, "127.0.0.1", port, "live", transport, "", "", &d, queueKB, 0);
}

}  // namespace hardentest
