// A scripted RTSP server on 127.0.0.1 for tests. It answers each request the way the test's
// script says (answer, error status, silence, an answer split in two writes, close, with an
// optional delay), records every request and every RTP packet it receives (interleaved "$"
// frames on the RTSP connection, or UDP datagrams on the ports it offers in SETUP answers),
// keeps RTCP apart (interleaved channels 1 and 3, or the second port of each server_port
// pair), and counts connections. All waits are bounded.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tvtest {

struct RtspRequest {
    int conn = -1;         // connection number, from 0 in accept order
    std::string method;    // "ANNOUNCE", "SETUP", "RECORD", ...
    std::string uri;
    int cseq = -1;         // -1 when the request has no CSeq header
    std::string text;      // the request as received: header block and body
    std::string header(const std::string &name) const;  // value of a header, "" when absent
};

struct RtpPacket {
    int conn = -1;         // TCP connection number; -1 for a UDP datagram
    int channel = -1;      // interleaved channel; for UDP 0/1 (video RTP/RTCP port) or 2/3 (audio)
    int srcPort = 0;       // UDP: the sender's port
    int order = 0;         // arrival order among all RTP and RTCP packets the server recorded
    std::vector<uint8_t> bytes;  // RTP (or RTCP) packet, without the "$" prefix

    uint8_t payload_type() const { return bytes.size() > 1 ? bytes[1] & 0x7F : 0; }
    bool marker() const { return bytes.size() > 1 && (bytes[1] & 0x80) != 0; }
    uint16_t seq() const;
    uint32_t timestamp() const;
    uint32_t ssrc() const;
};

// What the server does with one request.
struct Reply {
    enum Kind { kAnswer, kSilence, kSplit, kClose };
    Kind kind = kAnswer;
    int status = 200;                  // kAnswer and kSplit: the status code
    std::string session = "12345678";  // Session header value; empty: no Session header
    std::string extra;                 // further header lines, each ending in "\r\n"
    bool serverPort = true;            // a UDP SETUP answer gives server_port
    std::string transport;             // SETUP: the Transport value to answer; empty: the request's, echoed
    int delay_ms = 0;                  // wait before acting (the server thread sleeps)
    bool close_after = false;          // kAnswer: close the connection right after the answer

    static Reply ok() { return Reply{}; }
    static Reply error(int status) {
        Reply r;
        r.status = status;
        return r;
    }
    static Reply silence() {
        Reply r;
        r.kind = kSilence;
        return r;
    }
    // The status line and CSeq in one write, the rest of the answer 100 ms later.
    static Reply split() {
        Reply r;
        r.kind = kSplit;
        return r;
    }
    // The answer, then the connection closed at once.
    static Reply answer_then_close() {
        Reply r;
        r.close_after = true;
        return r;
    }
    static Reply close() {
        Reply r;
        r.kind = kClose;
        return r;
    }
};

using Responder = std::function<Reply(const RtspRequest &)>;

class RtspServer {
public:
    RtspServer();  // listens at once; answers every request with 200 until scripted
    ~RtspServer();
    RtspServer(const RtspServer &) = delete;
    RtspServer &operator=(const RtspServer &) = delete;

    int port() const { return port_; }
    // The UDP port offered as server_port for stream 0 (video) or 1 (audio); RTCP is the
    // next one.
    int udp_port(int stream) const { return udpPort_[stream & 1]; }
    // When set, SETUP answers give only the RTP port of the server_port pair.
    void single_server_port(bool single) { singlePort_ = single; }
    // When above 0, every answer goes out one line per send(), gap_ms apart, as some servers
    // write them.
    void line_per_send(int gap_ms) { lineGapMs_ = gap_ms; }
    // When set, an interleaved RTCP receiver report on channel 1 goes out before every answer.
    void rtcp_between_replies(bool on) { rtcpBetween_ = on; }

    void set_responder(Responder r);
    // Replies by method, on every connection; other methods get 200.
    void script(Reply announce, Reply setup = Reply::ok(), Reply record = Reply::ok());

    // Closes every client connection now open (returns once they are closed).
    void close_clients();
    // When set, a client that shuts down its sending side is kept open (not read any more)
    // instead of being closed, so the client sees no end of stream.
    void keep_open_on_eof(bool keep) { keepOnEof_ = keep; }
    // While paused the server reads nothing from its clients, so their sends back up.
    void pause_reading(bool pause) {
        pauseReading_ = pause;
        wake();
    }
    // Receive buffer of the connections accepted from now on (SO_RCVBUF); 0: the system's.
    // A small one makes a paused server back the client's sends up within a few frames.
    void receive_buffer(int bytes) { rcvBuf_ = bytes; }
    // Writes bytes to every client connection now open (from the server thread, between
    // answers); returns once written.
    void send_to_clients(const std::string &bytes);

    int connections() const { return accepted_.load(); }
    std::vector<RtspRequest> requests() const;
    std::vector<RtspRequest> requests(int conn) const;
    std::vector<RtpPacket> rtp() const;
    size_t rtp_count() const;
    void clear_rtp();
    std::vector<RtpPacket> rtcp() const;

private:
    struct Client;
    void run();
    void accept_client();
    bool on_readable(Client &c);   // false: close the client
    bool handle_request(Client &c, RtspRequest req);
    void on_udp(int idx);
    void wake();

    int listenFd_ = -1;
    int port_ = 0;
    int udpFd_[4] = {-1, -1, -1, -1};  // video RTP, audio RTP, video RTCP, audio RTCP
    int udpPort_[2] = {0, 0};
    int wakePipe_[2] = {-1, -1};
    std::atomic<bool> stop_{false};
    std::atomic<bool> keepOnEof_{false};
    std::atomic<bool> pauseReading_{false};
    std::atomic<bool> singlePort_{false};
    std::atomic<int> lineGapMs_{0};
    std::atomic<bool> rtcpBetween_{false};
    std::atomic<int> rcvBuf_{0};
    std::atomic<int> sendRequests_{0};
    std::atomic<int> sendsDone_{0};
    std::string toSend_;  // under lock_
    std::atomic<int> accepted_{0};
    std::atomic<int> closeRequests_{0};
    std::atomic<int> closesDone_{0};

    mutable std::mutex lock_;
    Responder responder_;
    std::vector<RtspRequest> requests_;
    std::vector<RtpPacket> rtp_;
    std::vector<RtpPacket> rtcp_;
    int arrivals_ = 0;  // under lock_
    std::vector<Client> clients_;  // server thread only
    std::thread thread_;
};

// Polls pred every 2 ms until it holds or timeout_ms passed; returns its last value.
bool wait_for(const std::function<bool()> &pred, int timeout_ms);

}  // namespace tvtest
