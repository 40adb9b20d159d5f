// The byte stream of an RTSP connection: the TCP socket itself, or TLS over it. A stream
// attached to a descriptor carries every send and receive made on that descriptor, so the
// callers keep working with socket slots and never see which of the two they have.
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
};

// Gives the stream of a connected descriptor; it belongs to the descriptor from now on and is
// deleted by drop_stream (the socket slot's close does that). Only the thread that owns the
// connection attaches, uses and drops its stream.
void attach_stream(int fd, Stream *stream);
void drop_stream(int fd);
// The stream attached to fd, or null for a plain socket.
Stream *stream_of(int fd);

// A receive that never waits: stream data, or recv(MSG_DONTWAIT) on a plain socket.
int receive_now(int fd, void *buf, int size);
// stream_of(fd)->buffered(), false for a plain socket.
bool stream_buffered(int fd);

}  // namespace net
}  // namespace tv
