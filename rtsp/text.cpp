#include <cstdarg>
#include <cstdio>

#include "rtsp/rtsp_internal.h"

namespace tv {

TextBuf::TextBuf(char *data, size_t cap) : data_(data), cap_(cap), ok_(data != nullptr && cap > 0) {
    if (ok_) data_[0] = '\0';
}

void TextBuf::add(const char *fmt, ...) {
    if (!ok_) return;
    size_t room = cap_ - len_;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(data_ + len_, room, fmt, ap);
    va_end(ap);
    if (n < 0 || static_cast<size_t>(n) >= room) {
        // Keep the text as it was before the append that did not fit.
        data_[len_] = '\0';
        ok_ = false;
        return;
    }
    len_ += static_cast<size_t>(n);
}

}  // namespace tv
