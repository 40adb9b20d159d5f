import java.io.ByteArrayOutputStream;
import java.io.DataInputStream;
import java.io.EOFException;
import java.io.IOException;
import java.io.OutputStream;
import java.net.InetAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;

/**
 * A publishing peer on 127.0.0.1: answers ANNOUNCE, SETUP and RECORD with 200 OK (or one method
 * with a scripted refusal), keeps every request text and every interleaved RTP packet of each
 * connection.
 */
final class ScriptedRtspServer implements AutoCloseable {
    static final String SESSION_ID = "12345678";

    /** One RTP packet received interleaved on the RTSP connection. */
    static final class Packet {
        final int channel;
        final byte[] data;

        Packet(int channel, byte[] data) {
            this.channel = channel;
            this.data = data;
        }

        long timestamp() {
            return ((data[4] & 0xFFL) << 24) | ((data[5] & 0xFF) << 16) | ((data[6] & 0xFF) << 8)
                    | (data[7] & 0xFF);
        }

        boolean contains(byte[] marker) {
            return indexOf(data, marker) >= 0;
        }
    }

    /** One accepted connection and what it carried. */
    final class Conn {
        final Socket socket;
        private final List<String> requests = new ArrayList<>();
        private final List<Packet> packets = new ArrayList<>();
        private boolean ended;
        /** Released by the test to let the ANNOUNCE answer go out; null answers at once. */
        final CountDownLatch announceGate;
        /** {method, "code reason"} answered instead of 200 OK; null answers everything with 200. */
        final String[] refusal;

        Conn(Socket socket, CountDownLatch announceGate, String[] refusal) {
            this.socket = socket;
            this.announceGate = announceGate;
            this.refusal = refusal;
        }

        synchronized List<String> requests() {
            return new ArrayList<>(requests);
        }

        synchronized List<Packet> packets() {
            return new ArrayList<>(packets);
        }

        /** The first request whose text starts with the method, waiting up to ms. */
        synchronized String awaitRequest(String method, long ms) throws InterruptedException {
            long end = System.nanoTime() + ms * 1_000_000L;
            while (true) {
                for (String r : requests) {
                    if (r.startsWith(method + " ")) return r;
                }
                long left = (end - System.nanoTime()) / 1_000_000L;
                if (left <= 0 || ended) return null;
                wait(left);
            }
        }

        /** The first packet that holds the marker, waiting up to ms. */
        synchronized Packet awaitPacket(byte[] marker, long ms) throws InterruptedException {
            long end = System.nanoTime() + ms * 1_000_000L;
            while (true) {
                for (Packet p : packets) {
                    if (p.contains(marker)) return p;
                }
                long left = (end - System.nanoTime()) / 1_000_000L;
                if (left <= 0 || ended) return null;
                wait(left);
            }
        }

        synchronized boolean sawPacket(byte[] marker) {
            for (Packet p : packets) {
                if (p.contains(marker)) return true;
            }
            return false;
        }

        void close() {
            try {
                socket.close();
            } catch (IOException ignored) {
                // closing is all we want
            }
        }

        private synchronized void add(String request) {
            requests.add(request);
            notifyAll();
        }

        private synchronized void add(Packet p) {
            packets.add(p);
            notifyAll();
        }

        private synchronized void end() {
            ended = true;
            notifyAll();
        }

        private void serve() {
            try (Socket s = socket) {
                DataInputStream in = new DataInputStream(s.getInputStream());
                OutputStream out = s.getOutputStream();
                while (true) {
                    int first = in.read();
                    if (first < 0) break;
                    if (first == '$') {
                        int channel = in.readUnsignedByte();
                        byte[] data = new byte[in.readUnsignedShort()];
                        in.readFully(data);
                        add(new Packet(channel, data));
                        continue;
                    }
                    String request = readRequest(first, in);
                    add(request);
                    if (request.startsWith("ANNOUNCE ") && announceGate != null
                            && !announceGate.await(10, TimeUnit.SECONDS)) {
                        break;
                    }
                    out.write(answer(request, refusal).getBytes(StandardCharsets.US_ASCII));
                    out.flush();
                }
            } catch (IOException | InterruptedException ignored) {
                // the connection ends either way
            } finally {
                end();
            }
        }
    }

    private final ServerSocket listener;
    private final Thread acceptor;
    private final LinkedBlockingQueue<Conn> accepted = new LinkedBlockingQueue<>();
    private volatile CountDownLatch nextAnnounceGate;
    private volatile String[] nextRefusal;

    ScriptedRtspServer() throws IOException {
        listener = new ServerSocket(0, 8, InetAddress.getByName("127.0.0.1"));
        acceptor = new Thread(this::acceptLoop, "rtsp-accept");
        acceptor.setDaemon(true);
        acceptor.start();
    }

    int port() {
        return listener.getLocalPort();
    }

    /** Connections accepted from now on hold their ANNOUNCE answer until the gate opens. */
    void holdAnnounce(CountDownLatch gate) {
        nextAnnounceGate = gate;
    }

    /** Connections accepted from now on answer the method with the status ("404 Not Found"). */
    void refuse(String method, String status) {
        nextRefusal = method == null ? null : new String[] {method, status};
    }

    Conn awaitConnection(long ms) throws InterruptedException {
        return accepted.poll(ms, TimeUnit.MILLISECONDS);
    }

    boolean hasPendingConnection() {
        return !accepted.isEmpty();
    }

    @Override
    public void close() throws IOException {
        listener.close();
    }

    private void acceptLoop() {
        try {
            while (true) {
                Socket s = listener.accept();
                Conn c = new Conn(s, nextAnnounceGate, nextRefusal);
                accepted.add(c);
                Thread t = new Thread(c::serve, "rtsp-conn");
                t.setDaemon(true);
                t.start();
            }
        } catch (IOException ignored) {
            // listener closed
        }
    }

    private static String readRequest(int first, DataInputStream in) throws IOException {
        ByteArrayOutputStream head = new ByteArrayOutputStream();
        head.write(first);
        int limit = 64 * 1024;
        while (!endsWithBlankLine(head)) {
            int b = in.read();
            if (b < 0) throw new EOFException();
            head.write(b);
            if (head.size() > limit) throw new IOException("request head too long");
        }
        String text = head.toString(StandardCharsets.US_ASCII);
        int length = 0;
        String value = header(text, "Content-Length");
        if (value != null) length = Integer.parseInt(value.trim());
        byte[] body = new byte[length];
        in.readFully(body);
        return text + new String(body, StandardCharsets.US_ASCII);
    }

    private static boolean endsWithBlankLine(ByteArrayOutputStream b) {
        byte[] a = b.toByteArray();
        int n = a.length;
        return n >= 4 && a[n - 4] == '\r' && a[n - 3] == '\n' && a[n - 2] == '\r' && a[n - 1] == '\n';
    }

    static String header(String request, String name) {
        for (String line : request.split("\r\n")) {
            int colon = line.indexOf(':');
            if (colon > 0 && line.substring(0, colon).equalsIgnoreCase(name)) {
                return line.substring(colon + 1).trim();
            }
        }
        return null;
    }

    private static String answer(String request, String[] refusal) {
        if (refusal != null && request.startsWith(refusal[0] + " ")) {
            return "RTSP/1.0 " + refusal[1] + "\r\nCSeq: " + header(request, "CSeq") + "\r\n\r\n";
        }
        StringBuilder a = new StringBuilder("RTSP/1.0 200 OK\r\n");
        a.append("CSeq: ").append(header(request, "CSeq")).append("\r\n");
        a.append("Session: ").append(SESSION_ID).append("\r\n");
        if (request.startsWith("SETUP ")) {
            String transport = header(request, "Transport");
            if (transport != null && transport.contains("RTP/AVP/UDP")) {
                a.append("Transport: ").append(transport).append(";server_port=6970-6971\r\n");
            } else {
                a.append("Transport: ").append(transport).append("\r\n");
            }
        }
        return a.append("\r\n").toString();
    }

    static int indexOf(byte[] hay, byte[] needle) {
        outer:
        for (int i = 0; i + needle.length <= hay.length; i++) {
            for (int j = 0; j < needle.length; j++) {
                if (hay[i + j] != needle[j]) continue outer;
            }
            return i;
        }
        return -1;
    }
}
