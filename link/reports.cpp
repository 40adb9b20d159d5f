/*
 * Keeps each stream's report count and time, and derives from them and from the last sign of the
 * server what is due now and when to ask again. tick() and next_due() must use the same limits, or
 * the driver wakes too early or too late.
 */
#include "link/reports.h"

#include <initializer_list>

#include "tovanta/tovanta.h"

namespace tv {
namespace link {

void Reports::sent(bool video, uint32_t nowSec) {
    Stream &st = streams_[video ? 0 : 1];
    st.reports++;
    st.lastSec = nowSec;
}

Actions Reports::tick(uint32_t nowSec, uint32_t limitSec) const {
    Actions out;
    if (limitSec != 0 && nowSec - heardSec_ >= limitSec) {
        Action a{Act::kToTcp};
        a.code = static_cast<int>(limitSec);
        out.push_back(a);
        return out;
    }
    for (const bool video : {true, false}) {
        const Stream &st = stream(video);
        if (st.reports == 0 || nowSec - st.lastSec < kReportIntervalSec) continue;
        Action a{Act::kReport};
        a.code = video ? MEDIA_TYPE_VIDEO : MEDIA_TYPE_AUDIO;
        out.push_back(a);
    }
    return out;
}

uint32_t Reports::next_due(uint32_t due, uint32_t limitSec) const {
    auto sooner = [&due](uint32_t t) {
        // The signed difference keeps the order right across a wrap of the seconds: t 97 against
        // due 100 gives -3, so 97 wins.
        if (static_cast<int32_t>(t - due) < 0) due = t;
    };
    for (const Stream &st : streams_)
        if (st.reports != 0) sooner(st.lastSec + kReportIntervalSec);
    if (limitSec != 0) sooner(heardSec_ + limitSec);
    return due;
}

}  // namespace link
}  // namespace tv
