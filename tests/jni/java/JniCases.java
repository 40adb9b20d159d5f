import java.nio.charset.StandardCharsets;

/** The case runner of the JVM tests: each case starts with the scripted server as new. */
final class JniCases {
    interface Case {
        void run() throws Exception;
    }

    private static int failures;

    private JniCases() {}

    /** A daemon thread that ends the VM with 3 when the cases take longer than ms. */
    static Thread timeGuard(String who, long ms) {
        Thread guard = new Thread(() -> {
            try {
                Thread.sleep(ms);
                System.err.println(who + ": out of time");
                Runtime.getRuntime().halt(3);
            } catch (InterruptedException ignored) {
                // finished in time
            }
        });
        guard.setDaemon(true);
        guard.start();
        return guard;
    }

    static void run(ScriptedRtspServer server, String name, Case c) {
        server.holdAnnounce(null);
        server.refuse(null, null);
        while (server.hasPendingConnection()) {
            try {
                server.awaitConnection(0);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
        }
        try {
            c.run();
            System.out.println("ok   " + name);
        } catch (AssertionError | Exception e) {
            failures++;
            System.out.println("FAIL " + name + ": " + e);
            e.printStackTrace(System.out);
        }
    }

    /** Exits with 1 when a case failed. */
    static void finish(String what) {
        if (failures > 0) {
            System.err.println(failures + " " + what + " case(s) failed");
            System.exit(1);
        }
        System.out.println("all " + what + " cases passed");
    }

    static void check(boolean ok, String what) {
        if (!ok) throw new AssertionError(what);
    }

    static byte[] ascii(String s) {
        return s.getBytes(StandardCharsets.US_ASCII);
    }
}
