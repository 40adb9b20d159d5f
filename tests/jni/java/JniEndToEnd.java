import java.io.File;
import java.io.IOException;
import java.net.ServerSocket;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;

import org.brisnel.push.Tovanta;
import org.brisnel.push.TovantaCallback;

/**
 * Pushes an H.264 + AAC clip through the Java binding to FFmpeg listening on 127.0.0.1 and checks
 * that the recording holds both streams and decodes cleanly. Exit code 77 when FFmpeg is missing.
 */
public final class JniEndToEnd {
    static final int SKIP = 77;
    static final int SAMPLE_RATE = 44100;
    static final int CHANNELS = 2;
    static final int FPS = 25;
    static final int SECONDS = 3;

    static final class Counter implements TovantaCallback {
        int recording;
        int sent;

        @Override
        public synchronized void onCallback(int event) {
            if (event == Tovanta.EVENT_RECORDING) recording++;
            if (event == Tovanta.EVENT_FRAME_SENT) sent++;
            notifyAll();
        }

        synchronized boolean await(boolean sentFrames, int n, long ms) throws InterruptedException {
            long end = System.nanoTime() + ms * 1_000_000L;
            while ((sentFrames ? sent : recording) < n) {
                long left = (end - System.nanoTime()) / 1_000_000L;
                if (left <= 0) return false;
                wait(left);
            }
            return true;
        }
    }

    /** A frame to push: its bytes, capture time and type. */
    static final class Frame {
        final byte[] data;
        final long ms;
        final int type;

        Frame(byte[] data, long ms, int type) {
            this.data = data;
            this.ms = ms;
            this.type = type;
        }
    }

    public static void main(String[] args) throws Exception {
        if (!runs("ffmpeg", "-version") || !runs("ffprobe", "-version")) {
            System.out.println("ffmpeg/ffprobe not available");
            System.exit(SKIP);
        }
        File dir = new File("e2e");
        dir.mkdirs();
        // The committed clips (25 fps H.264, 44.1 kHz stereo AAC) when there are any.
        File data = new File(args.length > 0 ? args[0] : "data");
        File video = new File(data, "clip.h264");
        File audio = new File(data, "clip.aac");
        if (!video.exists() || !audio.exists()) {
            video = new File(dir, "clip.h264");
            audio = new File(dir, "clip.aac");
        }
        if (!video.exists() || !audio.exists()) {
            // Written under other names first, so an interrupted run leaves no half clip behind.
            File videoPart = new File(dir, "clip.part.h264");
            File audioPart = new File(dir, "clip.part.aac");
            check(run(60, "ffmpeg", "-nostdin", "-v", "error", "-y",
                      "-t", String.valueOf(SECONDS), "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=" + FPS,
                      "-t", String.valueOf(SECONDS), "-f", "lavfi",
                      "-i", "sine=frequency=440:sample_rate=" + SAMPLE_RATE,
                      "-map", "0:v", "-c:v", "libx264", "-g", "25", "-bf", "0", "-bsf:v", "h264_mp4toannexb",
                      "-f", "h264", videoPart.getPath(),
                      "-map", "1:a", "-ac", String.valueOf(CHANNELS), "-c:a", "aac", "-f", "adts",
                      audioPart.getPath()) == 0, "clip generated");
            check(videoPart.renameTo(video) && audioPart.renameTo(audio), "clip stored");
        }
        List<byte[]> units = accessUnits(Files.readAllBytes(video.toPath()));
        List<byte[]> aac = adtsFrames(Files.readAllBytes(audio.toPath()));
        units = units.subList(0, Math.min(units.size(), FPS * SECONDS));
        aac = aac.subList(0, Math.min(aac.size(), SAMPLE_RATE * SECONDS / 1024));
        check(units.size() >= FPS * SECONDS - 1 && aac.size() > 100, "clip parsed: " + units.size() + " video, "
              + aac.size() + " audio frames");

        List<Frame> frames = new ArrayList<>();
        long base = 10_000;
        for (int i = 0; i < units.size(); i++) frames.add(new Frame(units.get(i), base + i * 1000L / FPS, 1));
        for (int i = 0; i < aac.size(); i++) {
            frames.add(new Frame(aac.get(i), base + i * 1024L * 1000 / SAMPLE_RATE, Tovanta.FRAME_AUDIO));
        }
        frames.sort((a, b) -> Long.compare(a.ms, b.ms));

        int port;
        try (ServerSocket probe = new ServerSocket(0)) {
            port = probe.getLocalPort();
        }
        File rec = new File(dir, "received.nut");
        rec.delete();
        Process ffmpeg = new ProcessBuilder("ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "warning",
                "-rtsp_flags", "listen", "-listen_timeout", "20", "-timeout", "5000000",
                "-i", "rtsp://127.0.0.1:" + port + "/live", "-map", "0", "-c", "copy", "-f", "nut", "-y",
                rec.getPath())
                .redirectErrorStream(true).redirectOutput(new File(dir, "ffmpeg.log")).start();
        Tovanta tv = new Tovanta();
        Counter events = new Counter();
        long h = 0;
        try {
            check(listening(port, 10_000), "ffmpeg listens on " + port);
            h = tv.init(null, null, events);
            tv.setMediaInfo(h, Tovanta.VIDEO_CODEC_H264, FPS, Tovanta.AUDIO_CODEC_AAC, CHANNELS, SAMPLE_RATE, 16);
            tv.start(h, "127.0.0.1", String.valueOf(port), "live", Tovanta.TRANSPORT_TCP);
            check(events.await(false, 1, 5000), "recording to ffmpeg");

            long t0 = System.nanoTime();
            for (Frame f : frames) {
                long due = t0 + (f.ms - base) * 1_000_000L;
                long wait = due - System.nanoTime();
                if (wait > 0) TimeUnit.NANOSECONDS.sleep(wait);
                tv.push(h, f.data, 0, f.data.length, f.ms, f.type);
            }
            check(events.await(true, frames.size(), 5000), "all " + frames.size() + " frames sent, "
                  + events.sent + " reported");
        } finally {
            if (h != 0) tv.stopPush(h);
            if (!ffmpeg.waitFor(10, TimeUnit.SECONDS)) {
                run(5, "kill", "-INT", String.valueOf(ffmpeg.pid()));
                if (!ffmpeg.waitFor(5, TimeUnit.SECONDS)) ffmpeg.destroyForcibly().waitFor();
            }
        }

        String probe = output(30, "ffprobe", "-v", "error", "-count_packets",
                              "-show_entries", "stream=codec_name,nb_read_packets", "-of", "csv=p=0", rec.getPath());
        int videoPackets = packets(probe, "h264");
        int audioPackets = packets(probe, "aac");
        check(videoPackets >= units.size() * 9 / 10, "video recorded: " + probe);
        check(audioPackets >= aac.size() * 9 / 10, "audio recorded: " + probe);

        String decode = output(60, "ffmpeg", "-nostdin", "-v", "error", "-i", rec.getPath(), "-map", "0", "-f", "null", "-");
        List<String> problems = new ArrayList<>();
        for (String line : decode.split("\n")) {
            if (!line.isBlank() && !line.contains("monoton")) problems.add(line);
        }
        check(problems.isEmpty(), "recording decodes cleanly:\n" + String.join("\n", problems));
        System.out.println("recorded " + videoPackets + " video and " + audioPackets + " audio packets");
    }

    static void check(boolean ok, String what) {
        if (!ok) {
            System.out.println("FAIL " + what);
            System.exit(1);
        }
    }

    /** Annex B access units, one per picture, each NAL unit behind a 4-byte start code. */
    static List<byte[]> accessUnits(byte[] s) {
        List<int[]> nals = new ArrayList<>();  // {start of payload, end}
        int i = 0;
        int start = -1;
        while (i + 3 <= s.length) {
            if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
                if (start >= 0) nals.add(new int[] {start, trimZeros(s, start, i)});
                start = i + 3;
                i += 3;
            } else {
                i++;
            }
        }
        if (start >= 0) nals.add(new int[] {start, s.length});
        List<byte[]> units = new ArrayList<>();
        List<int[]> current = new ArrayList<>();
        boolean hasSlice = false;
        for (int[] n : nals) {
            int type = s[n[0]] & 0x1F;
            boolean slice = type == 1 || type == 5;
            if (hasSlice && (slice || type == 6 || type == 7 || type == 8 || type == 9)) {
                units.add(join(s, current));
                current.clear();
                hasSlice = false;
            }
            current.add(n);
            hasSlice |= slice;
        }
        if (!current.isEmpty()) units.add(join(s, current));
        return units;
    }

    static int trimZeros(byte[] s, int from, int end) {
        while (end > from && s[end - 1] == 0) end--;
        return end;
    }

    static byte[] join(byte[] s, List<int[]> nals) {
        int len = 0;
        for (int[] n : nals) len += 4 + n[1] - n[0];
        byte[] out = new byte[len];
        int p = 0;
        for (int[] n : nals) {
            out[p + 3] = 1;
            System.arraycopy(s, n[0], out, p + 4, n[1] - n[0]);
            p += 4 + n[1] - n[0];
        }
        return out;
    }

    static List<byte[]> adtsFrames(byte[] s) {
        List<byte[]> out = new ArrayList<>();
        int i = 0;
        while (i + 7 <= s.length) {
            check((s[i] & 0xFF) == 0xFF && (s[i + 1] & 0xF0) == 0xF0, "ADTS sync at " + i);
            int len = ((s[i + 3] & 0x03) << 11) | ((s[i + 4] & 0xFF) << 3) | ((s[i + 5] & 0xE0) >> 5);
            check(len >= 7 && i + len <= s.length, "ADTS length at " + i);
            byte[] f = new byte[len];
            System.arraycopy(s, i, f, 0, len);
            out.add(f);
            i += len;
        }
        return out;
    }

    static int packets(String probe, String codec) {
        for (String line : probe.split("\n")) {
            String[] parts = line.trim().split(",");
            if (parts.length == 2 && parts[0].equals(codec)) return Integer.parseInt(parts[1].trim());
        }
        return 0;
    }

    /** Whether a socket listens on the port, read from /proc so that FFmpeg sees no connection. */
    // Up once the port listens, or once it has already taken its one connection: FFmpeg's listen
    // mode stops listening when it accepts, and a publisher already retrying can connect
    // between two looks.
    static boolean listening(int port, long ms) throws IOException, InterruptedException {
        String hexPort = String.format(":%04X", port);
        long end = System.nanoTime() + ms * 1_000_000L;
        while (System.nanoTime() < end) {
            for (String line : Files.readAllLines(new File("/proc/net/tcp").toPath())) {
                String[] f = line.trim().split("\\s+");
                if (f.length > 3 && f[1].endsWith(hexPort) && (f[3].equals("0A") || f[3].equals("01"))) return true;
            }
            Thread.sleep(20);
        }
        return false;
    }

    static boolean runs(String... cmd) {
        try {
            return run(20, cmd) == 0;
        } catch (IOException | InterruptedException e) {
            return false;
        }
    }

    static int run(int seconds, String... cmd) throws IOException, InterruptedException {
        Process p = new ProcessBuilder(cmd).redirectErrorStream(true).redirectOutput(ProcessBuilder.Redirect.DISCARD)
                .start();
        if (!p.waitFor(seconds, TimeUnit.SECONDS)) {
            p.destroyForcibly().waitFor();
            return -1;
        }
        return p.exitValue();
    }

    static String output(int seconds, String... cmd) throws IOException, InterruptedException {
        File out = File.createTempFile("jni-e2e", ".txt");
        try {
            Process p = new ProcessBuilder(cmd).redirectErrorStream(true).redirectOutput(out).start();
            if (!p.waitFor(seconds, TimeUnit.SECONDS)) {
                p.destroyForcibly().waitFor();
                return "timed out: " + String.join(" ", cmd);
            }
            return new String(Files.readAllBytes(out.toPath()), StandardCharsets.UTF_8);
        } finally {
            out.delete();
        }
    }
}
