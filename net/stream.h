// The byte stream of an RTSP connection over TLS; the connection that made it owns it and sends
// and receives through it.
#pragma once

#include <cstddef>

namespace tv {
namespace net {

class Stream {
public:
    virtual ~Stream() = default;
    // Sends all len bytes. `more`: another packet of the same frame follows at once.
    // TOVANTA_OK, or TOVANTA_ERR_CONNECTION when the connection is unusable.
    virtual int send_all(const void *data, int len, bool more) = 0;
    // As recv(): bytes read, 0 when the peer closed, -1 on error; -1 with errno EAGAIN when
    // what arrived carried no data for the caller yet.
    virtual int receive(void *buf, int size) = 0;
    // True when bytes were taken off the socket that receive() has not handed out: a poll on
    // the descriptor does not see them.
    virtual bool buffered() const = 0;
    // Never waits: len when all of it went, -1 with errno EAGAIN when the socket takes nothing
    // now (the same bytes are offered again later), -1 on error.
    virtual int write_now(const void *data, int len) = 0;
};

// What a step of a connect or a handshake waits for next: nothing (done), the socket readable,
// the socket writable; or it failed.
enum class Want { kDone, kRead, kWrite, kFailed };

}  // namespace net
}  // namespace tv
