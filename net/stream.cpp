/*
 * Lets code that holds just a descriptor reach the Stream attached to it. attach_stream puts the
 * pair in a table guarded by g_lock, receive_now and stream_buffered look it up, and drop_stream
 * removes and deletes it. A descriptor without an entry is read with plain recv().
 */
#include "net/stream.h"

#include <atomic>
#include <mutex>
#include <sys/socket.h>
#include <vector>

namespace tv {
namespace net {
namespace {

struct Entry {
    int fd;
    Stream *stream;
};

std::mutex g_lock;
std::vector<Entry> *g_entries = nullptr;  // never freed: sessions may close at process exit
std::atomic<int> g_count{0};               // lets plain connections skip the lock

}  // namespace

void attach_stream(int fd, Stream *stream) {
    if (fd <= 0 || stream == nullptr) {
        delete stream;
        return;
    }
    // Clears out an older stream under the same number, as the kernel reuses descriptors. It runs
    // before g_lock is taken because drop_stream locks that non-recursive mutex itself.
    drop_stream(fd);
    std::lock_guard<std::mutex> g(g_lock);
    if (g_entries == nullptr) g_entries = new std::vector<Entry>;
    g_entries->push_back({fd, stream});
    g_count.store(static_cast<int>(g_entries->size()), std::memory_order_release);
}

void drop_stream(int fd) {
    if (g_count.load(std::memory_order_acquire) == 0) return;
    Stream *gone = nullptr;
    {
        std::lock_guard<std::mutex> g(g_lock);
        for (size_t i = 0; g_entries != nullptr && i < g_entries->size(); ++i) {
            if ((*g_entries)[i].fd != fd) continue;
            gone = (*g_entries)[i].stream;
            (*g_entries)[i] = g_entries->back();
            g_entries->pop_back();
            break;
        }
        g_count.store(g_entries ? static_cast<int>(g_entries->size()) : 0, std::memory_order_release);
    }
    // Deleted after g_lock is released: a stream's destructor may wait on its socket and would
    // hold up the lookups of other connections.
    delete gone;
}

Stream *stream_of(int fd) {
    if (fd <= 0 || g_count.load(std::memory_order_acquire) == 0) return nullptr;
    std::lock_guard<std::mutex> g(g_lock);
    for (const Entry &e : *g_entries)
        if (e.fd == fd) return e.stream;
    return nullptr;
}

int receive_now(int fd, void *buf, int size) {
    if (Stream *st = stream_of(fd)) return st->receive(buf, size);
    return static_cast<int>(recv(fd, buf, static_cast<size_t>(size), MSG_DONTWAIT));
}

bool stream_buffered(int fd) {
    Stream *st = stream_of(fd);
    return st != nullptr && st->buffered();
}

}  // namespace net
}  // namespace tv
