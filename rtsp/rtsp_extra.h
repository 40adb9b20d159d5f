// What the library keeps of an RTSP context beside the caller-visible record: the settings a
// session starts with, and the dialogue's place on the current connection. Passed next to the
// RTSP_CTX_T it belongs to; a caller of the exported routines gets the zero state (the fixed
// User-Agent, ADTS audio, no in-band parameter sets).
#pragma once

#include <cstdint>

#include "tovanta/records.h"

namespace tv {

struct RtspExtra {
    // Settings of the session.
    uint32_t aacRawAu;        // 1: AAC goes as raw access units (TOVANTA_OPT_AAC_RAW_AU)
    uint32_t inbandParams;    // 1: parameter sets go before key frames that lack them (TOVANTA_OPT_INBAND_PARAMS)
    uint8_t audioConfig[32];  // AAC AudioSpecificConfig from a FRAME_TYPE_CONFIG audio frame; the SDP's config=
    uint32_t audioConfigLen;  // 0: none, config= follows samplerate and channels (AAC LC)
    char userAgent[256];      // the User-Agent of every request (TOVANTA_OPT_USER_AGENT); "" for TOVANTA_USER_AGENT
    // The dialogue on the current connection.
    int32_t sessionTimeout;    // seconds from ";timeout=N" of the Session header; 0 when none
    uint32_t dialogueStep;     // the request awaiting its answer
    char wholeSessionId[260];  // the server's identifier in full (up to 256 characters); sessionId holds its start
    uint32_t serverMethods;    // of this connection's server: 1 its Public header lists GET_PARAMETER
};

}  // namespace tv
