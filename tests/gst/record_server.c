/* A receiving RTSP server in RECORD mode built on gst-rtsp-server: it takes one publisher on
 * 127.0.0.1, depacketizes and parses what arrives and counts the frames per stream.
 *
 *   gst_record_server [--port P] [--path /live] [--timeout SEC] [--udp-ports MIN-MAX]
 *                     [--audio aac|opus|l16|none] [--record-audio FILE] [--pts-log FILE]
 *                     [--video h264|vp8|vp9] [--video-md5 FILE]
 *                     [--tls CERT.pem KEY.pem] [--digest USER:PASSWORD]
 *
 * --pts-log writes one line per parsed frame as the sinks get it: "v PTS K" or "v PTS D" for
 * video (key or delta), "a PTS" for audio, PTS in nanoseconds ("-" when the buffer has none).
 * --audio names the audio stream's codec (default aac; none: the publisher sends video only);
 * with opus, --record-audio writes the depacketized Opus packets to FILE as Ogg Opus, with l16
 * the samples as they came (raw big-endian PCM). --video names the video codec (default h264);
 * --video-md5 writes one line per depacketized video frame, "PTS SIZE MD5" (PTS as above).
 * --tls serves RTSPS with that certificate;
 * --digest asks every request for Digest authentication with those credentials.
 * Port 0 (the default) binds any free port. RTP/RTCP over UDP is received on 127.0.0.1 in the
 * range of --udp-ports (default 21000-21999). Prints "listening PORT" once the socket is bound,
 * and "video=N audio=M keys=K media=C seconds=S end=WHY" when the publisher's media ends
 * (WHY: unprepared), the time-out expires (timeout) or SIGINT/SIGTERM arrives (signal).
 */
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>
#include <glib-unix.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static gint g_video, g_audio, g_keys, g_media;
static GMainLoop *g_loop;
static const char *g_end = "timeout";
static gint64 g_start_us;
static FILE *g_pts_log;
static FILE *g_md5_log;
static GMutex g_pts_lock;

static void log_pts(const char *kind, GstBuffer *buf, const char *flag)
{
    if (!g_pts_log) return;
    g_mutex_lock(&g_pts_lock);
    if (GST_BUFFER_PTS_IS_VALID(buf))
        fprintf(g_pts_log, "%s %" G_GUINT64_FORMAT "%s\n", kind, GST_BUFFER_PTS(buf), flag);
    else
        fprintf(g_pts_log, "%s -%s\n", kind, flag);
    fflush(g_pts_log);
    g_mutex_unlock(&g_pts_lock);
}

static void on_video(GstElement *sink, GstBuffer *buf, GstPad *pad, gpointer data)
{
    (void)sink, (void)pad, (void)data;
    g_atomic_int_inc(&g_video);
    const int key = !GST_BUFFER_FLAG_IS_SET(buf, GST_BUFFER_FLAG_DELTA_UNIT);
    if (key)
        g_atomic_int_inc(&g_keys);
    log_pts("v", buf, key ? " K" : " D");
    if (g_md5_log) {
        GstMapInfo map;
        if (gst_buffer_map(buf, &map, GST_MAP_READ)) {
            gchar *md5 = g_compute_checksum_for_data(G_CHECKSUM_MD5, map.data, map.size);
            g_mutex_lock(&g_pts_lock);
            if (GST_BUFFER_PTS_IS_VALID(buf))
                fprintf(g_md5_log, "%" G_GUINT64_FORMAT " %zu %s\n", GST_BUFFER_PTS(buf), map.size, md5);
            else
                fprintf(g_md5_log, "- %zu %s\n", map.size, md5);
            fflush(g_md5_log);
            g_mutex_unlock(&g_pts_lock);
            g_free(md5);
            gst_buffer_unmap(buf, &map);
        }
    }
}

static void on_audio(GstElement *sink, GstBuffer *buf, GstPad *pad, gpointer data)
{
    (void)sink, (void)pad, (void)data;
    g_atomic_int_inc(&g_audio);
    log_pts("a", buf, "");
}

static gboolean quit_idle(gpointer data)
{
    g_end = data;
    g_main_loop_quit(g_loop);
    return G_SOURCE_REMOVE;
}

static void on_unprepared(GstRTSPMedia *media, gpointer data)
{
    (void)media, (void)data;
    g_idle_add(quit_idle, "unprepared");
}

static void hook_sink(GstElement *bin, const char *name, GCallback cb)
{
    GstElement *sink = gst_bin_get_by_name(GST_BIN(bin), name);
    if (!sink) {
        fprintf(stderr, "gst_record_server: no element '%s'\n", name);
        return;
    }
    g_signal_connect(sink, "handoff", cb, NULL);
    gst_object_unref(sink);
}

/* Key frames arrive as bursts of datagrams; the kernel's default receive buffer can drop them. */
static void on_new_state(GstRTSPMedia *media, gint state, gpointer data)
{
    (void)data;
    if (state != GST_STATE_PLAYING) return;
    for (guint i = 0; i < gst_rtsp_media_n_streams(media); ++i) {
        GstRTSPStream *st = gst_rtsp_media_get_stream(media, i);
        GSocket *sock = st ? gst_rtsp_stream_get_rtp_socket(st, G_SOCKET_FAMILY_IPV4) : NULL;
        if (!sock) continue;
        g_socket_set_option(sock, SOL_SOCKET, SO_RCVBUF, 4 * 1024 * 1024, NULL);
        g_object_unref(sock);
    }
}

static void on_media_configure(GstRTSPMediaFactory *f, GstRTSPMedia *media, gpointer data)
{
    (void)f, (void)data;
    g_atomic_int_inc(&g_media);
    GstElement *bin = gst_rtsp_media_get_element(media);
    hook_sink(bin, "vsink", G_CALLBACK(on_video));
    hook_sink(bin, "asink", G_CALLBACK(on_audio));
    gst_object_unref(bin);
    g_signal_connect(media, "unprepared", G_CALLBACK(on_unprepared), NULL);
    g_signal_connect(media, "new-state", G_CALLBACK(on_new_state), NULL);
}

/* Sessions not refreshed (by an RTSP request or RTCP) within their time-out are removed, as
 * long-running servers do. */
static gboolean cleanup_sessions(gpointer data)
{
    GstRTSPSessionPool *pool = gst_rtsp_server_get_session_pool(GST_RTSP_SERVER(data));
    gst_rtsp_session_pool_cleanup(pool);
    g_object_unref(pool);
    return G_SOURCE_CONTINUE;
}

int main(int argc, char **argv)
{
    int port = 0, timeout_sec = 60, udp_min = 21000, udp_max = 21999;
    const char *path = "/live";
    const char *audio = "aac", *record = NULL, *video = "h264";
    const char *tls_cert = NULL, *tls_key = NULL, *digest = NULL;
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        const char *v = i + 1 < argc ? argv[i + 1] : NULL;
        if (!v) {
            fprintf(stderr, "gst_record_server: '%s' needs a value\n", a);
            return 2;
        }
        if (!strcmp(a, "--port"))
            port = atoi(v);
        else if (!strcmp(a, "--path"))
            path = v;
        else if (!strcmp(a, "--audio"))
            audio = v;
        else if (!strcmp(a, "--record-audio"))
            record = v;
        else if (!strcmp(a, "--video"))
            video = v;
        else if (!strcmp(a, "--video-md5")) {
            g_md5_log = fopen(v, "w");
            if (!g_md5_log) {
                fprintf(stderr, "gst_record_server: cannot write '%s'\n", v);
                return 2;
            }
        }
        else if (!strcmp(a, "--pts-log")) {
            g_pts_log = fopen(v, "w");
            if (!g_pts_log) {
                fprintf(stderr, "gst_record_server: cannot write '%s'\n", v);
                return 2;
            }
        }
        else if (!strcmp(a, "--timeout"))
            timeout_sec = atoi(v);
        else if (!strcmp(a, "--digest"))
            digest = v;
        else if (!strcmp(a, "--tls")) {
            if (i + 2 >= argc) {
                fprintf(stderr, "gst_record_server: --tls needs a certificate and a key file\n");
                return 2;
            }
            tls_cert = v;
            tls_key = argv[i + 2];
            ++i;
        }
        else if (!strcmp(a, "--udp-ports")) {
            if (sscanf(v, "%d-%d", &udp_min, &udp_max) != 2 || udp_min < 1024 || udp_max > 65535 ||
                udp_max < udp_min + 1) {
                fprintf(stderr, "gst_record_server: bad --udp-ports '%s'\n", v);
                return 2;
            }
        } else {
            fprintf(stderr, "gst_record_server: unknown option '%s'\n", a);
            return 2;
        }
        ++i;
    }
    const int opus = !strcmp(audio, "opus"), no_audio = !strcmp(audio, "none");
    const int l16 = !strcmp(audio, "l16");
    const int vp8 = !strcmp(video, "vp8"), vp9 = !strcmp(video, "vp9");
    if (!vp8 && !vp9 && strcmp(video, "h264")) {
        fprintf(stderr, "gst_record_server: unknown --video '%s'\n", video);
        return 2;
    }
    if (port < 0 || port > 65535 || timeout_sec <= 0 || path[0] != '/' ||
        (!opus && !l16 && !no_audio && strcmp(audio, "aac")) || (record && !opus && !l16) ||
        (record && strpbrk(record, " !()\"'"))) {
        fprintf(stderr, "gst_record_server: bad arguments\n");
        return 2;
    }

    gst_init(NULL, NULL);
    static const char *const needed[] = {"rtph264depay", "h264parse", "fakesink", "rtpbin", "udpsrc",
                                         "rtpmp4gdepay", "aacparse", "rtpopusdepay", "opusparse", "oggmux",
                                         "tee", "queue", "filesink"};
    int missing = 0;
    for (size_t i = 0; i < (opus ? G_N_ELEMENTS(needed) : 7); ++i) {
        GstElementFactory *ef = gst_element_factory_find(needed[i]);
        if (!ef) {
            fprintf(stderr, "gst_record_server: GStreamer element '%s' is not installed\n", needed[i]);
            missing = 1;
        } else {
            gst_object_unref(ef);
        }
    }
    static const char *const neededL16[] = {"rtpL16depay", "tee", "queue", "filesink"};
    for (size_t i = 0; l16 && i < G_N_ELEMENTS(neededL16); ++i) {
        GstElementFactory *ef = gst_element_factory_find(neededL16[i]);
        if (!ef) {
            fprintf(stderr, "gst_record_server: GStreamer element '%s' is not installed\n", neededL16[i]);
            missing = 1;
        } else {
            gst_object_unref(ef);
        }
    }
    const char *vdepay = vp8 ? "rtpvp8depay" : vp9 ? "rtpvp9depay" : NULL;
    if (vdepay) {
        GstElementFactory *ef = gst_element_factory_find(vdepay);
        if (!ef) {
            fprintf(stderr, "gst_record_server: GStreamer element '%s' is not installed\n", vdepay);
            missing = 1;
        } else {
            gst_object_unref(ef);
        }
    }
    if (missing) return 1;
    g_loop = g_main_loop_new(NULL, FALSE);

    GstRTSPServer *server = gst_rtsp_server_new();
    char service[16];
    snprintf(service, sizeof service, "%d", port);
    gst_rtsp_server_set_address(server, "127.0.0.1");
    gst_rtsp_server_set_service(server, service);

    GstRTSPMediaFactory *factory = gst_rtsp_media_factory_new();
    /* depay0/depay1 follow the order of the publisher's SDP: video, then audio. Parsers emit one
     * buffer per access unit, so the sinks count frames. */
    char launch[1024];
    const char *asink = "fakesink name=asink signal-handoffs=true sync=false async=false";
    char audio_branch[512];
    /* The server takes an SDP only with as many streams as the pipeline has depayloaders. */
    if (no_audio)
        audio_branch[0] = '\0';
    else if (l16 && !record)
        snprintf(audio_branch, sizeof audio_branch, "rtpL16depay name=depay1 ! %s", asink);
    else if (l16)
        snprintf(audio_branch, sizeof audio_branch,
                 "rtpL16depay name=depay1 ! tee name=at ! queue ! %s "
                 "at. ! queue ! filesink location=%s sync=false async=false", asink, record);
    else if (!opus)
        snprintf(audio_branch, sizeof audio_branch, "rtpmp4gdepay name=depay1 ! aacparse ! %s", asink);
    else if (!record)
        snprintf(audio_branch, sizeof audio_branch, "rtpopusdepay name=depay1 ! opusparse ! %s", asink);
    else
        snprintf(audio_branch, sizeof audio_branch,
                 "rtpopusdepay name=depay1 ! opusparse ! tee name=at ! queue ! %s "
                 "at. ! queue ! oggmux ! filesink location=%s sync=false async=false", asink, record);
    /* The VP8/VP9 depayloaders hand out one whole frame per buffer already. */
    if (vdepay)
        snprintf(launch, sizeof launch,
                 "( %s name=depay0 ! fakesink name=vsink signal-handoffs=true sync=false async=false %s )", vdepay,
                 audio_branch);
    else
        snprintf(launch, sizeof launch,
                 "( rtph264depay name=depay0 ! h264parse ! video/x-h264,alignment=au "
                 "! fakesink name=vsink signal-handoffs=true sync=false async=false %s )", audio_branch);
    gst_rtsp_media_factory_set_launch(factory, launch);
    gst_rtsp_media_factory_set_transport_mode(factory, GST_RTSP_TRANSPORT_MODE_RECORD);
    /* EOS on shutdown lets the jitter buffers hand over what they still hold. */
    gst_rtsp_media_factory_set_eos_shutdown(factory, TRUE);
    gst_rtsp_media_factory_set_protocols(factory,
        GST_RTSP_LOWER_TRANS_UDP | GST_RTSP_LOWER_TRANS_TCP);
    /* Without a pool the UDP ports would be bound on every address; ports in use are skipped. */
    GstRTSPAddressPool *apool = gst_rtsp_address_pool_new();
    gst_rtsp_address_pool_add_range(apool, "127.0.0.1", "127.0.0.1", (guint16)udp_min,
                                    (guint16)udp_max, 0);
    gst_rtsp_media_factory_set_address_pool(factory, apool);
    g_object_unref(apool);
    g_signal_connect(factory, "media-configure", G_CALLBACK(on_media_configure), NULL);

    if (tls_cert || digest) {
        GstRTSPAuth *auth = gst_rtsp_auth_new();
        if (tls_cert) {
            GError *err = NULL;
            GTlsCertificate *cert = g_tls_certificate_new_from_files(tls_cert, tls_key, &err);
            if (!cert) {
                fprintf(stderr, "gst_record_server: cannot load the certificate: %s\n", err->message);
                return 1;
            }
            gst_rtsp_auth_set_tls_certificate(auth, cert);
            g_object_unref(cert);
        }
        GstRTSPToken *token = gst_rtsp_token_new(GST_RTSP_TOKEN_MEDIA_FACTORY_ROLE, G_TYPE_STRING, "publisher", NULL);
        if (digest) {
            char user[128];
            const char *colon = strchr(digest, ':');
            if (!colon || colon == digest || (size_t)(colon - digest) >= sizeof user) {
                fprintf(stderr, "gst_record_server: bad --digest '%s'\n", digest);
                return 2;
            }
            memcpy(user, digest, (size_t)(colon - digest));
            user[colon - digest] = '\0';
            gst_rtsp_auth_set_supported_methods(auth, GST_RTSP_AUTH_DIGEST);
            gst_rtsp_auth_add_digest(auth, user, colon + 1, token);
        } else {
            gst_rtsp_auth_set_default_token(auth, token);
        }
        gst_rtsp_token_unref(token);
        gst_rtsp_media_factory_add_role(factory, "publisher", GST_RTSP_PERM_MEDIA_FACTORY_ACCESS, G_TYPE_BOOLEAN,
                                        TRUE, GST_RTSP_PERM_MEDIA_FACTORY_CONSTRUCT, G_TYPE_BOOLEAN, TRUE, NULL);
        gst_rtsp_server_set_auth(server, auth);
        g_object_unref(auth);
    }

    GstRTSPMountPoints *mounts = gst_rtsp_server_get_mount_points(server);
    gst_rtsp_mount_points_add_factory(mounts, path, factory);
    g_object_unref(mounts);

    if (gst_rtsp_server_attach(server, NULL) == 0) {
        fprintf(stderr, "gst_record_server: cannot listen on 127.0.0.1:%d\n", port);
        return 1;
    }
    printf("listening %d\n", gst_rtsp_server_get_bound_port(server));
    fflush(stdout);

    g_start_us = g_get_monotonic_time();
    g_timeout_add_seconds(2, cleanup_sessions, server);
    g_timeout_add_seconds((guint)timeout_sec, quit_idle, "timeout");
    g_unix_signal_add(SIGINT, quit_idle, "signal");
    g_unix_signal_add(SIGTERM, quit_idle, "signal");
    g_main_loop_run(g_loop);

    printf("video=%d audio=%d keys=%d media=%d seconds=%.1f end=%s\n", g_atomic_int_get(&g_video),
           g_atomic_int_get(&g_audio), g_atomic_int_get(&g_keys), g_atomic_int_get(&g_media),
           (g_get_monotonic_time() - g_start_us) / 1e6, g_end);
    fflush(stdout);
    /* Exits without tearing the server down: a media still playing would hold the exit. */
    _exit(0);
}
