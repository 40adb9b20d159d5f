package org.brisnel.push;

/**
 * Receives the events of a pusher. Called on the pusher's own thread (named "libtovantajni"),
 * except for the first {@link Tovanta#EVENT_CONNECTING}, which {@link Tovanta#init} reports on
 * the calling thread before it returns. Calls for one pusher never overlap. An implementation
 * must not wait for a thread that is inside {@link Tovanta#stopPush}; an exception it throws is
 * logged and dropped.
 */
public interface TovantaCallback {
    void onCallback(int event);
}
