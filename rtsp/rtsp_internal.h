// Text building and response parsing of the RTSP publishing dialogue: pure functions over
// buffers, so every request and every parse can be tested without a socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "rtsp/credentials.h"
#include "rtsp/rtsp_extra.h"
#include "tovanta/records.h"

namespace tv {
namespace net {
class Conn;
}

// Bounded appends into a caller's buffer. The text is always NUL-terminated; an append that
// does not fit marks the buffer as overflowed and later appends do nothing.
class TextBuf {
public:
    TextBuf(char *data, size_t cap);
    void add(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    bool ok() const { return ok_; }
    size_t len() const { return len_; }

private:
    char *data_;
    size_t cap_;
    size_t len_ = 0;
    bool ok_;
};

// --- SDP ---------------------------------------------------------------------------------

// Largest parameter set the context can hold, and the Base64 text it takes (with the NUL).
constexpr size_t kParamSetMax = sizeof(RTSP_CTX_T::sps);
constexpr size_t kParamSetB64 = 4 * ((kParamSetMax + 2) / 3) + 1;

// AudioSpecificConfig of AAC LC, low 16 bits.
uint16_t aac_config(int32_t samplerate, uint32_t channels);

// Writes the session description into out (cap bytes). Returns its length, or -1 when the
// context is unusable (a parameter-set length above kParamSetMax) or the text does not fit.
int build_sdp(const RTSP_CTX_T &ctx, const RtspExtra &x, const char *serverAddr, char *out, size_t cap);
// RTSP_CHECK_SDP with the session's own settings (the encoder's AudioSpecificConfig): builds
// the description into ctx->sdp (TOVANTA_OK), or empties it.
int check_sdp(RTSP_CTX_T *ctx, const RtspExtra &x, const char *serverAddr);

// --- Base64 ------------------------------------------------------------------------------

// Standard alphabet with '=' padding; out needs 4 * ceil(n / 3) + 1 bytes. Returns the text length.
size_t b64_encode(char *out, const uint8_t *in, size_t n);
// Group-wise decode of len characters into 3 * ceil(len / 4) bytes plus a NUL. Returns the byte count.
size_t b64_decode(const char *in, size_t len, uint8_t *out);

// --- Requests ----------------------------------------------------------------------------
// Each builder writes one request into buf (cap bytes) and returns its length, advancing
// ctx.cseq by one; -1 (and ctx unchanged) when an argument is missing or the text does not fit.
// A non-empty authorization adds "Authorization: <value>" after the User-Agent line.

int build_announce(RTSP_CTX_T &ctx, const RtspExtra &x, char *buf, size_t cap, const char *url,
                   const char *authorization = nullptr);
// stream 1 is video, any other value audio.
int build_setup(RTSP_CTX_T &ctx, const RtspExtra &x, const PUSH_SOCKETS_T &sockets, char *buf, size_t cap,
                const char *url, int stream, bool withSession, const char *authorization = nullptr);
int build_record(RTSP_CTX_T &ctx, const RtspExtra &x, char *buf, size_t cap, const char *url,
                 const char *authorization = nullptr);
// The keep-alive always carries CSeq 1 and leaves the context alone.
int build_options(char *buf, size_t cap, const char *url);
// Requests of a recording session: both carry the session identifier. The keep-alive is
// OPTIONS unless the server listed GET_PARAMETER in its Public header: FFmpeg's listener drops
// a UDP publisher that sends GET_PARAMETER while recording, and lists no such method.
constexpr uint32_t kServerGetParameter = 1;  // RtspExtra::serverMethods
const char *keepalive_method(const RtspExtra &x);
// Takes the methods of a Public header, when the message has one, into x.serverMethods.
void take_public(RtspExtra &x, std::string_view headers);
int build_keepalive(RTSP_CTX_T &ctx, const RtspExtra &x, char *buf, size_t cap, const char *url,
                    const char *authorization = nullptr);
int build_teardown(RTSP_CTX_T &ctx, const RtspExtra &x, char *buf, size_t cap, const char *url,
                   const char *authorization = nullptr);

// The request as it may be logged: the value of an Authorization header replaced by "<hidden>".
std::string hide_authorization(std::string_view request);

// Sends a built request on the RTSP connection and logs it ("SEND[len]"): through via, the
// connection that owns the socket, or on the plain socket fd when via is null. Returns 0, or
// -1000 (nothing logged) when the connection is unusable.
int send_request(int32_t fd, const char *text, int len, net::Conn *via = nullptr);

// --- Request URLs -----------------------------------------------------------------------

// A stream name may not hold control characters (below 0x20, 0x7F): they would end or
// split the request lines that carry it.
bool stream_name_ok(const char *name);

// The name as a URL path (RFC 3986 3.3): characters a path may not hold, '%' among them, as
// %XX; '/' separates segments and stays.
std::string url_path_encode(std::string_view name);

// --- Authentication ----------------------------------------------------------------------

// True when the status line of the text is a 401 (the code, not a text elsewhere).
bool response_unauthorized(std::string_view text);

// Takes the strongest supported challenge of a 401 answer into cred.auth with a fresh client
// nonce and nonce count 0. False, leaving cred.auth alone, when there is none, it is weaker
// than the scheme the connection already uses, or a value does not fit its field.
bool take_challenge(Credentials &cred, std::string_view text);

// The Authorization value for the next request of the connection (the Digest nonce count
// advances); empty without credentials or while the connection is not authenticated.
std::string authorization_for(Credentials *cred, const char *method, const std::string &uri);

// A new connection: the challenge of the last one is wiped (null: nothing to do).
void auth_reset(Credentials *cred);

// Client nonces come from make_cnonce; tests install a fixed source (nullptr restores it).
using CnonceSource = std::string (*)();
void set_cnonce_source(CnonceSource source);

// Longest session identifier kept (RFC 7826 allows 256 characters).
constexpr size_t kMaxSessionId = 256;

// --- Responses ---------------------------------------------------------------------------

// The text of a response: at most len bytes, up to the first NUL.
std::string_view response_text(const char *response, int len);

// True for a 2xx status line.
bool response_ok(std::string_view text);

// The identifier of the first Session header (any case of the name): blanks skipped, then
// up to the first ';' or white space. False when there is no Session header.
bool session_id_of(std::string_view text, std::string_view &id);

// session_id_of cut to fit out (always NUL-terminated, zero-filled behind). Returns false,
// leaving out untouched, when the text has no Session header.
bool parse_session_id(std::string_view text, char *out, size_t cap);

// The ";timeout=N" parameter of the first Session header, in seconds (saturated at INT32_MAX);
// 0 when the header or the parameter is missing or not a positive number.
int32_t parse_session_timeout(std::string_view text);

// The server_port pair after the first ";server_port=". count is the number of port numbers
// read (0, 1 or 2) before the pattern stops matching; a number outside 1..65535 ends the read.
struct PortPair {
    int count = 0;
    int32_t port[2] = {0, 0};
};
PortPair parse_server_port(std::string_view text);

// The first transport of a SETUP answer's Transport header (RFC 2326 12.39, RFC 7826 18.54).
struct TransportAnswer {
    bool tcp = false;          // lower transport TCP (RTP/AVP/TCP); RTP/AVP and RTP/AVP/UDP are UDP
    bool interleaved = false;  // it has an interleaved= parameter
    int32_t channel[2] = {-1, -1};  // its RTP and RTCP channel; one number n stands for n and n + 1
};
// False when interleaved= is not one or two channel numbers of 0..255.
bool parse_transport(std::string_view value, TransportAnswer &out);

}  // namespace tv
