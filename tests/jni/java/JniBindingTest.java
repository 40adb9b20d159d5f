import java.lang.reflect.Field;
import java.net.InetAddress;
import java.net.ServerSocket;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicLong;
import java.util.function.IntConsumer;

import org.brisnel.push.Tovanta;
import org.brisnel.push.TovantaCallback;
import org.brisnel.push.TovantaStats;

/** The binding in a real VM against a scripted publishing peer on 127.0.0.1. */
public final class JniBindingTest {
    static final String PUSH_THREAD = "libtovantajni";
    static final long WAIT_MS = 3000;

    static final Tovanta tv = new Tovanta();
    static ScriptedRtspServer server;

    /** Records every event with the name of the thread it arrived on. */
    static class Recorder implements TovantaCallback {
        final List<Integer> events = new ArrayList<>();
        final List<String> threads = new ArrayList<>();
        volatile IntConsumer hook;
        volatile boolean throwing;
        volatile boolean stopping;
        volatile String stoppedOn;
        volatile boolean stoppedDuringStop;

        @Override
        public void onCallback(int event) {
            synchronized (this) {
                events.add(event);
                threads.add(Thread.currentThread().getName());
                notifyAll();
            }
            if (event == Tovanta.EVENT_STOPPED) {
                stoppedOn = Thread.currentThread().getName();
                stoppedDuringStop = stopping;
            }
            IntConsumer h = hook;
            if (h != null) h.accept(event);
            if (throwing) throw new IllegalStateException("thrown by onCallback(" + event + ")");
        }

        synchronized List<Integer> events() {
            return new ArrayList<>(events);
        }

        synchronized List<String> threads() {
            return new ArrayList<>(threads);
        }

        synchronized int count(int event) {
            int n = 0;
            for (int e : events) n += e == event ? 1 : 0;
            return n;
        }

        synchronized boolean awaitCount(int event, int n, long ms) throws InterruptedException {
            long end = System.nanoTime() + ms * 1_000_000L;
            while (count(event) < n) {
                long left = (end - System.nanoTime()) / 1_000_000L;
                if (left <= 0) return false;
                wait(left);
            }
            return true;
        }
    }

    /** Also has onStatus: records each call and whether its onCallback came first. */
    static final class StatusRecorder extends Recorder {
        final List<String> statuses = new ArrayList<>();  // "event code text thread"

        public synchronized void onStatus(int event, int code, String text) {
            boolean after = !events.isEmpty() && events.get(events.size() - 1) == event;
            statuses.add(event + " " + code + " " + text + " " + Thread.currentThread().getName()
                         + (after ? "" : " (before onCallback)"));
            notifyAll();
        }

        /** The first onStatus for the event, waiting up to ms; null if none came. */
        synchronized String awaitStatus(int event, long ms) throws InterruptedException {
            long end = System.nanoTime() + ms * 1_000_000L;
            while (true) {
                for (String st : statuses) {
                    if (st.startsWith(event + " ")) return st;
                }
                long left = (end - System.nanoTime()) / 1_000_000L;
                if (left <= 0) return null;
                wait(left);
            }
        }
    }

    /** Has a method named onCallback, but not onCallback(int). */
    static final class NoCallback {
        public void onCallback(long ignored) {}
    }

    static TovantaCallback smuggled;

    public static void main(String[] args) throws Exception {
        Thread guard = JniCases.timeGuard("JniBindingTest", 100_000);
        try (ScriptedRtspServer s = new ScriptedRtspServer()) {
            server = s;
            run("init reports CONNECTING on the caller; default description; TCP for 0",
                JniBindingTest::initAndDefaultDescription);
            run("null callback; video only stays video only; TCP for 3", JniBindingTest::nullCallbackVideoOnly);
            run("millisecond stamps of 48 kHz AAC step by 1024", JniBindingTest::millisecondAacSteps);
            run("UDP for 2", JniBindingTest::udpTransport);
            run("port text without digits starts nothing", JniBindingTest::portWithoutDigits);
            run("push is gated by the connection; stop reports on the push thread",
                JniBindingTest::pushGatingAndStop);
            run("bad frames and arguments are dropped", JniBindingTest::badInput);
            run("an onCallback that throws or stops its own pusher", JniBindingTest::throwingCallback);
            run("a callback object without onCallback(int)", JniBindingTest::callbackWithoutMethod);
            run("key frames by the first NAL header", JniBindingTest::keyFrameClassification);
            run("onStatus gets the server's refusal and a refused connect's reason",
                JniBindingTest::statusReasons);
            run("an object without onStatus gets onCallback only", JniBindingTest::statusWithoutOnStatus);
            run("setAacRawAu sends raw access units", JniBindingTest::aacRawAccessUnits);
            run("getStats follows the stream", JniBindingTest::statsFollowTheStream);
            run("getStats counts clock jumps and the backlog a late connection skips",
                JniBindingTest::statsReanchorsAndBacklog);
            run("with OPT_SEND_FROM_CALLER a push sends and reports its frame on the pushing thread",
                JniBindingTest::sentFromTheCaller);
        }
        guard.interrupt();
        JniCases.finish("JNI");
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

    /** A start code, the NAL header byte(s) and a marker. */
    static byte[] frame(int nal, String marker) {
        byte[] m = ascii(marker);
        byte[] f = new byte[6 + m.length];
        f[3] = 1;
        f[4] = (byte) nal;
        f[5] = 0x01;  // second header byte for H.265, payload for H.264
        System.arraycopy(m, 0, f, 6, m.length);
        return f;
    }

    static void push(long h, byte[] f, long ms, int type) {
        tv.push(h, f, 0, f.length, ms, type);
    }

    static String port() {
        return String.valueOf(server.port());
    }

    // A connection that ended soon after RECORD is followed by the 4 s pause.
    static final long RECONNECT_MS = 6000;

    static ScriptedRtspServer.Conn connect() throws InterruptedException {
        ScriptedRtspServer.Conn c = server.awaitConnection(RECONNECT_MS);
        check(c != null, "the pusher connects");
        return c;
    }

    static void awaitRecord(ScriptedRtspServer.Conn c) throws InterruptedException {
        check(c.awaitRequest("RECORD", WAIT_MS) != null, "the handshake reaches RECORD");
    }

    static boolean pushThreadAlive() {
        for (Thread t : Thread.getAllStackTraces().keySet()) {
            if (t.getName().equals(PUSH_THREAD) && t.isAlive()) return true;
        }
        return false;
    }

    static boolean pushThreadGone(long ms) throws InterruptedException {
        long end = System.nanoTime() + ms * 1_000_000L;
        while (pushThreadAlive()) {
            if (System.nanoTime() > end) return false;
            Thread.sleep(10);
        }
        return true;
    }

    /** An ADTS frame (44.1 kHz stereo AAC LC, no CRC) around the marker text. */
    static byte[] adtsFrame(String marker) {
        byte[] m = ascii(marker);
        int len = 7 + m.length;
        byte[] f = {(byte) 0xFF, (byte) 0xF1, 0x50, (byte) (0x80 | (len >> 11)), (byte) (len >> 3),
                    (byte) (((len & 7) << 5) | 0x1F), (byte) 0xFC};
        f = java.util.Arrays.copyOf(f, len);
        System.arraycopy(m, 0, f, 7, m.length);
        return f;
    }

    /** With setAacRawAu(true) the ADTS header is gone and the AU header counts the raw bytes;
     *  with false (the default) the frame goes as given. */
    static void aacRawAccessUnits() throws Exception {
        for (boolean raw : new boolean[] {true, false}) {
            long h = tv.init(null, null, null);
            try {
                tv.setMediaInfo(h, Tovanta.VIDEO_CODEC_H264, 25, Tovanta.AUDIO_CODEC_AAC, 2, 44100, 16);
                tv.setAacRawAu(h, raw);
                tv.start(h, "127.0.0.1", port(), "live", Tovanta.TRANSPORT_TCP);
                ScriptedRtspServer.Conn c = connect();
                awaitRecord(c);
                String marker = "AAC-RAW-" + raw;
                byte[] f = adtsFrame(marker);
                push(h, f, 1000, Tovanta.FRAME_AUDIO);
                ScriptedRtspServer.Packet p = c.awaitPacket(ascii(marker), WAIT_MS);
                check(p != null, "the audio frame arrives (raw " + raw + ")");
                check(p.channel == 2, "on the audio channel");
                int size = raw ? marker.length() : f.length;
                byte[] want = new byte[4 + size];
                want[1] = 0x10;
                want[2] = (byte) (size >> 5);
                want[3] = (byte) (size << 3);
                System.arraycopy(f, raw ? 7 : 0, want, 4, size);
                byte[] payload = java.util.Arrays.copyOfRange(p.data, 12, p.data.length);
                check(java.util.Arrays.equals(payload, want), "AU header and access unit (raw " + raw + ")");
            } finally {
                tv.stopPush(h);
            }
        }
    }

    static void initAndDefaultDescription() throws Exception {
        Recorder r = new Recorder();
        long h = tv.init(null, null, r);
        check(h != 0, "init gives a handle");
        check(r.events().equals(List.of(Tovanta.EVENT_CONNECTING)), "init reported CONNECTING: " + r.events());
        check(r.threads().get(0).equals(Thread.currentThread().getName()), "on the calling thread: " + r.threads());
        try {
            tv.start(h, "127.0.0.1", port(), "live", 0);
            ScriptedRtspServer.Conn c = connect();
            String announce = c.awaitRequest("ANNOUNCE", WAIT_MS);
            check(announce != null, "ANNOUNCE sent");
            check(announce.startsWith("ANNOUNCE rtsp://127.0.0.1:" + port() + "/live RTSP/1.0\r\n"), announce);
            for (String line : new String[] {"m=video 0 RTP/AVP 96\r\n", "a=rtpmap:96 H264/90000\r\n",
                    "m=audio 0 RTP/AVP 97\r\n", "a=rtpmap:97 MPEG4-GENERIC/8000/1\r\n", "config=1588\r\n"}) {
                check(announce.contains(line), "default description has " + line.trim() + ":\n" + announce);
            }
            String setup = c.awaitRequest("SETUP", WAIT_MS);
            check(setup != null && setup.contains("RTP/AVP/TCP;"), "transport 0 is TCP: " + setup);
            awaitRecord(c);

            byte[] v = frame(0x67, "TS-VIDEO");
            byte[] a = ascii("TS-AUDIO-AAC");
            push(h, v, 1234567, Tovanta.FRAME_VIDEO);
            push(h, a, 1234567, Tovanta.FRAME_AUDIO);
            ScriptedRtspServer.Packet pv = c.awaitPacket(ascii("TS-VIDEO"), WAIT_MS);
            ScriptedRtspServer.Packet pa = c.awaitPacket(ascii("TS-AUDIO"), WAIT_MS);
            check(pv != null && pv.channel == 0, "video frame sent on channel 0");
            check(pv.timestamp() == 1234567L * 90, "1234567 ms is video RTP time " + pv.timestamp());
            check(pa != null && pa.channel == 2, "audio frame sent on channel 2");
            check(pa.timestamp() == 1234567L * 8, "1234567 ms is 8 kHz RTP time " + pa.timestamp());
            List<String> all = r.threads();
            List<String> later = all.subList(1, all.size());
            check(!later.isEmpty() && later.stream().allMatch(PUSH_THREAD::equals),
                  "session events arrive on the push thread: " + later);
        } finally {
            tv.stopPush(h);
        }
    }

    /** 1024 samples at 48 kHz are 21.333 ms: stamps of 21, 21 and 22 ms still step by 1024. */
    static void millisecondAacSteps() throws Exception {
        long h = tv.init(null, null, null);
        try {
            tv.setMediaInfo(h, Tovanta.VIDEO_CODEC_H264, 25, Tovanta.AUDIO_CODEC_AAC, 1, 48000, 16);
            tv.start(h, "127.0.0.1", port(), "live", 0);
            ScriptedRtspServer.Conn c = connect();
            awaitRecord(c);
            long prev = -1;
            for (int k = 0; k < 12; k++) {
                String marker = "AAC-MS-" + (char) ('A' + k);
                push(h, ascii(marker), 5000 + k * 1024L / 48, Tovanta.FRAME_AUDIO);
                ScriptedRtspServer.Packet p = c.awaitPacket(ascii(marker), WAIT_MS);
                check(p != null, marker + " sent");
                if (prev >= 0) check(((p.timestamp() - prev) & 0xFFFFFFFFL) == 1024, marker + " steps " + (p.timestamp() - prev));
                prev = p.timestamp();
            }
        } finally {
            tv.stopPush(h);
        }
    }

    static void nullCallbackVideoOnly() throws Exception {
        long h = tv.init(new Object(), "key", null);
        check(h != 0, "init without a callback gives a handle");
        try {
            tv.setMediaInfo(h, Tovanta.VIDEO_CODEC_H264, 25, 0, 0, 0, 0);
            tv.start(h, "127.0.0.1", port(), "cam", 3);
            ScriptedRtspServer.Conn c = connect();
            String announce = c.awaitRequest("ANNOUNCE", WAIT_MS);
            check(announce != null && announce.contains("a=rtpmap:96 H264/90000\r\n"), "H.264 announced");
            check(!announce.contains("m=audio"), "no audio stream:\n" + announce);
            check(announce.endsWith("a=control:streamid=0\r\n"), "description ends with the video stream");
            String setup = c.awaitRequest("SETUP", WAIT_MS);
            check(setup != null && setup.contains("RTP/AVP/TCP;"), "transport 3 is TCP: " + setup);
            awaitRecord(c);
            long setups = c.requests().stream().filter(q -> q.startsWith("SETUP ")).count();
            check(setups == 1, "one SETUP for one stream, saw " + setups);
            push(h, frame(0x67, "NULL-CB"), 5000, Tovanta.FRAME_VIDEO);
            check(c.awaitPacket(ascii("NULL-CB"), WAIT_MS) != null, "frames flow without a callback");
        } finally {
            tv.stopPush(h);
        }
    }

    static void udpTransport() throws Exception {
        Recorder r = new Recorder();
        long h = tv.init(null, null, r);
        try {
            tv.start(h, "127.0.0.1", port(), "live", 2);
            ScriptedRtspServer.Conn c = connect();
            String setup = c.awaitRequest("SETUP", WAIT_MS);
            check(setup != null && setup.contains("RTP/AVP/UDP;") && setup.contains("client_port="),
                  "transport 2 is UDP: " + setup);
        } finally {
            tv.stopPush(h);
        }
    }

    static void portWithoutDigits() throws Exception {
        Recorder r = new Recorder();
        long h = tv.init(null, null, r);
        tv.start(h, "127.0.0.1", "abc", "live", 1);
        tv.start(h, null, port(), "live", 1);  // a missing address starts nothing either
        Thread.sleep(300);
        check(!server.hasPendingConnection(), "no connection was made");
        tv.stopPush(h);
        check(r.events().equals(List.of(Tovanta.EVENT_CONNECTING)), "nothing reported: " + r.events());
    }

    static void pushGatingAndStop() throws Exception {
        Recorder r = new Recorder();
        AtomicLong handle = new AtomicLong();
        AtomicInteger cycle = new AtomicInteger();
        // Pushes made inside CONNECTING and CONNECTED run before the connection counts as up.
        r.hook = e -> {
            if (!Thread.currentThread().getName().equals(PUSH_THREAD)) return;
            if (e == Tovanta.EVENT_CONNECTING) {
                push(handle.get(), frame(0x41, "CONNECTING-" + cycle.incrementAndGet()), 100, 1);
            } else if (e == Tovanta.EVENT_CONNECTED) {
                push(handle.get(), frame(0x41, "IN-CONNECTED-" + cycle.get()), 100, 1);
            }
        };
        long h = tv.init(null, null, r);
        handle.set(h);
        boolean stopped = false;
        try {
            tv.setMediaInfo(h, Tovanta.VIDEO_CODEC_H264, 25, 0, 0, 0, 0);
            tv.start(h, "127.0.0.1", port(), "live", Tovanta.TRANSPORT_TCP);
            for (int n = 1; n <= 2; n++) {
                ScriptedRtspServer.Conn c = connect();
                awaitRecord(c);
                push(h, frame(0x67, "AFTER-" + n), 1000, 1);
                check(c.awaitPacket(ascii("AFTER-" + n), WAIT_MS) != null, "frame pushed while connected arrives");
                check(!c.sawPacket(ascii("CONNECTING-" + n)), "push before CONNECTED is dropped (cycle " + n + ")");
                check(!c.sawPacket(ascii("IN-CONNECTED-" + n)), "push inside onCallback(2) is dropped");
                if (n == 1) c.close();  // the next cycle starts after PEER_CLOSED
            }
            check(cycle.get() == 2, "two connection cycles, saw " + cycle.get());
            check(r.count(Tovanta.EVENT_PEER_CLOSED) == 1, "PEER_CLOSED reported: " + r.events());
            check(r.awaitCount(Tovanta.EVENT_FRAME_SENT, 2, WAIT_MS), "FRAME_SENT reported: " + r.events());
            check(pushThreadAlive(), "the push thread is attached while it runs");
            r.stopping = true;
            tv.stopPush(h);
            stopped = true;
            r.stopping = false;
            check(PUSH_THREAD.equals(r.stoppedOn), "STOPPED arrives on the push thread: " + r.stoppedOn);
            check(r.stoppedDuringStop, "STOPPED arrives while stopPush waits");
            check(pushThreadGone(2000), "the push thread leaves the VM when it ends");
        } finally {
            if (!stopped) tv.stopPush(h);
        }
    }

    static void statsFollowTheStream() throws Exception {
        check(tv.getStats(0) == null, "handle 0 has no statistics");
        Recorder r = new Recorder();
        long h = tv.init(null, null, r);
        try {
            TovantaStats idle = tv.getStats(h);
            check(idle != null && idle.state == TovantaStats.STATE_IDLE, "a new pusher is idle");
            check(idle.video.rttMs == -1 && idle.audio.rttMs == -1, "no round trip known yet");
            tv.setMediaInfo(h, Tovanta.VIDEO_CODEC_H264, 25, Tovanta.AUDIO_CODEC_G711A, 1, 8000, 16);
            tv.start(h, "127.0.0.1", port(), "live", Tovanta.TRANSPORT_TCP);
            ScriptedRtspServer.Conn c = connect();
            awaitRecord(c);
            check(r.awaitCount(Tovanta.EVENT_CONNECTED, 1, WAIT_MS), "connected");
            byte[] f = frame(0x67, "STATS-KEY");  // an SPS first: a key frame to the binding
            push(h, f, 1000, 1);
            push(h, ascii("AUDIO-160"), 1000, 0);
            check(r.awaitCount(Tovanta.EVENT_FRAME_SENT, 2, WAIT_MS), "both frames sent: " + r.events());
            TovantaStats st = tv.getStats(h);
            check(st.state == TovantaStats.STATE_SENDING, "sending, state " + st.state);
            check(st.connectAttempts == 1 && st.connectsEstablished == 1 && st.recordsStarted == 1,
                  "one connection that reached sending");
            check(st.video.framesPushed == 1 && st.video.framesSent == 1, "one video frame sent");
            check(st.video.packetsSent == 1 && st.video.bytesSent == f.length - 4 + 12,
                  "one packet of " + (f.length - 4 + 12) + " bytes, saw " + st.video.bytesSent);
            check(st.audio.framesSent == 1 && st.audio.bytesSent == 9 + 12, "one audio packet");
            check(st.queueCapacity > 0 && st.queueFrames == 0, "an empty queue of " + st.queueCapacity);
            check(!st.congested, "not congested");
        } finally {
            tv.stopPush(h);
        }
    }

    static void statsReanchorsAndBacklog() throws Exception {
        CountDownLatch gate = new CountDownLatch(1);
        server.holdAnnounce(gate);
        Recorder r = new Recorder();
        long h = tv.init(null, null, r);
        try {
            tv.setMediaInfo(h, Tovanta.VIDEO_CODEC_H264, 25, Tovanta.AUDIO_CODEC_G711A, 1, 8000, 16);
            check(tv.setOption(h, Tovanta.OPT_CONNECT_BACKLOG_MS, 1) == 0, "the backlog bound is taken");
            tv.start(h, "127.0.0.1", port(), "live", Tovanta.TRANSPORT_TCP);
            ScriptedRtspServer.Conn c = connect();
            check(r.awaitCount(Tovanta.EVENT_CONNECTED, 1, WAIT_MS), "connected");
            check(c.awaitRequest("ANNOUNCE", WAIT_MS) != null, "announced");
            // While the answer is held, a backlog whose newest frames come more than 1 ms after
            // its oldest.
            long t0 = System.nanoTime();
            push(h, frame(0x67, "OLD-KEY"), 1000, 1);
            push(h, ascii("OLD-AUDIO"), 1000, 0);
            for (int i = 0; i < 1_000_000 && System.nanoTime() - t0 < 5_000_000L; i++) Thread.yield();
            check(System.nanoTime() - t0 >= 5_000_000L, "the clock moves");
            push(h, frame(0x67, "NEW-KEY"), 1040, 1);
            push(h, ascii("NEW-AUDIO"), 1040, 0);
            gate.countDown();
            awaitRecord(c);
            check(c.awaitPacket(ascii("NEW-KEY"), WAIT_MS) != null, "the newest key frame is sent");
            check(c.awaitPacket(ascii("NEW-AUDIO"), WAIT_MS) != null, "audio from its time on is sent");
            // Both capture clocks leap 29 s ahead: each stream is re-anchored once.
            push(h, frame(0x67, "JUMP-KEY"), 30000, 1);
            push(h, ascii("JUMP-AUDIO"), 30000, 0);
            check(c.awaitPacket(ascii("JUMP-KEY"), WAIT_MS) != null, "the key frame after the jump is sent");
            check(c.awaitPacket(ascii("JUMP-AUDIO"), WAIT_MS) != null, "the audio after the jump is sent");
            check(c.awaitPacket(ascii("OLD-KEY"), 0) == null && c.awaitPacket(ascii("OLD-AUDIO"), 0) == null,
                  "the backlog before the newest key frame is not sent");
            TovantaStats st = tv.getStats(h);
            check(st.videoBacklogSkipped == 1 && st.audioBacklogSkipped == 1,
                  "skipped " + st.videoBacklogSkipped + " video, " + st.audioBacklogSkipped + " audio");
            check(st.videoReanchors == 1 && st.audioReanchors == 1,
                  "re-anchored " + st.videoReanchors + " video, " + st.audioReanchors + " audio");
        } finally {
            server.holdAnnounce(null);
            gate.countDown();
            tv.stopPush(h);
        }
    }

    static void sentFromTheCaller() throws Exception {
        Recorder r = new Recorder();
        long h = tv.init(null, null, r);
        try {
            tv.setMediaInfo(h, Tovanta.VIDEO_CODEC_H264, 25, Tovanta.AUDIO_CODEC_G711A, 1, 8000, 16);
            check(tv.setOption(h, Tovanta.OPT_SEND_FROM_CALLER, 1) == 0, "the option is taken");
            tv.start(h, "127.0.0.1", port(), "live", Tovanta.TRANSPORT_TCP);
            ScriptedRtspServer.Conn c = connect();
            awaitRecord(c);
            check(r.awaitCount(Tovanta.EVENT_CONNECTED, 1, WAIT_MS), "connected");
            push(h, frame(0x67, "CALLER-KEY"), 1000, 1);
            check(c.awaitPacket(ascii("CALLER-KEY"), WAIT_MS) != null, "the key frame is sent");
            // Each frame once the one before it is reported: as soon as the push thread sleeps
            // between them, a push sends its frame and reports it before it returns.
            String me = Thread.currentThread().getName();
            boolean here = false;
            for (int i = 0; i < 200 && !here; i++) {
                int before = r.count(Tovanta.EVENT_FRAME_SENT);
                push(h, ascii("CALLER-AUDIO-" + i), 1000 + 20L * i, 0);
                List<Integer> events = r.events();
                List<String> threads = r.threads();
                here = events.size() > 0 && r.count(Tovanta.EVENT_FRAME_SENT) == before + 1
                       && events.get(events.size() - 1) == Tovanta.EVENT_FRAME_SENT
                       && threads.get(threads.size() - 1).equals(me);
                check(r.awaitCount(Tovanta.EVENT_FRAME_SENT, before + 1, WAIT_MS), "frame " + i + " sent");
                check(c.awaitPacket(ascii("CALLER-AUDIO-" + i), WAIT_MS) != null, "frame " + i + " arrives");
            }
            check(here, "a frame reported on the pushing thread before its push returned: " + r.threads());
        } finally {
            tv.stopPush(h);
        }
    }

    static void badInput() throws Exception {
        // Handle 0 does nothing.
        tv.setMediaInfo(0, Tovanta.VIDEO_CODEC_H264, 25, 0, 0, 0, 0);
        tv.start(0, "127.0.0.1", port(), "live", 1);
        tv.push(0, frame(0x67, "ZERO"), 0, 10, 0, 1);
        tv.stopPush(0);

        Recorder r = new Recorder();
        long h = tv.init(null, null, r);
        try {
            tv.setMediaInfo(h, Tovanta.VIDEO_CODEC_H264, 25, 0, 0, 0, 0);
            tv.start(h, "127.0.0.1", port(), "live", 1);
            ScriptedRtspServer.Conn c = connect();
            awaitRecord(c);
            byte[] bad = frame(0x41, "BAD-RANGE");
            tv.push(h, (byte[]) null, 0, 10, 1000, 1);
            tv.push(h, bad, -1, 5, 1000, 1);
            tv.push(h, bad, 0, bad.length + 1, 1000, 1);
            tv.push(h, bad, 1, bad.length, 1000, 1);
            tv.push(h, bad, bad.length, 1, 1000, 0);
            tv.push(h, bad, 2, Integer.MAX_VALUE, 1000, 1);
            tv.push(h, bad, 0, -1, 1000, 0);
            tv.push(h, bad, 0, 0, 1000, 0);
            tv.push(h, bad, 0, 4, 1000, 1);  // a start code alone is no video frame
            tv.push(h, new byte[] {0, 0, 0, 1}, 0, 4, 1000, 1);
            byte[] good = frame(0x67, "GOOD");
            push(h, good, 1000, 1);
            check(c.awaitPacket(ascii("GOOD"), WAIT_MS) != null, "a good frame after the bad ones arrives");
            check(!c.sawPacket(ascii("BAD-RANGE")), "no bad slice was queued");
            check(r.awaitCount(Tovanta.EVENT_FRAME_SENT, 1, WAIT_MS), "FRAME_SENT for the good frame");
            Thread.sleep(50);
            check(r.count(Tovanta.EVENT_FRAME_SENT) == 1, "only the good frame was queued: " + r.events());
        } finally {
            tv.stopPush(h);
        }
    }

    static void throwingCallback() throws Exception {
        Recorder r = new Recorder();
        r.throwing = true;
        AtomicLong handle = new AtomicLong();
        AtomicInteger selfStops = new AtomicInteger();
        // stopPush from the pusher's own onCallback would wait for its own thread: it is refused.
        r.hook = e -> {
            if (e == Tovanta.EVENT_FRAME_SENT && selfStops.getAndIncrement() == 0) tv.stopPush(handle.get());
        };
        long h = tv.init(null, null, r);
        handle.set(h);
        check(h != 0, "init returns normally although onCallback threw");
        try {
            tv.setMediaInfo(h, Tovanta.VIDEO_CODEC_H264, 25, 0, 0, 0, 0);
            tv.start(h, "127.0.0.1", port(), "live", 1);
            ScriptedRtspServer.Conn c = connect();
            awaitRecord(c);
            for (int i = 1; i <= 3; i++) push(h, frame(0x67, "THROW-" + i), 1000 + 40 * i, 1);
            for (int i = 1; i <= 3; i++) {
                check(c.awaitPacket(ascii("THROW-" + i), WAIT_MS) != null, "frame " + i + " arrives");
            }
            check(r.awaitCount(Tovanta.EVENT_FRAME_SENT, 3, WAIT_MS), "every FRAME_SENT reached Java: " + r.events());
            check(selfStops.get() >= 3, "onCallback kept running after its stopPush");
        } finally {
            tv.stopPush(h);
        }
        check(r.count(Tovanta.EVENT_STOPPED) == 1, "STOPPED reached Java: " + r.events());
    }

    static TovantaCallback withoutOnCallback() throws Exception {
        // Stores an object of the wrong class in a field typed TovantaCallback, as native or
        // obfuscated code could hand one to init.
        Class<?> uc = Class.forName("sun.misc.Unsafe");
        Field theUnsafe = uc.getDeclaredField("theUnsafe");
        theUnsafe.setAccessible(true);
        Object u = theUnsafe.get(null);
        Field target = JniBindingTest.class.getDeclaredField("smuggled");
        Object base = uc.getMethod("staticFieldBase", Field.class).invoke(u, target);
        long offset = (Long) uc.getMethod("staticFieldOffset", Field.class).invoke(u, target);
        uc.getMethod("putObject", Object.class, long.class, Object.class).invoke(u, base, offset, new NoCallback());
        return smuggled;
    }

    static void callbackWithoutMethod() throws Exception {
        long h = tv.init(null, null, withoutOnCallback());
        smuggled = null;
        check(h != 0, "init gives a handle");
        try {
            tv.setMediaInfo(h, Tovanta.VIDEO_CODEC_H264, 25, 0, 0, 0, 0);
            tv.start(h, "127.0.0.1", port(), "live", 1);
            ScriptedRtspServer.Conn c = connect();
            awaitRecord(c);
            push(h, frame(0x67, "NO-METHOD"), 1000, 1);
            check(c.awaitPacket(ascii("NO-METHOD"), WAIT_MS) != null, "frames flow");
        } finally {
            tv.stopPush(h);
        }
    }

    static void statusReasons() throws Exception {
        StatusRecorder r = new StatusRecorder();
        server.refuse("ANNOUNCE", "404 Not Found");
        long h = tv.init(null, null, r);
        try {
            tv.start(h, "127.0.0.1", port(), "live", 1);
            connect();
            String st = r.awaitStatus(Tovanta.EVENT_RTSP_STATUS, WAIT_MS);
            check(("8 404 ANNOUNCE Not Found " + PUSH_THREAD).equals(st), "onStatus for the 404: " + st);
        } finally {
            tv.stopPush(h);
        }
        check(r.count(Tovanta.EVENT_RTSP_STATUS) == 1, "one onCallback(8): " + r.events());
        check(r.statuses.size() == 1, "onStatus for event 8 only: " + r.statuses);

        // A loopback port nobody listens on any more.
        int closed;
        try (ServerSocket gone = new ServerSocket(0, 1, InetAddress.getByName("127.0.0.1"))) {
            closed = gone.getLocalPort();
        }
        StatusRecorder refused = new StatusRecorder();
        h = tv.init(null, null, refused);
        try {
            tv.start(h, "127.0.0.1", String.valueOf(closed), "live", 1);
            String st = refused.awaitStatus(Tovanta.EVENT_CONNECT_FAILED, WAIT_MS);
            check(st != null && st.startsWith("3 " + Tovanta.CONNECT_REFUSED + " ")
                  && st.toLowerCase().contains("refused") && st.endsWith(PUSH_THREAD),
                  "onStatus for the refused connect: " + st);
        } finally {
            tv.stopPush(h);
        }
    }

    static void statusWithoutOnStatus() throws Exception {
        Recorder r = new Recorder();
        server.refuse("ANNOUNCE", "404 Not Found");
        long h = tv.init(null, null, r);
        try {
            tv.start(h, "127.0.0.1", port(), "live", 1);
            connect();
            check(r.awaitCount(Tovanta.EVENT_RTSP_STATUS, 1, WAIT_MS),
                  "onCallback(8) without onStatus: " + r.events());
        } finally {
            tv.stopPush(h);
        }
        // init's CONNECTING, the push thread's, then the refused ANNOUNCE and the stop.
        check(r.events().equals(List.of(Tovanta.EVENT_CONNECTING, Tovanta.EVENT_CONNECTING,
                                        Tovanta.EVENT_CONNECTED, Tovanta.EVENT_RTSP_STATUS,
                                        Tovanta.EVENT_STOPPED)),
              "events: " + r.events());
    }

    static final class Classification {
        final int codec;
        final int nal;
        final int type;
        final boolean key;

        Classification(int codec, int nal, int type, boolean key) {
            this.codec = codec;
            this.nal = nal;
            this.type = type;
            this.key = key;
        }

        @Override
        public String toString() {
            return (codec == Tovanta.VIDEO_CODEC_H265 ? "H.265" : "H.264") + String.format(" 0x%02X", nal)
                    + (type == Tovanta.FRAME_AUDIO ? " audio" : "");
        }
    }

    /**
     * The classification is seen through the queue's overflow rule: while the server holds the
     * ANNOUNCE answer nothing leaves the queue, and an overflow deletes old frames up to the next
     * key frame. With fillers F (deltas) and the frame X under test queued as F F F X, one more
     * filler overflows: a key X stops the deletion and is sent once the server answers; any other X
     * is deleted with the fillers.
     */
    static void keyFrameClassification() throws Exception {
        int h264 = Tovanta.VIDEO_CODEC_H264;
        int h265 = Tovanta.VIDEO_CODEC_H265;
        Classification[] cases = {
            new Classification(h264, 0x67, 1, true), new Classification(h264, 0x65, 1, false),
            new Classification(h264, 0x41, 1, false), new Classification(h265, 0x40, 1, true),
            new Classification(h265, 0x42, 1, true), new Classification(h265, 0x44, 1, true),
            new Classification(h265, 0x26, 1, true), new Classification(h265, 0x28, 1, false),
            new Classification(h265, 0x2A, 1, false), new Classification(h265, 0x02, 1, false),
            new Classification(h264, 0x67, Tovanta.FRAME_AUDIO, false),
        };
        List<String> wrong = new ArrayList<>();
        for (Classification k : cases) {
            String got = classify(k);
            if (got != null) wrong.add(k + ": " + got);
        }
        check(wrong.isEmpty(), String.join("; ", wrong));
    }

    /** Null when the pusher treated the frame as expected, otherwise what went wrong. */
    static String classify(Classification k) throws Exception {
        boolean h265 = k.codec == Tovanta.VIDEO_CODEC_H265;
        boolean audio = k.type == Tovanta.FRAME_AUDIO;
        CountDownLatch gate = new CountDownLatch(1);
        server.holdAnnounce(gate);
        long h = tv.init(null, null, null);
        try {
            tv.setMediaInfo(h, k.codec, 25, audio ? Tovanta.AUDIO_CODEC_AAC : 0, 1, 8000, 16);
            tv.start(h, "127.0.0.1", port(), "live", 1);
            ScriptedRtspServer.Conn c = connect();
            if (h265) {
                // H.265 is announced once a key frame has brought an SPS.
                byte[] sps = frame(0x42, "SPS-FOR-ANNOUNCE");
                String announce = null;
                for (int i = 0; i < 100 && announce == null; i++) {
                    push(h, sps, 1234400, 1);
                    announce = c.awaitRequest("ANNOUNCE", 20);
                }
                if (announce == null) return "never announced";
            } else if (c.awaitRequest("ANNOUNCE", WAIT_MS) == null) {
                return "never announced";
            }
            byte[] filler = new byte[300_000];
            filler[3] = 1;
            filler[4] = (byte) (h265 ? 0x02 : 0x41);
            filler[5] = 0x01;
            for (int i = 0; i < 3; i++) push(h, filler, 1234500 + i, 1);

            // The frame sits at offset 3 with bytes around it; array[4] is 0, a delta by either rule.
            String marker = "X-" + k.toString().replace(' ', '-');
            byte[] x = frame(k.nal, marker);
            byte[] framed = new byte[x.length + 5];
            framed[0] = 0x11;
            framed[1] = 0x22;
            framed[2] = 0x33;
            System.arraycopy(x, 0, framed, 3, x.length);
            framed[framed.length - 2] = 0x77;
            framed[framed.length - 1] = 0x77;
            tv.push(h, framed, 3, x.length, 1234567, k.type);
            push(h, filler, 1234600, 1);  // overflows

            gate.countDown();
            awaitRecord(c);
            byte[] end = frame(h265 ? 0x26 : 0x67, "END-MARK");
            push(h, end, 1234700, 1);
            if (c.awaitPacket(ascii("END-MARK"), WAIT_MS) == null) return "the closing key frame did not arrive";
            ScriptedRtspServer.Packet p = c.awaitPacket(ascii(marker), 0);
            if (k.key && p == null) return "treated as a delta frame";
            if (!k.key && p != null) return "treated as a key frame";
            if (p != null && p.timestamp() != 1234567L * 90) return "RTP time " + p.timestamp();
            return null;
        } finally {
            server.holdAnnounce(null);
            gate.countDown();
            tv.stopPush(h);
        }
    }
}
