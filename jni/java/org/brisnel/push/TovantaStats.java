package org.brisnel.push;

/**
 * What a pusher is doing, from {@link Tovanta#getStats(long)}: the fields of the native
 * {@code TOVANTA_STATS_T}. Counts run from the start of the stream.
 */
public final class TovantaStats {
    public static final int STATE_IDLE = 0;
    public static final int STATE_CONNECTING = 1;
    public static final int STATE_HANDSHAKE = 2;
    public static final int STATE_SENDING = 3;
    public static final int STATE_PAUSED = 4;

    /** One stream, video or audio. */
    public static final class Stream {
        public final long framesPushed;
        public final long framesSent;
        public final long droppedOverflow;
        public final long droppedLatency;
        public final long droppedRefused;
        /** Video delta frames skipped until a connection's first key frame. */
        public final long droppedResume;
        public final long bytesSent;
        public final long packetsSent;
        /** RTP bit rate over the last second. */
        public final long sendRateBps;
        /** RTCP receiver reports about this stream; the four fields after it are from the last. */
        public final long reportsReceived;
        /** Lost since the previous report, in 1/256. */
        public final long fractionLost;
        public final long cumulativeLost;
        /** Interarrival jitter in RTP timestamp units. */
        public final long jitter;
        /** Round-trip time in ms; -1 while unknown. */
        public final long rttMs;
        /** Frames push dropped in the binding while the pusher was not connected. */
        public final long droppedNotConnected;

        Stream(long[] v, int at) {
            framesPushed = v[at];
            framesSent = v[at + 1];
            droppedOverflow = v[at + 2];
            droppedLatency = v[at + 3];
            droppedRefused = v[at + 4];
            droppedResume = v[at + 5];
            bytesSent = v[at + 6];
            packetsSent = v[at + 7];
            sendRateBps = v[at + 8];
            reportsReceived = v[at + 9];
            fractionLost = v[at + 10];
            cumulativeLost = v[at + 11];
            jitter = v[at + 12];
            rttMs = v[at + 13];
            droppedNotConnected = v[at + 14];
        }
    }

    static final int HEADER_VALUES = 12;
    static final int STREAM_VALUES = 15;
    static final int TAIL_VALUES = 4;
    static final int VALUES = HEADER_VALUES + 2 * STREAM_VALUES + TAIL_VALUES;

    /** One of the STATE_ constants. */
    public final int state;
    public final long timeInStateMs;
    public final long connectAttempts;
    public final long connectsEstablished;
    public final long recordsStarted;
    /** Status code of the last answer other than 200; 0 when none. */
    public final int lastRtspStatus;
    /** Reason of the last failed connection (an errno value); 0 when none. */
    public final int lastConnectReason;
    public final long queueBytes;
    public final long queueCapacity;
    public final long queueFrames;
    /** Age of the oldest queued frame in ms. */
    public final long queueOldestMs;
    /** Between {@link Tovanta#EVENT_CONGESTION} and {@link Tovanta#EVENT_CONGESTION_CLEARED}. */
    public final boolean congested;
    public final Stream video;
    public final Stream audio;
    /** Jumps of the video capture clock the timeline absorbed (the stream went on one frame later). */
    public final long videoReanchors;
    public final long audioReanchors;
    /** Video frames skipped from a connection's backlog ({@link Tovanta#OPT_CONNECT_BACKLOG_MS}). */
    public final long videoBacklogSkipped;
    public final long audioBacklogSkipped;

    TovantaStats(long[] v) {
        state = (int) v[0];
        timeInStateMs = v[1];
        connectAttempts = v[2];
        connectsEstablished = v[3];
        recordsStarted = v[4];
        lastRtspStatus = (int) v[5];
        lastConnectReason = (int) v[6];
        queueBytes = v[7];
        queueCapacity = v[8];
        queueFrames = v[9];
        queueOldestMs = v[10];
        congested = v[11] != 0;
        video = new Stream(v, HEADER_VALUES);
        audio = new Stream(v, HEADER_VALUES + STREAM_VALUES);
        int at = HEADER_VALUES + 2 * STREAM_VALUES;
        videoReanchors = v[at];
        audioReanchors = v[at + 1];
        videoBacklogSkipped = v[at + 2];
        audioBacklogSkipped = v[at + 3];
    }
}
