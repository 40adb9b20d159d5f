// A scripted peer on a socket pair for the dialogue tests: canned answers in, the exact
// requests the client sent out.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "rtsp/credentials.h"
#include "rtsp/dialogue.h"
#include "rtsp/rtsp_extra.h"
#include "tovanta/rtsp.h"
#include "tovanta/session.h"

namespace rtsptest {

inline const char *kAddr = "127.0.0.1";
inline const char *kUrl = "rtsp://127.0.0.1:8554/live";
inline const char *kUA = "User-Agent: Tovanta v2.0.19.0415\r\n";

inline std::string ok(int cseq, const std::string &extra = "") {
    return "RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(cseq) + "\r\n" + extra + "\r\n";
}

class RtspDialogue : public ::testing::Test {
protected:
    void SetUp() override {
        ctx = RTSP_CTX_T{};
        x = tv::RtspExtra{};
        cred = tv::Credentials{};
        sockets = PUSH_SOCKETS_T{};
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        sockets.rtspSock = fds[0];
        peer = fds[1];
        fcntl(peer, F_SETFL, O_NONBLOCK);
        ctx.videoCodec = VIDEO_CODEC_H264;
        ctx.transport = TRANSPORT_TCP;
        ctx.videoInterleaved[0] = 0;
        ctx.videoInterleaved[1] = 1;
        ctx.audioInterleaved[0] = 2;
        ctx.audioInterleaved[1] = 3;
        const uint8_t sps[] = {0x67, 0x42, 0x00, 0x1F}, pps[] = {0x68, 0xCE, 0x3C, 0x80};
        memcpy(ctx.sps, sps, 4);
        memcpy(ctx.pps, pps, 4);
        ctx.spsLen = ctx.ppsLen = 4;
        ASSERT_EQ(__ZARN_MALLOC_MEMORY(&reqBuf, 4096), 0);
    }
    void TearDown() override {
        if (sockets.rtspSock > 0) close(sockets.rtspSock);
        if (peer > 0) close(peer);
        __ZARN_FREE_MEMORY(&reqBuf);
    }

    void with_audio() {
        ctx.audioCodec = AUDIO_CODEC_AAC;
        ctx.samplerate = 44100;
        ctx.channels = 2;
    }

    // The dialogue as the push thread runs it, with the session's credentials (RTSP_SEND_COMMAND
    // and RTSP_HANDLE_COMMAND are the same without them).
    int announce() {
        return tv::send_command(&ctx, x, &cred, &sockets, &sockets.rtspSock, RTSP_CMD_ANNOUNCE, reqBuf.data,
                                reqBuf.size, kAddr, kUrl);
    }
    int answer(const std::string &text, int *res) {
        return tv::handle_message(&ctx, x, &cred, &sockets, &sockets.rtspSock, text.c_str(),
                                  static_cast<int>(text.size()), &reqBuf, kUrl, res, nullptr);
    }

    // What the client has sent since the last call; waits at most 1 s for the first byte.
    std::string sent() {
        std::string out;
        pollfd p{peer, POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0) return out;
        char buf[4096];
        for (int i = 0; i < 64; ++i) {
            ssize_t n = read(peer, buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }
    bool nothing_sent() {
        pollfd p{peer, POLLIN, 0};
        return poll(&p, 1, 0) == 0;
    }

    // Runs the whole handshake with the given answers and returns the requests in order.
    std::vector<std::string> run(const std::vector<std::string> &answers, int *res) {
        std::vector<std::string> reqs;
        EXPECT_EQ(announce(), 0);
        reqs.push_back(sent());
        for (size_t i = 0; i < answers.size(); ++i) {
            int rc = answer(answers[i], res);
            EXPECT_EQ(rc, 0) << i;
            if (i + 1 < answers.size()) reqs.push_back(sent());
        }
        return reqs;
    }

    RTSP_CTX_T ctx{};
    tv::RtspExtra x{};
    tv::Credentials cred{};
    PUSH_SOCKETS_T sockets{};
    MEMORY_BUF_T reqBuf{};
    int peer = -1;
};

inline bool has(const std::string &req, const std::string &line) { return req.find(line) != std::string::npos; }

}  // namespace rtsptest
