import java.net.InetAddress;
import java.net.ServerSocket;
import java.nio.ByteBuffer;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Base64;
import java.util.Collections;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicLong;

import org.brisnel.push.Tovanta;
import org.brisnel.push.TovantaCallback;
import org.brisnel.push.TovantaStats;

/**
 * The API for MediaCodec output in a real VM, against the scripted peer on 127.0.0.1: buffers
 * as the encoder hands them out (configuration once, bare key pictures), result codes, options,
 * the log callback, onStatus through the interface, and handles that race stopPush.
 */
public final class JniMediaCodecTest {
    static final long WAIT_MS = 3000;
    static final Tovanta tv = new Tovanta();
    static ScriptedRtspServer server;

    static final byte[] SPS = {0x67, 0x42, 0x00, 0x1f, (byte) 0xe9, 0x40};
    static final byte[] PPS = {0x68, (byte) 0xce, 0x3c, (byte) 0x80};
    static final byte[] VPS5 = {0x40, 0x01, 0x0c, 0x01, (byte) 0xff};
    static final byte[] SPS5 = {0x42, 0x01, 0x01, 0x01, 0x60};
    static final byte[] PPS5 = {0x44, 0x01, (byte) 0xc1, 0x72};

    /** Events, and onStatus through TovantaCallback's default method overridden. */
    static class Events implements TovantaCallback {
        final List<Integer> events = new ArrayList<>();

        @Override
        public synchronized void onCallback(int event) {
            events.add(event);
            notifyAll();
        }

        synchronized int count(int event) {
            return Collections.frequency(events, event);
        }

        synchronized boolean await(int event, int n, long ms) throws InterruptedException {
            long end = System.nanoTime() + ms * 1_000_000L;
            while (count(event) < n) {
                long left = (end - System.nanoTime()) / 1_000_000L;
                if (left <= 0) return false;
                wait(left);
            }
            return true;
        }
    }

    /** A callback written as a lambda: onStatus comes from an interface default. */
    interface StatusLambda extends TovantaCallback {
        List<String> SEEN = Collections.synchronizedList(new ArrayList<>());

        @Override
        default void onStatus(int event, int code, String text) {
            SEEN.add(event + " " + code + " " + text);
        }
    }

    public static void main(String[] args) throws Exception {
        Thread guard = JniCases.timeGuard("JniMediaCodecTest", 100_000);
        try (ScriptedRtspServer s = new ScriptedRtspServer()) {
            server = s;
            run("H.264 configuration once, bare IDRs: the SDP has the sets, video starts at the IDR",
                JniMediaCodecTest::h264EncoderShape);
            run("H.265 configuration once, CRA key pictures", JniMediaCodecTest::h265EncoderShape);
            run("AAC AudioSpecificConfig gives config=; raw access units go as they are",
                JniMediaCodecTest::aacConfig);
            run("AV1 av1C configuration fills the description; a VP9 codec-private buffer is ignored",
                JniMediaCodecTest::av1AndVp9Config);
            run("direct, heap and read-only buffers with offsets; bounds refused with a code",
                JniMediaCodecTest::buffersAndBounds);
            run("stopped and made-up handles give codes or null", JniMediaCodecTest::staleHandles);
            run("getStats, push and setOption racing stopPush", JniMediaCodecTest::racingStop);
            run("start forms and options return the library's result", JniMediaCodecTest::startsAndOptions);
            run("a lambda callback gets onStatus through the interface", JniMediaCodecTest::lambdaStatus);
            run("log callback; the per-event line is debug", JniMediaCodecTest::logCallback);
            run("frames dropped while not connected are counted", JniMediaCodecTest::droppedCounted);
            run("per-frame cost of the array and the direct push", JniMediaCodecTest::pushCost);
        }
        Tovanta.setLogCallback(null);
        Tovanta.setLogLevel(Tovanta.LOG_DEBUG);
        guard.interrupt();
        JniCases.finish("MediaCodec API");
    }

    static void run(String name, JniCases.Case c) {
        JniCases.run(server, name, c);
    }

    static void check(boolean ok, String what) {
        JniCases.check(ok, what);
    }

    static byte[] ascii(String s) {
        return JniCases.ascii(s);
    }

    /** NAL units behind 4-byte start codes. */
    static byte[] annexb(byte[]... nals) {
        int n = 0;
        for (byte[] u : nals) n += 4 + u.length;
        byte[] out = new byte[n];
        int p = 0;
        for (byte[] u : nals) {
            out[p + 3] = 1;
            System.arraycopy(u, 0, out, p + 4, u.length);
            p += 4 + u.length;
        }
        return out;
    }

    /** A NAL unit: its header byte(s) and a marker the test finds in the packets. */
    static byte[] nal(String marker, int... header) {
        byte[] m = ascii(marker);
        byte[] out = new byte[header.length + m.length];
        for (int i = 0; i < header.length; i++) out[i] = (byte) header[i];
        System.arraycopy(m, 0, out, header.length, m.length);
        return out;
    }

    static ByteBuffer direct(byte[] b) {
        ByteBuffer d = ByteBuffer.allocateDirect(b.length);
        d.put(b);
        d.flip();
        return d;
    }

    static String port() {
        return String.valueOf(server.port());
    }

    static ScriptedRtspServer.Conn connect() throws InterruptedException {
        ScriptedRtspServer.Conn c = server.awaitConnection(6000);
        check(c != null, "the pusher connects");
        return c;
    }

    static void awaitRecord(ScriptedRtspServer.Conn c) throws InterruptedException {
        check(c.awaitRequest("RECORD", WAIT_MS) != null, "the handshake reaches RECORD");
    }

    static String b64(byte[] b) {
        return Base64.getEncoder().encodeToString(b);
    }

    static void h264EncoderShape() throws Exception {
        Events ev = new Events();
        long h = tv.init(null, null, ev);
        try {
            tv.setMediaInfo(h, Tovanta.VIDEO_CODEC_H264, 25, 0, 0, 0, 0);
            tv.setOption(h, Tovanta.OPT_BACKOFF, 1);  // the reconnect below after 0.5 s
            // The encoder hands its sets out before the pusher is started; they are kept.
            check(tv.push(h, direct(annexb(SPS, PPS)), 0, 4 + SPS.length + 4 + PPS.length, 0,
                          Tovanta.FLAG_CODEC_CONFIG) == Tovanta.OK, "configuration taken before start");
            check(tv.start(h, "127.0.0.1", server.port(), "live", Tovanta.TRANSPORT_TCP) == Tovanta.OK, "started");
            ScriptedRtspServer.Conn c = connect();
            String announce = c.awaitRequest("ANNOUNCE", WAIT_MS);
            check(announce != null && announce.contains("sprop-parameter-sets=" + b64(SPS) + "," + b64(PPS) + "\r\n"),
                  "the SDP carries the sets:\n" + announce);
            awaitRecord(c);
            // A delta before the first key picture is skipped; the bare IDR flagged key starts video.
            byte[] p1 = annexb(nal("P-BEFORE", 0x41));
            byte[] idr = annexb(nal("IDR-1", 0x65, 0x88));
            byte[] p2 = annexb(nal("P-AFTER", 0x41));
            check(tv.push(h, direct(p1), 0, p1.length, 1_000_000, 0) == Tovanta.OK, "delta queued");
            check(tv.push(h, direct(idr), 0, idr.length, 1_040_000, Tovanta.FLAG_KEY_FRAME) == Tovanta.OK, "IDR queued");
            check(tv.push(h, direct(p2), 0, p2.length, 1_080_000, 0) == Tovanta.OK, "delta queued");
            ScriptedRtspServer.Packet pi = c.awaitPacket(ascii("IDR-1"), WAIT_MS);
            check(pi != null, "the bare IDR is sent");
            check(pi.timestamp() == 1_040_000L * 90 / 1000, "microseconds become RTP time: " + pi.timestamp());
            check(c.awaitPacket(ascii("P-AFTER"), WAIT_MS) != null, "the delta after it is sent");
            check(!c.sawPacket(ascii("P-BEFORE")), "the delta before the first key picture is skipped");
            // The configuration is no frame: the IDR is the first video packet.
            List<ScriptedRtspServer.Packet> video = new ArrayList<>();
            for (ScriptedRtspServer.Packet p : c.packets()) if (p.channel == 0) video.add(p);
            check(video.get(0).contains(ascii("IDR-1")), "no packet before the IDR");

            // The original push, unflagged: the IDR counts as key because the sets are known.
            c.close();
            ScriptedRtspServer.Conn c2 = connect();
            awaitRecord(c2);
            byte[] idr2 = annexb(nal("IDR-OLD", 0x65, 0x88));
            tv.push(h, annexb(nal("P-OLD", 0x41)), 0, 4 + 1 + 5, 2000, Tovanta.FRAME_VIDEO);
            tv.push(h, idr2, 0, idr2.length, 2040, Tovanta.FRAME_VIDEO);
            check(c2.awaitPacket(ascii("IDR-OLD"), WAIT_MS) != null, "after a reconnect video resumes at the bare IDR");
            check(!c2.sawPacket(ascii("P-OLD")), "the delta before it is skipped");
            String again = c2.awaitRequest("ANNOUNCE", 0);
            check(again.contains("sprop-parameter-sets=" + b64(SPS) + "," + b64(PPS) + "\r\n"), "announced again with the sets");
        } finally {
            tv.stopPush(h);
        }
    }

    static void h265EncoderShape() throws Exception {
        long h = tv.init(null, null, new Events());
        try {
            tv.setMediaInfo(h, Tovanta.VIDEO_CODEC_H265, 25, 0, 0, 0, 0);
            check(tv.startUrl(h, "rtsp://127.0.0.1:" + port() + "/live", Tovanta.TRANSPORT_TCP) == Tovanta.OK, "started");
            ScriptedRtspServer.Conn c = connect();
            // Unflagged, through the original push: a buffer of the three sets is configuration,
            // taken also before the connection counts as up.
            byte[] cfg = annexb(VPS5, SPS5, PPS5);
            tv.push(h, cfg, 0, cfg.length, 10, Tovanta.FRAME_VIDEO);
            String announce = c.awaitRequest("ANNOUNCE", WAIT_MS);
            check(announce != null && announce.contains("sprop-vps=" + b64(VPS5) + "; sprop-sps=" + b64(SPS5)
                  + "; sprop-pps=" + b64(PPS5) + ";"), "the SDP carries the sets:\n" + announce);
            awaitRecord(c);
            byte[] trail = annexb(nal("TRAIL-BEFORE", 0x02, 0x01));
            byte[] cra = annexb(nal("CRA-KEY", 0x2A, 0x01));
            byte[] trail2 = annexb(nal("TRAIL-AFTER", 0x02, 0x01));
            ByteBuffer heap = ByteBuffer.allocate(100);
            for (byte[] f : new byte[][] {trail, cra, trail2}) {
                heap.clear();
                heap.put(f);
                check(tv.push(h, heap, 0, f.length, 2_000_000, 0) == Tovanta.OK, "queued");
            }
            check(c.awaitPacket(ascii("CRA-KEY"), WAIT_MS) != null, "the CRA starts video");
            check(c.awaitPacket(ascii("TRAIL-AFTER"), WAIT_MS) != null, "the picture after it is sent");
            check(!c.sawPacket(ascii("TRAIL-BEFORE")), "the picture before it is skipped");
            for (ScriptedRtspServer.Packet p : c.packets()) {
                check(p.channel != 0 || !p.contains(SPS5), "the configuration is not sent as a frame");
            }
        } finally {
            tv.stopPush(h);
        }
    }

    static void aacConfig() throws Exception {
        long h = tv.init(null, null, new Events());
        try {
            tv.setMediaInfo(h, 0, 0, Tovanta.AUDIO_CODEC_AAC, 2, 44100, 16);
            tv.start(h, "127.0.0.1", port(), "live", Tovanta.TRANSPORT_TCP);
            ScriptedRtspServer.Conn c = connect();
            // HE-AAC with SBR signalled explicitly: AAC LC at 22.05 kHz, extension to 44.1 kHz.
            byte[] asc = {0x13, 0x10, 0x56, (byte) 0xe5, (byte) 0x98};
            ByteBuffer b = direct(asc);
            check(tv.push(h, b, 0, asc.length, 0, Tovanta.FLAG_CODEC_CONFIG | Tovanta.FLAG_AUDIO) == Tovanta.OK,
                  "the AudioSpecificConfig is taken");
            String announce = c.awaitRequest("ANNOUNCE", WAIT_MS);
            check(announce != null && announce.contains(";config=131056e598\r\n"), "config= is the encoder's:\n" + announce);
            awaitRecord(c);
            byte[] au = ascii("RAW-ACCESS-UNIT");
            check(tv.push(h, direct(au), 0, au.length, 3_000_000, Tovanta.FLAG_AUDIO) == Tovanta.OK, "queued");
            ScriptedRtspServer.Packet p = c.awaitPacket(au, WAIT_MS);
            check(p != null && p.channel == 2, "the access unit is sent on the audio channel");
            byte[] payload = Arrays.copyOfRange(p.data, 12, p.data.length);
            byte[] want = new byte[4 + au.length];
            want[1] = 0x10;
            want[2] = (byte) (au.length >> 5);
            want[3] = (byte) (au.length << 3);
            System.arraycopy(au, 0, want, 4, au.length);
            check(Arrays.equals(payload, want), "AU header and the access unit as it is");
            check(tv.push(h, direct(new byte[40]), 0, 40, 0, Tovanta.FLAG_CODEC_CONFIG | Tovanta.FLAG_AUDIO)
                  == Tovanta.ERR_INVALID, "40 bytes are no AudioSpecificConfig");
        } finally {
            tv.stopPush(h);
        }
    }

    static void av1AndVp9Config() throws Exception {
        long h = tv.init(null, null, new Events());
        try {
            tv.setMediaInfo(h, Tovanta.VIDEO_CODEC_AV1, 25, 0, 0, 0, 0);
            // av1C as MediaCodec's csd-0: marker and version, profile/level, flags, then the
            // sequence header OBU of tests/data/clip.obu (profile 0).
            byte[] av1c = {(byte) 0x81, 0x00, 0x0c, 0x00, 0x0a, 0x0b, 0x00, 0x00, 0x00, 0x04, 0x3c, (byte) 0xfe,
                           (byte) 0xcc, (byte) 0xda, (byte) 0xf9, 0x00, 0x40};
            check(tv.push(h, direct(av1c), 0, av1c.length, 0, Tovanta.FLAG_CODEC_CONFIG) == Tovanta.OK,
                  "the av1C record is taken before start");
            tv.start(h, "127.0.0.1", port(), "live", Tovanta.TRANSPORT_TCP);
            ScriptedRtspServer.Conn c = connect();
            String announce = c.awaitRequest("ANNOUNCE", WAIT_MS);
            check(announce != null && announce.contains("a=rtpmap:96 AV1/90000\r\n")
                  && announce.contains("a=fmtp:96 profile=0;"), "AV1 announced with its profile:\n" + announce);
        } finally {
            tv.stopPush(h);
        }
        long v = tv.init(null, null, new Events());
        try {
            tv.setMediaInfo(v, Tovanta.VIDEO_CODEC_VP9, 25, 0, 0, 0, 0);
            byte[] priv = {0x01, 0x01, 0x00, 0x02, 0x01, 0x0a};
            check(tv.push(v, direct(priv), 0, priv.length, 0, Tovanta.FLAG_CODEC_CONFIG) == Tovanta.OK,
                  "VP9 has no parameter sets: a codec-private buffer is no error");
        } finally {
            tv.stopPush(v);
        }
    }

    static void buffersAndBounds() throws Exception {
        long h = tv.init(null, null, new Events());
        try {
            tv.setMediaInfo(h, Tovanta.VIDEO_CODEC_H264, 25, 0, 0, 0, 0);
            tv.start(h, "127.0.0.1", port(), "live", Tovanta.TRANSPORT_TCP);
            ScriptedRtspServer.Conn c = connect();
            awaitRecord(c);
            byte[] junk = ascii("JUNK");
            List<String> markers = new ArrayList<>();
            // Each frame lies at index 4 of its buffer between junk bytes; position and limit are
            // somewhere else and stay where they are.
            for (String kind : new String[] {"DIRECT", "HEAP", "SLICED", "READONLY"}) {
                byte[] f = annexb(nal("FRAME-" + kind, 0x67, 0x42));
                byte[] all = new byte[4 + f.length + 4];
                System.arraycopy(junk, 0, all, 0, 4);
                System.arraycopy(f, 0, all, 4, f.length);
                System.arraycopy(junk, 0, all, 4 + f.length, 4);
                ByteBuffer b;
                if (kind.equals("DIRECT")) {
                    b = direct(all);
                } else if (kind.equals("HEAP")) {
                    b = ByteBuffer.wrap(all);
                } else if (kind.equals("SLICED")) {
                    byte[] bigger = new byte[all.length + 3];
                    System.arraycopy(all, 0, bigger, 3, all.length);
                    b = ByteBuffer.wrap(bigger, 3, all.length).slice();  // arrayOffset 3
                } else {
                    b = ByteBuffer.wrap(all).asReadOnlyBuffer();
                }
                b.position(2).limit(3);
                int rc = tv.push(h, b, 4, f.length, 4_000_000, Tovanta.FLAG_KEY_FRAME);
                check(rc == Tovanta.OK, kind + " push: " + rc);
                check(b.position() == 2 && b.limit() == 3, kind + ": position and limit unchanged");
                markers.add("FRAME-" + kind);
            }
            for (String m : markers) {
                ScriptedRtspServer.Packet p = c.awaitPacket(ascii(m), WAIT_MS);
                check(p != null, m + " arrives");
                byte[] payload = Arrays.copyOfRange(p.data, 12, p.data.length);
                check(Arrays.equals(payload, Arrays.copyOfRange(annexb(nal(m, 0x67, 0x42)), 4, 4 + 2 + m.length())),
                      m + ": exactly the frame's bytes");
            }
            byte[] bad = annexb(nal("BAD-RANGE", 0x41));
            ByteBuffer d = direct(bad);
            ByteBuffer heap = ByteBuffer.wrap(bad);
            int[][] ranges = {{-1, 5}, {0, bad.length + 1}, {1, bad.length}, {bad.length, 1}, {0, 0}, {0, -1},
                              {2, Integer.MAX_VALUE}, {Integer.MAX_VALUE, 1}};
            for (int[] r : ranges) {
                for (ByteBuffer b : new ByteBuffer[] {d, heap, heap.asReadOnlyBuffer()}) {
                    int rc = tv.push(h, b, r[0], r[1], 5_000_000, 0);
                    check(rc == Tovanta.ERR_INVALID, "range " + r[0] + "+" + r[1] + " refused with -1, got " + rc);
                }
            }
            check(tv.push(h, (ByteBuffer) null, 0, 1, 0, 0) == Tovanta.ERR_INVALID, "null buffer refused");
            check(tv.push(h, direct(new byte[4]), 0, 4, 0, 0) == Tovanta.ERR_INVALID, "a start code alone refused");
            check(tv.push(h, direct(new byte[1]), 0, 0, 0, Tovanta.FLAG_END_OF_STREAM) == Tovanta.OK,
                  "an empty end-of-stream buffer is taken and ignored");
            byte[] end = annexb(nal("END-MARK", 0x41));
            tv.push(h, direct(end), 0, end.length, 6_000_000, 0);
            check(c.awaitPacket(ascii("END-MARK"), WAIT_MS) != null, "a frame after the bad ones arrives");
            check(!c.sawPacket(ascii("BAD-RANGE")), "no bad range was queued");
        } finally {
            tv.stopPush(h);
        }
    }

    static void staleHandles() throws Exception {
        long h = tv.init(null, null, new Events());
        check(h != 0, "a handle");
        tv.stopPush(h);
        ByteBuffer b = direct(annexb(nal("STALE", 0x41)));
        long[] handles = {h, 0, -1, 12345, h + 1, h ^ (1L << 40), Long.MAX_VALUE};
        for (long x : handles) {
            check(tv.getStats(x) == null, "getStats(" + x + ") is null");
            check(tv.push(x, b, 0, b.capacity(), 0, 0) == Tovanta.ERR_HANDLE, "push(" + x + ")");
            check(tv.setOption(x, Tovanta.OPT_BACKOFF, 1) == Tovanta.ERR_HANDLE, "setOption(" + x + ")");
            check(tv.setOptionString(x, Tovanta.OPT_TLS_CA_FILE, "/x") == Tovanta.ERR_HANDLE, "setOptionString");
            check(tv.startUrl(x, "rtsp://127.0.0.1:" + port() + "/live", 1) == Tovanta.ERR_HANDLE, "startUrl");
            check(tv.start(x, "127.0.0.1", server.port(), "live", 1) == Tovanta.ERR_HANDLE, "start");
            tv.push(x, new byte[] {0, 0, 0, 1, 0x41, 1}, 0, 6, 0, 1);
            tv.setMediaInfo(x, Tovanta.VIDEO_CODEC_H264, 25, 0, 0, 0, 0);
            tv.start(x, "127.0.0.1", port(), "live", 1);
            tv.setAacRawAu(x, true);
            tv.stopPush(x);
        }
        check(!server.hasPendingConnection(), "nothing started");
        long h2 = tv.init(null, null, null);
        check(h2 != h, "a new pusher never gets the stopped one's handle");
        tv.stopPush(h2);
    }

    /**
     * Three threads call getStats, push and setOption on a pusher while another stops it, many
     * rounds: every result is a code or null, and the VM survives (-Xcheck:jni watches).
     */
    static void racingStop() throws Exception {
        final int rounds = 2000;
        AtomicInteger odd = new AtomicInteger();
        List<String> oddResults = Collections.synchronizedList(new ArrayList<>());
        ByteBuffer frame = direct(annexb(nal("RACE", 0x65)));
        AtomicLong handle = new AtomicLong();
        for (int round = 0; round < rounds; round++) {
            long h = tv.init(null, null, null);
            check(h != 0, "round " + round + " has a handle");
            tv.setMediaInfo(h, Tovanta.VIDEO_CODEC_H264, 25, 0, 0, 0, 0);
            handle.set(h);
            CountDownLatch start = new CountDownLatch(1);
            Thread[] callers = new Thread[3];
            for (int k = 0; k < callers.length; k++) {
                final int kind = k;
                callers[k] = new Thread(() -> {
                    try {
                        start.await();
                    } catch (InterruptedException e) {
                        return;
                    }
                    for (int i = 0; i < 5; i++) {
                        long x = handle.get();
                        if (kind == 0) {
                            TovantaStats st = tv.getStats(x);
                            if (st != null && st.state != TovantaStats.STATE_IDLE) oddResults.add("state " + st.state);
                        } else if (kind == 1) {
                            int rc = tv.push(x, frame, 0, frame.capacity(), i, Tovanta.FLAG_KEY_FRAME);
                            if (rc != Tovanta.ERR_NOT_CONNECTED && rc != Tovanta.ERR_HANDLE) oddResults.add("push " + rc);
                        } else {
                            int rc = tv.setOption(x, Tovanta.OPT_MAX_LATENCY_MS, 100 + i);
                            if (rc != Tovanta.OK && rc != Tovanta.ERR_HANDLE) oddResults.add("setOption " + rc);
                        }
                    }
                });
                callers[k].start();
            }
            start.countDown();
            tv.stopPush(h);
            for (Thread t : callers) t.join(5000);
            if (!oddResults.isEmpty()) odd.incrementAndGet();
        }
        check(odd.get() == 0, "results other than codes or null: " + oddResults);
        // The same against a started pusher: pushes go into a live session while it stops.
        for (int round = 0; round < 20; round++) {
            long h = tv.init(null, null, null);
            tv.setMediaInfo(h, Tovanta.VIDEO_CODEC_H264, 25, 0, 0, 0, 0);
            tv.start(h, "127.0.0.1", server.port(), "live", Tovanta.TRANSPORT_TCP);
            connect();
            handle.set(h);
            Thread pusher = new Thread(() -> {
                for (int i = 0; i < 2000; i++) {
                    int rc = tv.push(handle.get(), frame, 0, frame.capacity(), i, Tovanta.FLAG_KEY_FRAME);
                    if (rc == Tovanta.ERR_HANDLE) return;
                    if (tv.getStats(handle.get()) == null) return;
                }
            });
            pusher.start();
            tv.stopPush(h);
            pusher.join(5000);
            check(!pusher.isAlive(), "the pusher thread saw the stop");
        }
    }

    static void startsAndOptions() throws Exception {
        Events ev = new Events();
        long h = tv.init(null, null, ev);
        try {
            check(tv.startUrl(h, "rtsp://127.0.0.1:eighty/live", 1) == Tovanta.ERR_HANDLE, "a port text refused");
            check(tv.startUrl(h, "http://127.0.0.1/live", 1) == Tovanta.ERR_HANDLE, "another scheme refused");
            check(tv.start(h, "127.0.0.1", 0, "live", 1) == Tovanta.ERR_HANDLE, "port 0 refused");
            check(tv.start(h, "127.0.0.1", 70000, "live", 1) == Tovanta.ERR_HANDLE, "port 70000 refused");
            check(tv.start(h, null, server.port(), "live", 1) == Tovanta.ERR_HANDLE, "no address refused");
            check(tv.setOption(h, 999, 1) == Tovanta.ERR_HANDLE, "an unknown option refused");
            check(tv.setOption(h, Tovanta.OPT_BACKOFF_MAX_MS, 1) == Tovanta.ERR_HANDLE, "a value out of range refused");
            check(tv.setOption(h, Tovanta.OPT_TLS_CA_FILE, 1) == Tovanta.ERR_HANDLE, "a string option refused");
            check(tv.setOptionString(h, Tovanta.OPT_TLS_CA_FILE, "/etc/ssl/certs/ca-certificates.crt") == Tovanta.OK,
                  "the CA file is set");
            check(tv.setOptionString(h, Tovanta.OPT_TLS_CA_FILE, null) == Tovanta.OK, "and reset");
            check(tv.setOptionString(h, Tovanta.OPT_BACKOFF, "1") == Tovanta.ERR_HANDLE, "a number option takes no text");
            int closed;
            try (ServerSocket gone = new ServerSocket(0, 1, InetAddress.getByName("127.0.0.1"))) {
                closed = gone.getLocalPort();
            }
            check(tv.setOption(h, Tovanta.OPT_MAX_ATTEMPTS, 1) == Tovanta.OK, "attempts set");
            check(tv.start(h, "127.0.0.1", closed, "live", 1) == Tovanta.OK, "started");
            check(ev.await(Tovanta.EVENT_GAVE_UP, 1, WAIT_MS), "one attempt allowed: GAVE_UP " + ev.events);
        } finally {
            tv.stopPush(h);
        }
        CountDownLatch gate = new CountDownLatch(1);
        server.holdAnnounce(gate);
        h = tv.init(null, null, null);
        try {
            check(tv.start(h, "127.0.0.1", server.port(), "live", 1) == Tovanta.OK, "started");
            connect();
            check(tv.start(h, "127.0.0.1", server.port(), "live", 1) == Tovanta.ERR_AGAIN, "a second start refused");
        } finally {
            server.holdAnnounce(null);
            gate.countDown();
            tv.stopPush(h);
        }
    }

    static void lambdaStatus() throws Exception {
        StatusLambda.SEEN.clear();
        List<Integer> events = Collections.synchronizedList(new ArrayList<>());
        StatusLambda cb = events::add;
        server.refuse("ANNOUNCE", "403 Forbidden");
        long h = tv.init(null, null, cb);
        try {
            tv.start(h, "127.0.0.1", port(), "live", 1);
            connect();
            long end = System.nanoTime() + WAIT_MS * 1_000_000L;
            while (StatusLambda.SEEN.isEmpty() && System.nanoTime() < end) Thread.sleep(10);
            check(StatusLambda.SEEN.contains(Tovanta.EVENT_RTSP_STATUS + " 403 ANNOUNCE Forbidden"),
                  "onStatus reached the lambda: " + StatusLambda.SEEN);
            check(events.contains(Tovanta.EVENT_RTSP_STATUS), "onCallback too: " + events);
        } finally {
            tv.stopPush(h);
        }
        // A plain lambda has the interface's onStatus, which does nothing.
        server.refuse("ANNOUNCE", "403 Forbidden");
        AtomicInteger n = new AtomicInteger();
        h = tv.init(null, null, e -> n.incrementAndGet());
        try {
            tv.start(h, "127.0.0.1", port(), "live", 1);
            connect();
        } finally {
            tv.stopPush(h);
        }
        check(n.get() >= 3, "events reached the plain lambda: " + n.get());
    }

    static void logCallback() throws Exception {
        List<String> lines = Collections.synchronizedList(new ArrayList<>());
        Tovanta.setLogCallback((level, tag, line) -> lines.add(level + " " + tag + " " + line));
        try {
            long h = tv.init(null, null, null);
            tv.stopPush(h);
            boolean eventLine = false;
            for (String l : lines) eventLine |= l.startsWith(Tovanta.LOG_DEBUG + " tovanta_jni jni_callback ctx[");
            check(eventLine, "the per-event line is debug: " + lines);
            for (String l : lines) check(!l.endsWith("\n"), "lines come without their newline");
            lines.clear();
            check(Tovanta.setLogLevel(Tovanta.LOG_WARN) == 0, "level set");
            h = tv.init(null, null, null);
            tv.push(h, direct(new byte[8]), 4, 8, 0, 0);  // outside the buffer: an error line
            tv.stopPush(h);
            for (String l : lines) check(!l.contains("jni_callback"), "LOG_WARN quiets the event lines: " + l);
            check(lines.size() == 1 && lines.get(0).startsWith(Tovanta.LOG_ERROR + " tovanta_jni push: offset 4 size 8"),
                  "the error still passes: " + lines);
        } finally {
            Tovanta.setLogLevel(Tovanta.LOG_DEBUG);
            Tovanta.setLogCallback(null);
        }
    }

    static void droppedCounted() throws Exception {
        int closed;
        try (ServerSocket gone = new ServerSocket(0, 1, InetAddress.getByName("127.0.0.1"))) {
            closed = gone.getLocalPort();
        }
        long h = tv.init(null, null, null);
        try {
            tv.setMediaInfo(h, Tovanta.VIDEO_CODEC_H264, 25, Tovanta.AUDIO_CODEC_AAC, 1, 8000, 16);
            tv.start(h, "127.0.0.1", closed, "live", 1);
            ByteBuffer v = direct(annexb(nal("V", 0x41)));
            ByteBuffer a = direct(ascii("AUDIO"));
            for (int i = 0; i < 3; i++) {
                check(tv.push(h, v, 0, v.capacity(), i, 0) == Tovanta.ERR_NOT_CONNECTED, "video dropped");
            }
            check(tv.push(h, a, 0, a.capacity(), 0, Tovanta.FLAG_AUDIO) == Tovanta.ERR_NOT_CONNECTED, "audio dropped");
            tv.push(h, new byte[] {0, 0, 0, 1, 0x41, 1}, 0, 6, 5, 1);
            TovantaStats st = tv.getStats(h);
            check(st.video.droppedNotConnected == 4 && st.video.framesPushed == 0,
                  "video: " + st.video.droppedNotConnected + " dropped, " + st.video.framesPushed + " pushed");
            check(st.audio.droppedNotConnected == 1 && st.audio.framesPushed == 0,
                  "audio: " + st.audio.droppedNotConnected + " dropped");
        } finally {
            tv.stopPush(h);
        }
    }

    /**
     * Not a check: the cost per frame of the binding's two pushes, reported. The pusher is not
     * started, so each call ends at the connection check: what is measured is the JNI call and
     * what it takes to reach the bytes (a copy of the array for byte[], none for a direct buffer).
     */
    static void pushCost() throws Exception {
        long h = tv.init(null, null, null);
        try {
            tv.setMediaInfo(h, Tovanta.VIDEO_CODEC_H264, 25, 0, 0, 0, 0);
            byte[] frame = new byte[10_000];
            frame[3] = 1;
            frame[4] = 0x41;
            ByteBuffer d = direct(frame);
            int n = 20_000;
            long array = Long.MAX_VALUE;
            long buffer = Long.MAX_VALUE;
            for (int run = 0; run < 4; run++) {  // the first run warms up
                long t0 = System.nanoTime();
                for (int i = 0; i < n; i++) tv.push(h, frame, 0, frame.length, 1, 1);
                long t1 = System.nanoTime();
                for (int i = 0; i < n; i++) tv.push(h, d, 0, frame.length, 1000, 0);
                long t2 = System.nanoTime();
                if (run == 0) continue;
                array = Math.min(array, (t1 - t0) / n);
                buffer = Math.min(buffer, (t2 - t1) / n);
            }
            System.out.printf("push of 10 kB: byte[] %d ns, direct ByteBuffer %d ns per call (best of 3)%n",
                              array, buffer);
        } finally {
            tv.stopPush(h);
        }
    }
}
