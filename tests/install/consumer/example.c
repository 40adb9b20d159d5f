#define _POSIX_C_SOURCE 200809L /* nanosleep */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <tovanta/tovanta.h>

static volatile int frames_sent; /* set on the push thread, read by main */

/* Runs on the push thread: return quickly, never stop or release the session here. */
static int on_event(int channelId, int event, void *payload, void *userPtr)
{
    (void)channelId; (void)userPtr;
    printf("event %d\n", event);
    if (event == PUSH_EVENT_CONNECT_FAILED && payload)
        printf("  %s\n", ((TOVANTA_CONNECT_ERROR_T *)payload)->text);
    if (event == PUSH_EVENT_RTSP_STATUS && payload)
        printf("  %d %s\n", ((TOVANTA_RTSP_STATUS_T *)payload)->statusCode,
               ((TOVANTA_RTSP_STATUS_T *)payload)->reason);
    if (event == PUSH_EVENT_FRAME_SENT)
        __atomic_store_n(&frames_sent, 1, __ATOMIC_RELEASE);
    fflush(stdout);
    return 0;
}

int main(int argc, char **argv)
{
    const char *server = argc > 1 ? argv[1] : "127.0.0.1";
    int port = argc > 2 ? atoi(argv[2]) : 8554;
    /* A 16x16 grey picture as an H.264 encoder gives it: parameter sets and one key frame. */
    static const unsigned char sps[] = {0x67, 0x42, 0xc0, 0x0a, 0xd9, 0x1e, 0xc0, 0x44, 0x00, 0x00, 0x03,
                                        0x00, 0x04, 0x00, 0x00, 0x03, 0x00, 0xc8, 0x3c, 0x48, 0x99, 0x20};
    static const unsigned char pps[] = {0x68, 0xcb, 0x83, 0xcb, 0x20};
    unsigned char idr[] = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x0a, 0xf2, 0x62, 0x80, 0x01, 0x7c}; /* Annex B */
    MEDIA_DESC_T desc;
    memset(&desc, 0, sizeof desc);
    desc.videoCodec = VIDEO_CODEC_H264;
    desc.videoFps = 25;
    memcpy(desc.sps, sps, sizeof sps); /* parameter sets without start code */
    desc.spsLen = sizeof sps;
    memcpy(desc.pps, pps, sizeof pps);
    desc.ppsLen = sizeof pps;

    TOVANTA_HANDLE h = Tovanta_Create();
    Tovanta_SetEventCallback(h, on_event, 0, NULL);
    int rc = Tovanta_StartStream(h, server, port, "live", TRANSPORT_TCP, NULL, NULL, &desc, 1024, 0);
    if (rc == 0) {
        MEDIA_FRAME_T frame = {0};
        frame.mediaType = MEDIA_TYPE_VIDEO;
        frame.frameType = FRAME_TYPE_KEY;
        frame.data = idr;
        frame.u32AVFrameLen = sizeof idr;
        frame.timestampSec = 1; /* capture time: sec + usec */
        rc = Tovanta_PushFrame(h, &frame); /* copies into the queue; never waits for the network */
        printf("push %d\n", rc);
        /* Stop drops what is still queued: wait (up to 10 s) until the frame went out. */
        for (int i = 0; i < 1000 && !__atomic_load_n(&frames_sent, __ATOMIC_ACQUIRE); ++i) {
            struct timespec ten_ms = {0, 10 * 1000 * 1000};
            nanosleep(&ten_ms, NULL);
        }
        printf("sent %d\n", __atomic_load_n(&frames_sent, __ATOMIC_ACQUIRE));
        Tovanta_StopStream(h); /* returns after event 6 (PUSH_EVENT_STOPPED) */
    }
    Tovanta_Release(h);
    return rc == 0 ? 0 : 1;
}
