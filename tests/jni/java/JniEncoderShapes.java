import java.io.File;
import java.io.IOException;
import java.net.ServerSocket;
import java.nio.ByteBuffer;
import java.nio.file.Files;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicInteger;

import org.brisnel.push.Tovanta;
import org.brisnel.push.TovantaCallback;
import org.brisnel.push.TovantaStats;

/**
 * Streams shaped as Android's MediaCodec hands them out, through the binding to FFmpeg listening
 * on 127.0.0.1: the parameter sets once in a configuration buffer and bare key pictures (H.264
 * IDR, H.265 CRA) every second; AAC as raw access units plus its AudioSpecificConfig.
 *
 * <p>Video modes: the receiver comes up 3 s after the pusher, and is replaced by a new one
 * mid-stream; video must flow again from the first key picture after each connection, and
 * each recording must decode cleanly and never miss its parameter sets. Exit code 77 when
 * FFmpeg is missing.
 *
 * <p>Arguments: the clip directory and the mode (h264-buffer, h264-array, h265-buffer, aac).
 */
public final class JniEncoderShapes {
    static final int SKIP = 77;
    static final int FPS = 25;
    static final int SAMPLE_RATE = 44100;
    static final long LATE_MS = 3000;
    static final int FRAMES = 250;  // the clip's 10 s, pushed over and over

    static final class Counter implements TovantaCallback {
        int connected;
        int sent;

        @Override
        public synchronized void onCallback(int event) {
            if (event == Tovanta.EVENT_CONNECTED) connected++;
            if (event == Tovanta.EVENT_FRAME_SENT) sent++;
            notifyAll();
        }

        synchronized boolean awaitConnected(int n, long ms) throws InterruptedException {
            long end = System.nanoTime() + ms * 1_000_000L;
            while (connected < n) {
                long left = (end - System.nanoTime()) / 1_000_000L;
                if (left <= 0) return false;
                wait(left);
            }
            return true;
        }

        synchronized boolean awaitSent(int n, long ms) throws InterruptedException {
            long end = System.nanoTime() + ms * 1_000_000L;
            while (sent < n) {
                long left = (end - System.nanoTime()) / 1_000_000L;
                if (left <= 0) return false;
                wait(left);
            }
            return true;
        }
    }

    /** One FFmpeg receiver in listen mode, recording to a file. */
    static final class Receiver {
        final Process process;
        final File record;
        final File log;

        Receiver(File dir, String name, int port) throws IOException, InterruptedException {
            this(dir, name, port, "0");
        }

        Receiver(File dir, String name, int port, String map) throws IOException, InterruptedException {
            record = new File(dir, name + ".nut");
            log = new File(dir, name + ".log");
            record.delete();
            process = new ProcessBuilder("ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "info",
                    "-rtsp_flags", "listen", "-listen_timeout", "20", "-timeout", "5000000",
                    "-i", "rtsp://127.0.0.1:" + port + "/live", "-map", map, "-c", "copy", "-flush_packets", "1", "-f", "nut", "-y",
                    record.getPath())
                    .redirectErrorStream(true).redirectOutput(log).start();
            check(JniEndToEnd.listening(port, 10_000), name + " listens on " + port);
        }

        /** The receiver goes away at once, as a crashed or restarted server does. */
        void kill() throws InterruptedException {
            process.destroyForcibly().waitFor();
        }

        void finish(int seconds) throws InterruptedException {
            if (!process.waitFor(seconds, TimeUnit.SECONDS)) {
                process.destroyForcibly().waitFor();
            }
        }
    }

    public static void main(String[] args) throws Exception {
        if (!JniEndToEnd.runs("ffmpeg", "-version") || !JniEndToEnd.runs("ffprobe", "-version")) {
            System.out.println("ffmpeg/ffprobe not available");
            System.exit(SKIP);
        }
        File data = new File(args[0]);
        String mode = args[1];
        File dir = new File("shapes-" + mode);
        dir.mkdirs();
        if (mode.equals("aac")) {
            aac(new File(data, "clip.aac"), dir);
        } else {
            boolean h265 = mode.startsWith("h265");
            video(new File(data, h265 ? "clip.h265" : "clip.h264"), dir, h265, mode.endsWith("-buffer"));
        }
        System.out.println("ok " + mode);
    }

    static void check(boolean ok, String what) {
        if (!ok) {
            System.out.println("FAIL " + what);
            System.exit(1);
        }
    }

    static int freePort() throws IOException {
        try (ServerSocket probe = new ServerSocket(0)) {
            return probe.getLocalPort();
        }
    }

    // --- video --------------------------------------------------------------------------

    static int nalType(byte header, boolean h265) {
        return h265 ? (header >> 1) & 0x3F : header & 0x1F;
    }

    static boolean isSet(int type, boolean h265) {
        return h265 ? type >= 32 && type <= 34 : type == 7 || type == 8;
    }

    static boolean isPicture(int type, boolean h265) {
        return h265 ? type < 32 : type >= 1 && type <= 5;
    }

    static boolean isKeyPicture(int type, boolean h265) {
        return h265 ? type >= 16 && type <= 21 : type == 5;
    }

    /** The NAL units of an Annex B stream, without start codes. */
    static List<byte[]> nalUnits(byte[] s) {
        List<byte[]> out = new ArrayList<>();
        int start = -1;
        int i = 0;
        while (i + 3 <= s.length) {
            if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
                if (start >= 0) out.add(Arrays.copyOfRange(s, start, JniEndToEnd.trimZeros(s, start, i)));
                start = i + 3;
                i += 3;
            } else {
                i++;
            }
        }
        if (start >= 0) out.add(Arrays.copyOfRange(s, start, s.length));
        return out;
    }

    static byte[] annexb(List<byte[]> nals) {
        int len = 0;
        for (byte[] n : nals) len += 4 + n.length;
        byte[] out = new byte[len];
        int p = 0;
        for (byte[] n : nals) {
            out[p + 3] = 1;
            System.arraycopy(n, 0, out, p + 4, n.length);
            p += 4 + n.length;
        }
        return out;
    }

    /** What the encoder hands out: the configuration, then one bare access unit per picture. */
    static final class EncoderOutput {
        byte[] config;
        final List<byte[]> frames = new ArrayList<>();
        final List<Boolean> key = new ArrayList<>();
    }

    static EncoderOutput encoderOutput(byte[] stream, boolean h265) {
        EncoderOutput out = new EncoderOutput();
        List<byte[]> sets = new ArrayList<>();
        List<byte[]> unit = new ArrayList<>();
        boolean unitHasPicture = false;
        boolean unitKey = false;
        for (byte[] n : nalUnits(stream)) {
            int type = nalType(n[0], h265);
            boolean picture = isPicture(type, h265);
            // A new access unit begins with a picture after a picture (one slice per picture
            // in these clips), or with anything but a suffix after one.
            if (unitHasPicture && (picture || !(h265 && type == 40))) {
                out.frames.add(annexb(unit));
                out.key.add(unitKey);
                unit.clear();
                unitHasPicture = false;
                unitKey = false;
            }
            if (isSet(type, h265)) {
                if (out.config == null && sets.size() < (h265 ? 3 : 2)) sets.add(n);
                continue;  // the sets went out once, as configuration
            }
            unit.add(n);
            unitHasPicture |= picture;
            unitKey |= isKeyPicture(type, h265);
            if (out.config == null && sets.size() == (h265 ? 3 : 2)) out.config = annexb(sets);
        }
        if (unitHasPicture) {
            out.frames.add(annexb(unit));
            out.key.add(unitKey);
        }
        return out;
    }

    static void video(File clip, File dir, boolean h265, boolean buffers) throws Exception {
        EncoderOutput enc = encoderOutput(Files.readAllBytes(clip.toPath()), h265);
        check(enc.config != null && enc.frames.size() >= FRAMES, "clip split: " + enc.frames.size() + " pictures");
        check(enc.key.get(0) && enc.key.get(FPS) && !enc.key.get(1), "a key picture every second");
        int keyType = -1;
        for (byte[] n : nalUnits(enc.frames.get(FPS))) {
            if (isPicture(nalType(n[0], h265), h265)) {
                keyType = nalType(n[0], h265);
                break;
            }
        }
        check(keyType == (h265 ? 21 : 5), "later key pictures are " + (h265 ? "CRA" : "IDR") + ": type " + keyType);

        int port = freePort();
        Tovanta tv = new Tovanta();
        Counter events = new Counter();
        long h = tv.init(null, null, events);
        Receiver first = null;
        Receiver second = null;
        AtomicBoolean stop = new AtomicBoolean();
        AtomicInteger notConnected = new AtomicInteger();
        Thread encoder = null;
        try {
            tv.setMediaInfo(h, h265 ? Tovanta.VIDEO_CODEC_H265 : Tovanta.VIDEO_CODEC_H264, FPS, 0, 0, 0, 0);
            // A short first pause, so the late receiver is found soon after it comes up.
            check(tv.setOption(h, Tovanta.OPT_BACKOFF, 1) == Tovanta.OK, "back-off set");
            check(tv.start(h, "127.0.0.1", port, "live", Tovanta.TRANSPORT_TCP) == Tovanta.OK, "started");
            ByteBuffer out = ByteBuffer.allocateDirect(1 << 20);  // as MediaCodec's output buffers are
            // The configuration comes out once, before the first picture, with nobody listening.
            if (buffers) {
                out.clear();
                out.put(enc.config);
                check(tv.push(h, out, 0, enc.config.length, 0, Tovanta.FLAG_CODEC_CONFIG) == Tovanta.OK,
                      "configuration taken");
            } else {
                tv.push(h, enc.config, 0, enc.config.length, 0, Tovanta.FRAME_VIDEO);
            }
            // The encoder's output loop: a picture every 40 ms, the clip over and over.
            final long handle = h;
            encoder = new Thread(() -> {
                long t0 = System.nanoTime();
                for (int i = 0; !stop.get() && i < 60 * FPS; i++) {
                    long wait = t0 + i * 1_000_000_000L / FPS - System.nanoTime();
                    if (wait > 0) {
                        try {
                            TimeUnit.NANOSECONDS.sleep(wait);
                        } catch (InterruptedException e) {
                            return;
                        }
                    }
                    int k = i % FRAMES;
                    byte[] f = enc.frames.get(k);
                    long us = 1_000_000L + i * 1_000_000L / FPS;
                    if (buffers) {
                        // At an offset inside the encoder's buffer, as BufferInfo gives it.
                        out.clear();
                        out.position(16);
                        out.put(f);
                        int rc = tv.push(handle, out, 16, f.length, us, enc.key.get(k) ? Tovanta.FLAG_KEY_FRAME : 0);
                        if (rc == Tovanta.ERR_NOT_CONNECTED) notConnected.incrementAndGet();
                    } else {
                        tv.push(handle, f, 0, f.length, us / 1000, Tovanta.FRAME_VIDEO);
                    }
                }
            }, "encoder");
            encoder.start();
            Thread.sleep(LATE_MS);  // the receiver is late: that is the case under test
            first = new Receiver(dir, "first", port);
            check(events.awaitConnected(1, 15_000), "connected to the late receiver");
            check(awaitSent(tv, h, 2 * FPS, 10_000), "two seconds of video sent to it");
            first.kill();  // the receiver goes away mid-stream; a new one listens on the port
            second = new Receiver(dir, "second", port);
            check(events.awaitConnected(2, 15_000), "connected to the new receiver");
            check(awaitSent(tv, h, 2 * FPS, 10_000), "two seconds of video sent to it");
            stop.set(true);
            encoder.join(5000);
            TovantaStats st = tv.getStats(h);
            check(st.video.droppedNotConnected > 0, "frames were dropped while not connected");
            if (buffers) {
                check(st.video.droppedNotConnected == notConnected.get(), "every drop was told: " + notConnected.get()
                      + " of " + st.video.droppedNotConnected);
            }
        } finally {
            stop.set(true);
            if (encoder != null) encoder.join(5000);
            tv.stopPush(h);
            if (first != null) first.kill();
            if (second != null) second.finish(10);
        }
        String codec = h265 ? "hevc" : "h264";
        for (Receiver r : new Receiver[] {first, second}) {
            String probe = JniEndToEnd.output(30, "ffprobe", "-v", "error", "-count_packets",
                    "-show_entries", "stream=codec_name,nb_read_packets", "-of", "csv=p=0", r.record.getPath());
            int packets = JniEndToEnd.packets(probe, codec);
            // At least a second of pictures from the first key picture of the connection on.
            check(packets >= FPS, r.record.getName() + " holds video: " + probe + "\n" + log(r));
            String decode = JniEndToEnd.output(60, "ffmpeg", "-nostdin", "-v", "error", "-i", r.record.getPath(),
                                               "-map", "0", "-f", "null", "-");
            List<String> problems = new ArrayList<>();
            for (String line : decode.split("\n")) {
                // The first receiver was killed: its file has no end, which the demuxer reports.
                boolean cutFile = r == first && (line.contains("[nut @") || line.contains("Last message repeated"));
                if (!line.isBlank() && !cutFile) problems.add(line);
            }
            check(problems.isEmpty(), r.record.getName() + " decodes cleanly:\n" + String.join("\n", problems));
            String log = log(r);
            for (String bad : new String[] {"Missing PPS", "sprop", "non-existing PPS", "no frame!", "Invalid data"}) {
                check(!log.contains(bad), r.log.getName() + " says \"" + bad + "\":\n" + log);
            }
            System.out.println(r.record.getName() + ": " + packets + " video packets");
        }
    }

    /** Waits until n more video frames have been sent than when called. */
    static boolean awaitSent(Tovanta tv, long h, int n, long ms) throws InterruptedException {
        long from = tv.getStats(h).video.framesSent;
        long end = System.nanoTime() + ms * 1_000_000L;
        while (tv.getStats(h).video.framesSent < from + n) {
            if (System.nanoTime() > end) return false;
            Thread.sleep(20);
        }
        return true;
    }

    static String log(Receiver r) throws IOException {
        return new String(Files.readAllBytes(r.log.toPath()), java.nio.charset.StandardCharsets.UTF_8);
    }

    // --- audio --------------------------------------------------------------------------

    static void aac(File clip, File dir) throws Exception {
        List<byte[]> adts = JniEndToEnd.adtsFrames(Files.readAllBytes(clip.toPath()));
        byte[] h0 = adts.get(0);
        // AudioSpecificConfig from the first ADTS header: object type, rate index, channels.
        int objectType = ((h0[2] & 0xFF) >> 6) + 1;
        int rateIndex = ((h0[2] & 0xFF) >> 2) & 0x0F;
        int channels = ((h0[2] & 0x01) << 2) | ((h0[3] & 0xFF) >> 6);
        byte[] asc = {(byte) ((objectType << 3) | (rateIndex >> 1)), (byte) (((rateIndex & 1) << 7) | (channels << 3))};
        String ascHex = String.format("%02x%02x", asc[0], asc[1]);

        int port = freePort();
        // The description always has a video stream; this one stays empty and is not recorded.
        Receiver rx = new Receiver(dir, "aac", port, "0:a");
        Tovanta tv = new Tovanta();
        Counter events = new Counter();
        long h = tv.init(null, null, events);
        try {
            tv.setMediaInfo(h, 0, 0, Tovanta.AUDIO_CODEC_AAC, channels, SAMPLE_RATE, 16);
            check(tv.start(h, "127.0.0.1", port, "live", Tovanta.TRANSPORT_TCP) == Tovanta.OK, "started");
            ByteBuffer out = ByteBuffer.allocateDirect(8192);
            out.put(asc);
            check(tv.push(h, out, 0, asc.length, 0, Tovanta.FLAG_CODEC_CONFIG | Tovanta.FLAG_AUDIO) == Tovanta.OK,
                  "AudioSpecificConfig taken");
            long end = System.nanoTime() + 5_000_000_000L;
            while (tv.getStats(h).state != TovantaStats.STATE_SENDING && System.nanoTime() < end) Thread.sleep(10);
            check(tv.getStats(h).state == TovantaStats.STATE_SENDING, "recording");
            for (int i = 0; i < adts.size(); i++) {
                byte[] f = adts.get(i);
                int header = (f[1] & 0x01) == 0 ? 9 : 7;  // with or without CRC
                out.clear();
                out.put(f, header, f.length - header);
                long us = i * 1024L * 1_000_000L / SAMPLE_RATE;
                int rc = tv.push(h, out, 0, f.length - header, us, Tovanta.FLAG_AUDIO);
                check(rc == Tovanta.OK, "access unit " + i + ": " + rc);
            }
            check(events.awaitSent(adts.size(), 10_000), "all " + adts.size() + " access units sent: " + events.sent);
        } finally {
            tv.stopPush(h);
            rx.finish(10);
        }
        String log = log(rx);
        check(log.contains("config=" + ascHex) || log.contains("Stream #0:0: Audio: aac"), "received:\n" + log);
        String probe = JniEndToEnd.output(30, "ffprobe", "-v", "error", "-count_packets", "-show_entries",
                "stream=codec_name,profile,sample_rate,channels,nb_read_packets", "-of", "csv=p=0", rx.record.getPath());
        check(probe.trim().equals("aac,LC," + SAMPLE_RATE + "," + channels + "," + adts.size()),
              "recorded as the source: " + probe);
        String source = JniEndToEnd.output(60, "ffmpeg", "-nostdin", "-v", "error", "-i", clip.getPath(),
                                           "-map", "0:a", "-f", "md5", "-");
        String received = JniEndToEnd.output(60, "ffmpeg", "-nostdin", "-v", "error", "-i", rx.record.getPath(),
                                             "-map", "0:a", "-f", "md5", "-");
        check(source.startsWith("MD5=") && source.equals(received), "decodes identically: " + source + " / " + received);
    }
}
