// What a recording connection says beside its media, as pure decisions: when each stream's
// RTCP sender report is due, and the UDP watchdog (a server that sent receiver reports and
// then falls silent no longer hears us). Its clock is whole seconds the driver passes in (the
// session's now_sec()), so a test clock moves it as it moves the rest of the session.
//
// A stream's first report goes ahead of its first packet on a connection, the later ones
// every kReportIntervalSec; a stream that sent nothing yet is not reported on time alone.
#pragma once

#include <cstdint>

#include "link/actions.h"

namespace tv {
namespace link {

constexpr uint32_t kReportIntervalSec = 5;

class Reports {
public:
    // A new connection: no stream has reported on it. The watchdog's knowledge of whether the
    // server reports at all lasts for the whole start.
    void connection() {
        streams_[0] = Stream{};
        streams_[1] = Stream{};
    }
    // A new start: the server has not reported yet.
    void session() {
        connection();
        seen_ = false;
        heardSec_ = 0;
    }

    // The pump is about to send a packet of the stream: true when its first report must go
    // ahead of it (and is not sent yet on this connection).
    bool before_first_packet(bool video) const { return stream(video).reports == 0; }
    // A report of the stream was built and handed to the connection at nowSec.
    void sent(bool video, uint32_t nowSec);

    // RECORD was answered: the watchdog counts from here at the earliest.
    void recording(uint32_t nowSec) { heardSec_ = nowSec; }
    // The server sent a receiver report about one of our streams.
    void receiver_report(uint32_t nowSec) {
        seen_ = true;
        heardSec_ = nowSec;
    }

    // The watchdog's limit in seconds for a connection over UDP (udp) with the option's limit
    // (optionSec, 0: off): 0 until the server has reported once, since a server that never
    // reports says nothing by its silence.
    uint32_t watchdog_limit(bool udp, uint32_t optionSec) const { return udp && seen_ ? optionSec : 0; }

    // What is due at nowSec with the watchdog at limitSec (watchdog_limit): kToTcp (code: the
    // limit) when the watchdog ran out, and nothing else then; else kReport per stream due
    // (code: MEDIA_TYPE_VIDEO first, then MEDIA_TYPE_AUDIO).
    Actions tick(uint32_t nowSec, uint32_t limitSec) const;

    // The second at which tick next has something to do, or due when that is sooner.
    uint32_t next_due(uint32_t due, uint32_t limitSec) const;

    uint32_t reports(bool video) const { return stream(video).reports; }

private:
    struct Stream {
        uint32_t reports = 0;  // sent on this connection
        uint32_t lastSec = 0;  // of the last one
    };
    const Stream &stream(bool video) const { return streams_[video ? 0 : 1]; }

    Stream streams_[2];
    bool seen_ = false;
    uint32_t heardSec_ = 0;  // the last receiver report, or RECORD's answer if later
};

}  // namespace link
}  // namespace tv
