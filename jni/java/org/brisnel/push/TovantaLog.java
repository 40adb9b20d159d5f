package org.brisnel.push;

/** Receives the library's log lines ({@link Tovanta#setLogCallback}), on any thread. */
public interface TovantaLog {
    /**
     * One line without its newline. {@code level} is one of {@code Tovanta.LOG_ERROR} to
     * {@code LOG_DEBUG}; {@code tag} is "libTovanta" for the library, "tovanta_jni" for the
     * binding. The library must not be stopped from here.
     */
    void onLog(int level, String tag, String line);
}
