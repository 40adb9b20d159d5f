/*
 * Plays an RTSP server on loopback: one thread polls a wake pipe, the listener, four UDP sockets
 * and the clients, and records what arrives. Tests read those records as copies under lock_. To
 * have the thread close or send, they raise a request counter, write to the pipe and wait for the
 * matching done counter. The client list belongs to the thread until the destructor has joined it.
 * A complete request goes from on_readable to handle_request, which records it, asks the responder
 * for a Reply and writes that out.
 */
#include "support/rtsp_server.h"

#include "support/loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace tvtest {

namespace {

// Two UDP sockets on ports p (even) and p + 1; false when no pair was found.
bool open_udp_pair(int *rtp, int *rtcp, int *port) {
    // The system picks the first port, which may be odd or have a taken neighbour, so up to 64
    // picks are tried. A pick of 40000 is kept if 40001 can be bound; 40001 itself is dropped.
    for (int i = 0; i < 64; ++i) {
        int a = loopback_socket(SOCK_DGRAM);
        if (a < 0) return false;
        int p = local_port(a);
        if (p % 2 == 0 && p < 65535) {
            int b = loopback_socket(SOCK_DGRAM, p + 1);
            if (b >= 0) {
                *rtp = a;
                *rtcp = b;
                *port = p;
                return true;
            }
        }
        close(a);
    }
    return false;
}

const char *reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 454: return "Session Not Found";
        case 461: return "Unsupported Transport";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        default: return "Error";
    }
}

std::string trim(const std::string &s) {
    size_t a = s.find_first_not_of(" \t");
    size_t b = s.find_last_not_of(" \t\r");
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

void write_all(int fd, const std::string &text) {
    size_t off = 0;
    while (off < text.size()) {
        // send may take only part of the text, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed connection into an error instead of a SIGPIPE that would end the test process.
        ssize_t n = send(fd, text.data() + off, text.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += static_cast<size_t>(n);
    }
}

uint32_t be32(const std::vector<uint8_t> &b, size_t at) {
    if (b.size() < at + 4) return 0;
    // Widened before the shift, because a byte of 0x80 or more moved up 24 bits does not fit in an
    // int.
    return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | b[at + 3];
}

}  // namespace

// Skips the request line and stops at the blank line, so a body is never searched. The name is
// case-sensitive, the first match wins, and a missing header looks the same as an empty one.
std::string RtspRequest::header(const std::string &name) const {
    size_t pos = 0;
    while ((pos = text.find("\r\n", pos)) != std::string::npos) {
        pos += 2;
        if (text.compare(pos, 2, "\r\n") == 0) break;
        if (text.compare(pos, name.size(), name) == 0 && text.compare(pos + name.size(), 1, ":") == 0) {
            size_t end = text.find("\r\n", pos);
            return trim(text.substr(pos + name.size() + 1, end - pos - name.size() - 1));
        }
    }
    return std::string();
}

// Bytes 0x01 0x02 give 258. A packet that is too short gives 0, which is also a valid sequence
// number.
uint16_t RtpPacket::seq() const {
    return bytes.size() >= 4 ? static_cast<uint16_t>((bytes[2] << 8) | bytes[3]) : 0;
}
uint32_t RtpPacket::timestamp() const { return be32(bytes, 4); }
uint32_t RtpPacket::ssrc() const { return be32(bytes, 8); }

// Has no destructor that closes fd, so a Client can move between vectors; whoever drops one closes
// it first.
struct RtspServer::Client {
    int fd = -1;
    int conn = -1;
    bool eof = false;  // kept open after the client's end of stream
    std::string buf;
};

RtspServer::RtspServer() {
    listenFd_ = loopback_listener(16);
    if (listenFd_ >= 0) port_ = local_port(listenFd_);
    // Entries 0 and 1 are the RTP sockets of the two streams, 2 and 3 their RTCP sockets.
    for (int i = 0; i < 2; ++i) open_udp_pair(&udpFd_[i], &udpFd_[i + 2], &udpPort_[i]);
    // Non-blocking, so that draining the pipe ends and wake cannot hang. Without a pipe, poll
    // skips the -1 and requests wait for its timeout.
    if (pipe2(wakePipe_, O_CLOEXEC | O_NONBLOCK) != 0) wakePipe_[0] = wakePipe_[1] = -1;
    // Started last, since run uses the descriptors set up above.
    thread_ = std::thread([this] { run(); });
}

RtspServer::~RtspServer() {
    stop_ = true;
    wake();
    // The thread must be gone before the descriptors are closed, or it could poll numbers that
    // have been reused.
    if (thread_.joinable()) thread_.join();
    for (Client &c : clients_) close(c.fd);
    for (int fd : {listenFd_, udpFd_[0], udpFd_[1], udpFd_[2], udpFd_[3], wakePipe_[0], wakePipe_[1]})
        if (fd >= 0) close(fd);
}

void RtspServer::wake() {
    char b = 1;
    // A failed write on a full pipe does no harm: the bytes already there wake the thread.
    ssize_t n = write(wakePipe_[1], &b, 1);
    (void)n;
}

void RtspServer::set_responder(Responder r) {
    std::lock_guard<std::mutex> g(lock_);
    responder_ = std::move(r);
}

void RtspServer::script(Reply announce, Reply setup, Reply record) {
    // Captured by value, because the parameters are gone by the time requests arrive. Methods
    // other than these three get a plain OK.
    set_responder([announce, setup, record](const RtspRequest &req) {
        if (req.method == "ANNOUNCE") return announce;
        if (req.method == "SETUP") return setup;
        if (req.method == "RECORD") return record;
        return Reply::ok();
    });
}

void RtspServer::close_clients() {
    // Each caller waits for its own number, and one pass may serve several callers. Calling this
    // from a responder would hold up the very thread it waits for until the 2 s run out.
    int target = closeRequests_.fetch_add(1) + 1;
    wake();
    wait_for([&] { return closesDone_.load() >= target; }, 2000);
}

std::vector<RtspRequest> RtspServer::requests() const {
    std::lock_guard<std::mutex> g(lock_);
    return requests_;
}

std::vector<RtspRequest> RtspServer::requests(int conn) const {
    std::lock_guard<std::mutex> g(lock_);
    std::vector<RtspRequest> out;
    for (const RtspRequest &r : requests_)
        if (r.conn == conn) out.push_back(r);
    return out;
}

std::vector<RtpPacket> RtspServer::rtp() const {
    std::lock_guard<std::mutex> g(lock_);
    return rtp_;
}

size_t RtspServer::rtp_count() const {
    std::lock_guard<std::mutex> g(lock_);
    return rtp_.size();
}

void RtspServer::clear_rtp() {
    std::lock_guard<std::mutex> g(lock_);
    rtp_.clear();
}

std::vector<RtpPacket> RtspServer::rtcp() const {
    std::lock_guard<std::mutex> g(lock_);
    return rtcp_;
}

void RtspServer::send_to_clients(const std::string &bytes) {
    int target;
    {
        // Bytes and counter change under one lock, so once the thread sees the new count, the
        // bytes are already in toSend_.
        std::lock_guard<std::mutex> g(lock_);
        toSend_ += bytes;
        target = sendRequests_.fetch_add(1) + 1;
    }
    wake();
    wait_for([&] { return sendsDone_.load() >= target; }, 2000);
}

void RtspServer::run() {
    int closesSeen = 0;
    while (!stop_) {
        // Rebuilt each round with fixed places: 0 the pipe, 1 the listener, 2 to 5 UDP, clients
        // from 6.
        std::vector<pollfd> fds;
        fds.push_back({wakePipe_[0], POLLIN, 0});
        fds.push_back({listenFd_, POLLIN, 0});
        for (int fd : udpFd_) fds.push_back({fd, POLLIN, 0});
        const bool paused = pauseReading_.load();
        // poll ignores a negative descriptor but keeps its place. A stream at its end stays
        // readable, so polling it would make the loop spin.
        for (const Client &c : clients_) fds.push_back({c.eof || paused ? -1 : c.fd, POLLIN, 0});
        if (poll(fds.data(), fds.size(), 200) < 0) continue;

        if (fds[0].revents & POLLIN) {
            char b[64];
            while (read(wakePipe_[0], b, sizeof b) > 0) {
            }
        }
        int wanted = closeRequests_.load();
        if (wanted != closesSeen) {
            for (Client &c : clients_) close(c.fd);
            clients_.clear();
            closesSeen = wanted;
            closesDone_.store(wanted);
            // The poll results still describe the closed clients, so this round cannot go on with
            // them.
            continue;
        }
        int sends = sendRequests_.load();
        if (sends != sendsDone_.load()) {
            std::string out;
            {
                std::lock_guard<std::mutex> g(lock_);
                // Bytes added after sends was read may go out here too; their own round then
                // writes nothing and just raises the done counter.
                out.swap(toSend_);
            }
            for (Client &c : clients_) write_all(c.fd, out);
            sendsDone_.store(sends);
        }
        for (int i = 0; i < 4; ++i)
            if (fds[2 + i].revents & POLLIN) on_udp(i);
        // Clients first (their indices match fds), new connections after.
        constexpr size_t kFirstClient = 6;
        std::vector<Client> keep;
        for (size_t i = 0; i < clients_.size(); ++i) {
            // Any event counts, not just POLLIN, so a hang-up or error also reaches recv and ends
            // the client.
            if (fds[kFirstClient + i].revents != 0 && !on_readable(clients_[i])) {
                close(clients_[i].fd);
                continue;
            }
            keep.push_back(std::move(clients_[i]));
        }
        clients_.swap(keep);
        if (fds[1].revents & POLLIN) accept_client();
    }
}

void RtspServer::accept_client() {
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    if (fd == 0) {
        // Tests that free descriptor 0 for the library must find it free again afterwards.
        int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        close(fd);
        if (moved < 0) return;
        fd = moved;
    }
    // Applies to connections accepted after the value is set, not to those already open.
    if (int rb = rcvBuf_.load(); rb > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rb, sizeof rb);
    Client c;
    c.fd = fd;
    // This number stays with the connection and marks its requests, which is what requests(conn)
    // filters on.
    c.conn = accepted_.load();
    accepted_.store(c.conn + 1);
    clients_.push_back(std::move(c));
}

void RtspServer::on_udp(int idx) {
    uint8_t b[2048];
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    ssize_t n = recvfrom(udpFd_[idx], b, sizeof b, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &fromLen);
    if (n <= 0) return;
    RtpPacket p;
    const bool rtcp = idx >= 2;
    // Indices 0, 1, 2, 3 become channels 0, 2, 1, 3, so odd means RTCP, as on the interleaved
    // path.
    p.channel = (idx % 2) * 2 + (rtcp ? 1 : 0);
    p.srcPort = ntohs(from.sin_port);
    p.bytes.assign(b, b + n);
    std::lock_guard<std::mutex> g(lock_);
    // One counter serves both lists, so RTP and RTCP arrivals can be put in order against each
    // other.
    p.order = arrivals_++;
    (rtcp ? rtcp_ : rtp_).push_back(std::move(p));
}

// False tells run to close the connection. A read may end in the middle of a message, so the rest
// stays in buf for the next call.
bool RtspServer::on_readable(Client &c) {
    char b[65536];
    ssize_t n = recv(c.fd, b, sizeof b, MSG_DONTWAIT);
    // With this flag the client's end of stream stops reading only; replies and pushed bytes can
    // still be written.
    if (n == 0 && keepOnEof_) {
        c.eof = true;
        return true;
    }
    if (n <= 0) return false;
    c.buf.append(b, static_cast<size_t>(n));

    for (;;) {
        if (c.buf.empty()) return true;
        if (c.buf[0] == '$') {
            // RFC 2326 10.12: '$', channel, 16-bit length, then the RTP packet.
            if (c.buf.size() < 4) return true;
            // The casts stop a signed char from spreading its sign bit. Bytes 0x01 0x2C give 300,
            // so the frame is taken once 304 bytes are there.
            size_t len = (static_cast<uint8_t>(c.buf[2]) << 8) | static_cast<uint8_t>(c.buf[3]);
            if (c.buf.size() < 4 + len) return true;
            RtpPacket p;
            p.conn = c.conn;
            p.channel = static_cast<uint8_t>(c.buf[1]);
            p.bytes.assign(c.buf.begin() + 4, c.buf.begin() + 4 + static_cast<long>(len));
            c.buf.erase(0, 4 + len);
            std::lock_guard<std::mutex> g(lock_);
            p.order = arrivals_++;
            (p.channel % 2 ? rtcp_ : rtp_).push_back(std::move(p));
            continue;
        }
        size_t end = c.buf.find("\r\n\r\n");
        if (end == std::string::npos) return true;
        RtspRequest req;
        req.conn = c.conn;
        // Headers alone for now, enough to look up Content-Length. With 100 bytes of headers and a
        // length of 50, nothing is consumed until 150 bytes are buffered.
        req.text = c.buf.substr(0, end + 4);
        size_t bodyLen = 0;
        std::string cl = req.header("Content-Length");
        if (!cl.empty()) bodyLen = static_cast<size_t>(atoi(cl.c_str()));
        if (c.buf.size() < end + 4 + bodyLen) return true;
        req.text = c.buf.substr(0, end + 4 + bodyLen);
        c.buf.erase(0, end + 4 + bodyLen);

        size_t sp1 = req.text.find(' ');
        size_t sp2 = req.text.find(' ', sp1 + 1);
        // Without a space the whole text becomes the method and the URI stays empty.
        req.method = req.text.substr(0, sp1);
        if (sp1 != std::string::npos && sp2 != std::string::npos) req.uri = req.text.substr(sp1 + 1, sp2 - sp1 - 1);
        std::string cseq = req.header("CSeq");
        if (!cseq.empty()) req.cseq = atoi(cseq.c_str());
        if (!handle_request(c, std::move(req))) return false;
    }
}

bool RtspServer::handle_request(Client &c, RtspRequest req) {
    Responder responder;
    {
        std::lock_guard<std::mutex> g(lock_);
        requests_.push_back(req);
        // Copied so that the responder runs without lock_ held and may itself call requests() or
        // set_responder().
        responder = responder_;
    }
    Reply r = responder ? responder(req) : Reply::ok();
    // Sleeps on the server's only thread, so the other connections wait as well.
    if (r.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(r.delay_ms));
    // The request has been recorded by now, even if it gets no answer.
    if (r.kind == Reply::kClose) return false;
    if (r.kind == Reply::kSilence) return true;

    std::string head = "RTSP/1.0 " + std::to_string(r.status) + " " + reason(r.status) + "\r\n";
    head += "CSeq: " + std::to_string(req.cseq) + "\r\n";
    // Kept apart from the status and CSeq lines so that a split reply can pause between the two.
    std::string rest;
    if (!r.session.empty()) rest += "Session: " + r.session + "\r\n";
    if (req.method == "SETUP" && r.status == 200) {
        std::string t = req.header("Transport");
        if (t.find("client_port=") != std::string::npos && r.serverPort) {
            int stream = req.uri.find("streamid=1") != std::string::npos ? 1 : 0;
            // The client's own Transport is echoed with the ports added: for stream 0 on port
            // 40000, ";server_port=40000-40001", or just "40000" with singlePort_. A transport set
            // in the reply replaces it all.
            t += ";server_port=" + std::to_string(udp_port(stream));
            if (!singlePort_) t += "-" + std::to_string(udp_port(stream) + 1);
        }
        if (!r.transport.empty()) t = r.transport;
        if (!t.empty()) rest += "Transport: " + t + "\r\n";
    }
    // The added line end forms the blank line that closes the headers, so extra must end its own
    // lines with CRLF.
    rest += r.extra + "\r\n";

    if (rtcpBetween_) {
        // RFC 3550 6.4.2: a receiver report without report blocks (V=2, PT=201, length 1).
        static const char kRr[] = {'$', 1, 0, 8, '\x80', '\xC9', 0, 1, '\x12', '\x34', '\x56', '\x78'};
        write_all(c.fd, std::string(kRr, sizeof kRr));
    }
    const int gap = lineGapMs_.load();
    // A line gap takes precedence over kSplit, and no pause follows the last line.
    if (gap > 0) {
        const std::string all = head + rest;
        for (size_t from = 0; from < all.size();) {
            size_t eol = all.find('\n', from);
            size_t end = eol == std::string::npos ? all.size() : eol + 1;
            write_all(c.fd, all.substr(from, end - from));
            from = end;
            if (from < all.size()) std::this_thread::sleep_for(std::chrono::milliseconds(gap));
        }
    } else if (r.kind == Reply::kSplit) {
        write_all(c.fd, head);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        write_all(c.fd, rest);
    } else {
        write_all(c.fd, head + rest);
    }
    return !r.close_after;
}

bool wait_for(const std::function<bool()> &pred, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (pred()) return true;
        // Checks once more, so a condition that came true during the last sleep still counts.
        if (std::chrono::steady_clock::now() >= deadline) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

}  // namespace tvtest
