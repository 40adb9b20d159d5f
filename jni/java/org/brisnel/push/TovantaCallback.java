package org.brisnel.push;

/**
 * Receives the events of a pusher. Called on the pusher's own thread (named "libtovantajni"),
 * except for the first {@link Tovanta#EVENT_CONNECTING}, which {@link Tovanta#init} reports on
 * the calling thread before it returns. Calls for one pusher never overlap. An implementation
 * must not wait for a thread that is inside {@link Tovanta#stopPush}; an exception it throws is
 * logged and dropped. A lambda will do: {@code event -> Log.d("push", "event " + event)}.
 */
public interface TovantaCallback {
    void onCallback(int event);

    /**
     * Called right after {@code onCallback} for the events that carry a reason:
     * {@link Tovanta#EVENT_RTSP_STATUS} (code: the RTSP status, text: "METHOD reason", as
     * "ANNOUNCE Unauthorized") and {@link Tovanta#EVENT_CONNECT_FAILED} (code: one of
     * {@code Tovanta.CONNECT_*}, text: the system's message, as "Connection refused"). Does
     * nothing unless overridden.
     */
    default void onStatus(int event, int code, String text) {}
}
