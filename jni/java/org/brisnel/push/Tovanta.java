package org.brisnel.push;

import java.nio.ByteBuffer;

/**
 * Publishes encoded audio and video to an RTSP server (ANNOUNCE, SETUP, RECORD) and sends it as
 * RTP over the RTSP connection or UDP. The library reconnects by itself; what happens is reported
 * through {@link TovantaCallback#onCallback(int)}.
 *
 * <p>Usage: {@code init}, optionally {@code setMediaInfo} and {@code setOption}, {@code start},
 * {@code push} from the capture threads, then {@code stopPush}, which also frees the pusher; a
 * stopped pusher is not started again. A handle of 0, an unknown one or one already stopped makes
 * every method do nothing: those with a result return {@link #ERR_HANDLE} (null for
 * {@link #getStats}), also when another thread is inside {@code stopPush} at the same time.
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
    /** The server answered RECORD on this connection: frames pushed from now on go out. */
    public static final int EVENT_RECORDING = 12;

    public static final int VIDEO_CODEC_H264 = 0x1C;
    public static final int VIDEO_CODEC_H265 = 0x48323635;
    /** VP8 (RFC 7741): one compressed frame per push; key frames are told by the frame itself. */
    public static final int VIDEO_CODEC_VP8 = 0x56503830;
    /** VP9 (RFC 9628): one compressed frame or superframe per push. */
    public static final int VIDEO_CODEC_VP9 = 0x56503930;
    public static final int AUDIO_CODEC_AAC = 0x15002;
    public static final int AUDIO_CODEC_G711U = 0x10006;
    public static final int AUDIO_CODEC_G711A = 0x10007;
    public static final int AUDIO_CODEC_G726 = 0x1100B;
    /** One Opus packet per frame; the RTP clock is 48 kHz whatever the sample rate. */
    public static final int AUDIO_CODEC_OPUS = 0x1503C;
    /** AV1: one temporal unit per frame, OBUs with size fields (low-overhead format). */
    public static final int VIDEO_CODEC_AV1 = 0x41563031;
    /** Linear PCM: 16-bit big-endian samples, 8000/16000/32000/44100/48000 Hz, 1 or 2 channels. */
    public static final int AUDIO_CODEC_L16 = 0x10001;

    public static final int TRANSPORT_TCP = 1;
    public static final int TRANSPORT_UDP = 2;

    /** {@code type} of {@link #push} for an audio frame; any other value is a video frame. */
    public static final int FRAME_AUDIO = 0;
    public static final int FRAME_VIDEO = 1;

    /** {@code flags} of the buffer push: MediaCodec's {@code BUFFER_FLAG_KEY_FRAME}. */
    public static final int FLAG_KEY_FRAME = 1;
    /** MediaCodec's {@code BUFFER_FLAG_CODEC_CONFIG}: parameter sets or AudioSpecificConfig. */
    public static final int FLAG_CODEC_CONFIG = 2;
    /** MediaCodec's {@code BUFFER_FLAG_END_OF_STREAM}; an empty buffer with it is taken and ignored. */
    public static final int FLAG_END_OF_STREAM = 4;
    /** Or-ed into {@code flags} for a buffer of the audio encoder. */
    public static final int FLAG_AUDIO = 0x10000;

    /** Results of the methods that return one (the library's codes). */
    public static final int OK = 0;
    /** A bad argument or buffer range, a frame the library refused, or a start that failed. */
    public static final int ERR_INVALID = -1;
    /** start: already started; push: video waits for a key frame after frames were lost. */
    public static final int ERR_AGAIN = -2;
    /** push: dropped, the pusher is not connected (counted in {@link TovantaStats.Stream}). */
    public static final int ERR_NOT_CONNECTED = -5;
    /** A handle that is 0, unknown or stopped; start: an address, port or URL it cannot take. */
    public static final int ERR_HANDLE = -10;
    /** push: a video frame whose reference the full queue had to delete. */
    public static final int ERR_QUEUE_FULL = -1000;

    /** Options of {@link #setOption} and {@link #setOptionString} (include/tovanta/options.h). */
    public static final int OPT_MAX_ATTEMPTS = 1;
    public static final int OPT_CONGESTION_MS = 2;
    public static final int OPT_MAX_LATENCY_MS = 3;
    public static final int OPT_BACKOFF = 4;
    public static final int OPT_BACKOFF_MAX_MS = 5;
    public static final int OPT_TLS_VERIFY = 6;
    /** String: a PEM file of trusted CAs. */
    public static final int OPT_TLS_CA_FILE = 7;
    /** String: a directory of hashed CA files. */
    public static final int OPT_TLS_CA_DIR = 8;
    public static final int OPT_ALLOW_PLAIN_UDP = 9;
    public static final int OPT_AAC_RAW_AU = 10;
    public static final int OPT_INBAND_PARAMS = 11;
    public static final int OPT_UDP_STRICT = 12;
    public static final int OPT_RTP_PAYLOAD = 13;
    /** ms: a connection's backlog older than this is skipped up to a key frame, never sent as a
     * burst; 0 sends it all. */
    public static final int OPT_CONNECT_BACKLOG_MS = 14;
    /** String: the User-Agent of every request (at most 255 bytes, no control characters). */
    public static final int OPT_USER_AGENT = 15;
    /** UDP: the lowest and highest client port; RTP on an even port of the range, RTCP on the next. */
    public static final int OPT_UDP_PORT_MIN = 16;
    public static final int OPT_UDP_PORT_MAX = 17;
    /** UDP: seconds without a receiver report (from a server that sent them) before TCP is used. */
    public static final int OPT_UDP_WATCHDOG_S = 18;
    /** Process-wide ({@code setOption(0, ...)}): I/O loop threads of the process; 0 = the library's choice. */
    public static final int OPT_IO_THREADS = 21;
    /** Process-wide: 1 = the next start raises the soft descriptor limit to the hard one. */
    public static final int OPT_RAISE_NOFILE = 22;
    /** 1 = a push sends its frame on the calling thread when the push thread sleeps with nothing
     * queued; its {@link #EVENT_FRAME_SENT} then comes on that thread. Read at start. */
    public static final int OPT_SEND_FROM_CALLER = 23;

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
     * Starts publishing to rtsp://serverAddr:port/streamName, like the form with the port as text.
     *
     * @return {@link #OK}; {@link #ERR_HANDLE} for a port outside 1..65535, an empty or bad address
     *     or name, or a stopped handle; {@link #ERR_AGAIN} when already started
     */
    public int start(long handle, String serverAddr, int port, String streamName, int transport) {
        return startPort(handle, serverAddr, port, streamName, transport);
    }

    private native int startPort(long handle, String serverAddr, int port, String streamName,
                                 int transport);

    /**
     * Starts publishing to {@code url}: rtsp:// or rtsps://, optionally with user:password@
     * (percent-encoded), a host name, an IPv4 address or an IPv6 address in brackets, an optional
     * port (554, rtsps 322) and a path. {@code transport} as for {@link #start}.
     *
     * @return {@link #OK}, or {@link #ERR_HANDLE} for a URL it cannot take (the log says why)
     */
    public native int startUrl(long handle, String url, int transport);

    /**
     * Queues one frame: {@code length} bytes of {@code data} from {@code offset}, captured at
     * {@code timestampMs}. Video is an Annex B access unit starting with a start code; it is a key
     * frame when its first NAL unit is an H.264 SPS, or an H.265 VPS, SPS, PPS or IDR_W_RADL
     * slice, and also when it is an H.264 IDR or an H.265 IRAP picture (types 16 to 21) and the
     * pusher knows the stream's parameter sets. A video buffer of parameter sets alone is the
     * codec configuration: kept as the stream's sets, not sent as a frame, and taken also while
     * not connected. Other frames are dropped while the pusher is not connected.
     */
    public native void push(long handle, byte[] data, int offset, int length, long timestampMs,
                            int type);

    /**
     * Queues one buffer as MediaCodec hands it out: {@code size} bytes of {@code buf} from index
     * {@code offset} (BufferInfo.offset and size), stamped {@code presentationTimeUs}, with
     * MediaCodec's {@code flags} ({@link #FLAG_KEY_FRAME}, {@link #FLAG_CODEC_CONFIG},
     * {@link #FLAG_END_OF_STREAM}) and {@link #FLAG_AUDIO} for audio. A direct buffer is read in
     * place; a heap buffer through its array (a read-only one is copied). The buffer's position and
     * limit are not used or changed, and it may be reused once the call returns.
     *
     * <p>A CODEC_CONFIG buffer is the stream's configuration, not a frame: video parameter sets
     * (VPS/SPS/PPS) become the stream's sets for the description and in-band repetition, an AAC
     * AudioSpecificConfig the description's {@code config=} (raw access units then go out as they
     * are). Key frames are those flagged or classified as for the array push.
     *
     * @return {@link #OK}; {@link #ERR_INVALID} for a range outside the buffer, an empty buffer or
     *     a configuration that is none; {@link #ERR_NOT_CONNECTED}; {@link #ERR_HANDLE}; or the
     *     library's result for the frame
     */
    public int push(long handle, ByteBuffer buf, int offset, int size, long presentationTimeUs,
                    int flags) {
        if (buf == null) return ERR_INVALID;
        if (buf.isDirect()) return pushDirect(handle, buf, offset, size, presentationTimeUs, flags);
        if (offset < 0 || size < 0 || offset > buf.capacity() - size) return ERR_INVALID;
        if (buf.hasArray()) {
            return pushArray(handle, buf.array(), buf.arrayOffset() + offset, size,
                             presentationTimeUs, flags);
        }
        byte[] copy = new byte[size];
        ByteBuffer view = buf.duplicate();
        view.clear();
        view.position(offset);
        view.get(copy);
        return pushArray(handle, copy, 0, size, presentationTimeUs, flags);
    }

    private native int pushDirect(long handle, ByteBuffer buf, int offset, int size, long timeUs,
                                  int flags);

    private native int pushArray(long handle, byte[] data, int offset, int size, long timeUs,
                                 int flags);

    /**
     * Sets one of the {@code OPT_} options (units, ranges and defaults as in the C header);
     * options are read at {@link #start} unless live.
     *
     * @return {@link #OK}, or {@link #ERR_HANDLE} for an unknown option, a value out of range, a
     *     string option, or a stopped handle
     */
    public native int setOption(long handle, int option, long value);

    /**
     * Sets a string option ({@link #OPT_TLS_CA_FILE}, {@link #OPT_TLS_CA_DIR},
     * {@link #OPT_USER_AGENT}); null or "" restores the default.
     *
     * @return {@link #OK}, or {@link #ERR_HANDLE}
     */
    public native int setOptionString(long handle, int option, String value);

    /**
     * Sends every library log line that passes {@link #setLogLevel} to {@code log} instead of the
     * platform log, on the thread that logged it; null restores the platform log. Once this returns
     * the previous one is not called again. A call from inside {@code onLog} is ignored.
     */
    public static native void setLogCallback(TovantaLog log);

    /**
     * Sets the level of the library's log for the whole process ({@link #LOG_DEBUG}, every line,
     * by default; {@link #LOG_NONE} silences it).
     *
     * @return 0, or -10 for a level outside {@link #LOG_NONE}..{@link #LOG_DEBUG}
     */
    public static native int setLogLevel(int level);

    /**
     * Sends AAC as raw access units (RFC 3640 form, ADTS headers stripped; the default) when
     * {@code raw} is true, or as handed in (ADTS header kept or made) when false. Takes effect at
     * the next {@link #start}.
     */
    public native void setAacRawAu(long handle, boolean raw);

    /**
     * The pusher's statistics; cheap enough to call several times a second from any thread.
     *
     * @return the figures, or null for a handle that is 0, unknown or stopped
     */
    public TovantaStats getStats(long handle) {
        long[] v = new long[TovantaStats.VALUES];
        return stats(handle, v) ? new TovantaStats(v) : null;
    }

    private native boolean stats(long handle, long[] values);

    /**
     * Stops publishing, waits for the pusher's thread to end and frees the pusher. Calls racing it
     * on other threads finish first or find the handle stopped. Ignored when called from the
     * pusher's own callbacks (its thread would wait for itself).
     */
    public native void stopPush(long handle);
}
