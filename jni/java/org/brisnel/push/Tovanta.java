package org.brisnel.push;

/**
 * Publishes encoded audio and video to an RTSP server (ANNOUNCE, SETUP, RECORD) and sends it as
 * RTP over the RTSP connection or UDP. The library reconnects by itself; what happens is reported
 * through {@link TovantaCallback#onCallback(int)}.
 *
 * <p>Usage: {@code init}, optionally {@code setMediaInfo}, {@code start}, {@code push} from the
 * capture threads, then {@code stopPush}, which also frees the pusher; a stopped pusher is not
 * started again. A handle of 0 makes every method do nothing.
 */
public class Tovanta {
    static {
        System.loadLibrary("tovanta");
    }

    public static final int EVENT_CONNECTING = 1;
    public static final int EVENT_CONNECTED = 2;
    public static final int EVENT_CONNECT_FAILED = 3;
    public static final int EVENT_PEER_CLOSED = 4;
    public static final int EVENT_FRAME_SENT = 5;
    public static final int EVENT_STOPPED = 6;
    public static final int EVENT_SELECT_ERROR = 7;
    /** The server refused a request; onStatus gets the status code and "METHOD reason". */
    public static final int EVENT_RTSP_STATUS = 8;
    /** The connection attempts allowed ran out; the pusher stopped trying. */
    public static final int EVENT_GAVE_UP = 9;

    /** {@code code} of onStatus for {@link #EVENT_CONNECT_FAILED}: why the connect failed. */
    public static final int CONNECT_OTHER = 0;
    public static final int CONNECT_REFUSED = 1;
    public static final int CONNECT_TIMED_OUT = 2;
    public static final int CONNECT_UNREACHABLE = 3;
    public static final int CONNECT_NO_SUCH_HOST = 4;

    /** Levels of {@link #setLogLevel}: a library log line passes when its level is at or below. */
    public static final int LOG_NONE = 0;
    public static final int LOG_ERROR = 1;
    public static final int LOG_WARN = 2;
    public static final int LOG_INFO = 3;
    public static final int LOG_DEBUG = 4;
    /** The queue backs up: time to lower the encoder's bit rate ({@link #getStats} tells more). */
    public static final int EVENT_CONGESTION = 10;
    /** The queue has drained again after {@link #EVENT_CONGESTION}. */
    public static final int EVENT_CONGESTION_CLEARED = 11;

    public static final int VIDEO_CODEC_H264 = 0x1C;
    public static final int VIDEO_CODEC_H265 = 0x48323635;
    public static final int AUDIO_CODEC_AAC = 0x15002;
    public static final int AUDIO_CODEC_G711U = 0x10006;
    public static final int AUDIO_CODEC_G711A = 0x10007;
    public static final int AUDIO_CODEC_G726 = 0x1100B;
    /** One Opus packet per frame; the RTP clock is 48 kHz whatever the sample rate. */
    public static final int AUDIO_CODEC_OPUS = 0x1503C;

    public static final int TRANSPORT_TCP = 1;
    public static final int TRANSPORT_UDP = 2;

    /** {@code type} of {@link #push} for an audio frame; any other value is a video frame. */
    public static final int FRAME_AUDIO = 0;
    public static final int FRAME_VIDEO = 1;

    /**
     * Makes a pusher and reports {@link #EVENT_CONNECTING} to {@code callback} before returning.
     *
     * @param context the application context; not used
     * @param key a licence key; not used
     * @param callback receives the events; may be null
     * @return the pusher's handle, 0 when it could not be made
     */
    public native long init(Object context, String key, TovantaCallback callback);

    /**
     * Describes the streams; codec 0 means no such stream. Without this call, or with both
     * codecs 0, {@link #start} announces H.264 at 25 fps and AAC at 8000 Hz, mono.
     */
    public native void setMediaInfo(long handle, int videoCodec, int videoFps, int audioCodec,
                                    int channels, int samplerate, int bitsPerSample);

    /**
     * Starts publishing to rtsp://serverAddr:port/streamName. {@code port} is decimal text;
     * {@code transport} is {@link #TRANSPORT_UDP}, anything else means TCP. The outcome shows only
     * through the events; a port text without a usable number starts nothing.
     */
    public native void start(long handle, String serverAddr, String port, String streamName,
                             int transport);

    /**
     * Starts publishing to {@code url}: rtsp:// or rtsps://, optionally with user:password@
     * (percent-encoded), a host name, an IPv4 address or an IPv6 address in brackets, an optional
     * port (554, rtsps 322) and a path. {@code transport} as for {@link #start}. A URL that cannot
     * be taken starts nothing (the log says why).
     */
    public native void startUrl(long handle, String url, int transport);

    /**
     * Queues one frame: {@code length} bytes of {@code data} from {@code offset}, captured at
     * {@code timestampMs}. Video is an Annex B access unit starting with a 4-byte start code; it is
     * a key frame when its first NAL unit is an H.264 SPS, or an H.265 VPS, SPS, PPS or IDR_W_RADL
     * slice. Frames are dropped while the pusher is not connected.
     */
    public native void push(long handle, byte[] data, int offset, int length, long timestampMs,
                            int type);

    /**
     * Sets the level of the library's log for the whole process ({@link #LOG_DEBUG}, every line,
     * by default; {@link #LOG_NONE} silences it).
     *
     * @return 0, or -10 for a level outside {@link #LOG_NONE}..{@link #LOG_DEBUG}
     */
    public static native int setLogLevel(int level);

    /**
     * Sends AAC as raw access units (RFC 3640 form, ADTS headers stripped) when {@code raw} is
     * true, or as handed in (the default). Takes effect at the next {@link #start}.
     */
    public native void setAacRawAu(long handle, boolean raw);

    /**
     * The pusher's statistics; cheap enough to call several times a second from any thread.
     *
     * @return the figures, or null for a handle of 0
     */
    public TovantaStats getStats(long handle) {
        long[] v = new long[TovantaStats.VALUES];
        return stats(handle, v) ? new TovantaStats(v) : null;
    }

    private native boolean stats(long handle, long[] values);

    /** Stops publishing, waits for the pusher's thread to end and frees the pusher. */
    public native void stopPush(long handle);
}
