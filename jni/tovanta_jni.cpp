// Native methods of org.brisnel.push.Tovanta, and the bridge that brings session events back
// to Java's TovantaCallback (onCallback(int), then onStatus(int, int, String) for events with
// a reason) on whichever thread raises them.
#include "tovanta/tovanta_jni.h"

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "jni/handle_table.h"
#include "jni/jni_rules.h"
#include "platform/guard.h"
#include "platform/log.h"
#include "session/ingest.h"
#include "session/config_frame.h"
#include "tovanta/options.h"

#define TV_LOGJ(...) ::tv::log_print(::tv::kLogError, ::tv::kJniTag, __VA_ARGS__)
#define TV_LOGJD(...) ::tv::log_print(::tv::kLogDebug, ::tv::kJniTag, __VA_ARGS__)

namespace {

JNIEnv *env_of_thread(const char *threadName);
int deliver_event(JNI_PUSHER_CTX_T *ctx, int event);

constexpr const char *kThreadName = "libtovantajni";
constexpr int kQueueSizeKB = 1024;
constexpr uint32_t kJavaStampPrecisionUs = 1000;
constexpr int kMaxPort = 65535;
constexpr int kLogLineMax = 1024;

std::atomic<JavaVM *> g_vm{nullptr};
pthread_key_t g_envKey;
std::atomic<bool> g_envKeyReady{false};
pthread_mutex_t g_keyLock = PTHREAD_MUTEX_INITIALIZER;

// TovantaCallback and TovantaLog, found once at load: their methods are called through the
// interface, so lambdas and classes a minifier renamed reach them too.
jclass g_callbackClass = nullptr;
jmethodID g_onCallback = nullptr;
jmethodID g_onStatus = nullptr;
jmethodID g_onLog = nullptr;

std::mutex g_logTargetLock;
jobject g_logTarget = nullptr;  // global reference of the TovantaLog in use

// The context whose onCallback runs on this thread; stopPush must not wait for itself.
thread_local JNI_PUSHER_CTX_T *t_inCallback = nullptr;
// The context whose push thread this is: stopPush from its log callback would wait for itself.
thread_local JNI_PUSHER_CTX_T *t_eventThreadOf = nullptr;
// Calls of this thread inside the binding with a handle reference: a stopPush here would wait
// for the thread's own reference.
thread_local int t_refsHeld = 0;
// This thread runs TovantaLog.onLog: a line it logs is dropped, and setLogCallback from here
// would wait for this very call to end.
thread_local bool t_inJavaLog = false;

// A reference on the context for the span of one native method.
class CtxRef {
public:
    explicit CtxRef(jlong handle) : ref_(handle) {
        if (get() != nullptr) ++t_refsHeld;
    }
    ~CtxRef() {
        if (get() != nullptr) --t_refsHeld;
    }
    CtxRef(const CtxRef &) = delete;
    CtxRef &operator=(const CtxRef &) = delete;
    JNI_PUSHER_CTX_T *get() const { return ref_.get<JNI_PUSHER_CTX_T>(); }

private:
    tv::HandleRef ref_;
};

void jni_bind_classes(JNIEnv *env);

jint attach(JavaVM *vm, JNIEnv **env, JavaVMAttachArgs *args) {
#if defined(__ANDROID__)
    return vm->AttachCurrentThread(env, args);
#else
    return vm->AttachCurrentThread(reinterpret_cast<void **>(env), args);
#endif
}

void call_on_callback(JNIEnv *env, JNI_PUSHER_CTX_T *ctx, int event) {
    jmethodID mid = ctx->callbackIsInterface != 0 ? g_onCallback : nullptr;
    jclass cls = nullptr;
    if (mid == nullptr) {
        // An object that is no TovantaCallback (handed in by native or obfuscated code).
        cls = env->GetObjectClass(ctx->callbackObject);
        if (cls == nullptr) return;
        mid = env->GetMethodID(cls, "onCallback", "(I)V");
        if (mid == nullptr) {
            env->ExceptionClear();  // NoSuchMethodError
            TV_LOGJ("callback object has no onCallback(int); event %d not delivered\n", event);
        }
    }
    if (mid != nullptr) {
        JNI_PUSHER_CTX_T *outer = t_inCallback;
        t_inCallback = ctx;
        env->CallVoidMethod(ctx->callbackObject, mid, static_cast<jint>(event));
        t_inCallback = outer;
        if (env->ExceptionCheck()) {
            env->ExceptionClear();
            TV_LOGJ("onCallback(%d) threw; exception cleared\n", event);
        }
    }
    if (cls != nullptr) env->DeleteLocalRef(cls);
}

// onStatus(int event, int code, String text): TovantaCallback's default method, or a method
// of that name on an object that is no TovantaCallback.
void call_on_status(JNIEnv *env, JNI_PUSHER_CTX_T *ctx, int event, int code, const char *text) {
    jmethodID mid = ctx->callbackIsInterface != 0 ? g_onStatus : nullptr;
    jclass cls = nullptr;
    if (mid == nullptr) {
        cls = env->GetObjectClass(ctx->callbackObject);
        if (cls == nullptr) return;
        mid = env->GetMethodID(cls, "onStatus", "(IILjava/lang/String;)V");
        if (mid == nullptr) env->ExceptionClear();  // NoSuchMethodError: an object with onCallback only
    }
    if (mid != nullptr) {
        jstring jtext = env->NewStringUTF(text);
        if (jtext == nullptr) {
            env->ExceptionClear();  // OutOfMemoryError
        } else {
            JNI_PUSHER_CTX_T *outer = t_inCallback;
            t_inCallback = ctx;
            env->CallVoidMethod(ctx->callbackObject, mid, static_cast<jint>(event), static_cast<jint>(code), jtext);
            t_inCallback = outer;
            if (env->ExceptionCheck()) {
                env->ExceptionClear();
                TV_LOGJ("onStatus(%d) threw; exception cleared\n", event);
            }
            env->DeleteLocalRef(jtext);
        }
    }
    if (cls != nullptr) env->DeleteLocalRef(cls);
}

// Modified UTF-8 that JNI takes: bytes above 0x7F (the queue's GBK text) become '?', and the
// line's own newline is left to the Java side.
void java_safe_text(const char *line, char *out, size_t cap) {
    size_t n = 0;
    for (; line[n] != '\0' && n + 1 < cap; ++n) {
        const unsigned char c = static_cast<unsigned char>(line[n]);
        out[n] = c >= 0x80 ? '?' : static_cast<char>(c);
    }
    while (n > 0 && (out[n - 1] == '\n' || out[n - 1] == '\r')) --n;
    out[n] = '\0';
}

// The library's log callback while a TovantaLog is set: the line goes to onLog on the
// thread that logged it. A line logged inside onLog is dropped, not sent back to Java.
void java_log(int level, const char *tag, const char *line, void *user) {
    if (t_inJavaLog || user == nullptr || g_onLog == nullptr) return;
    JNIEnv *env = env_of_thread(kThreadName);
    if (env == nullptr || env->ExceptionCheck()) return;
    t_inJavaLog = true;
    char text[kLogLineMax];
    char tagText[64];
    java_safe_text(line != nullptr ? line : "", text, sizeof text);
    java_safe_text(tag != nullptr ? tag : "", tagText, sizeof tagText);
    jstring jtag = env->NewStringUTF(tagText);
    jstring jline = jtag != nullptr ? env->NewStringUTF(text) : nullptr;
    if (jline != nullptr) env->CallVoidMethod(static_cast<jobject>(user), g_onLog, static_cast<jint>(level), jtag, jline);
    if (env->ExceptionCheck()) env->ExceptionClear();
    if (jline != nullptr) env->DeleteLocalRef(jline);
    if (jtag != nullptr) env->DeleteLocalRef(jtag);
    t_inJavaLog = false;
}

// The reason an event's payload carries: RTSP_STATUS gives the status code and "METHOD reason",
// CONNECT_FAILED the TOVANTA_CONNECT_* class and the system's text.
void status_callback(JNI_PUSHER_CTX_T *ctx, int event, const void *payload) {
    int code = 0;
    char text[160] = {0};
    if (event == PUSH_EVENT_RTSP_STATUS) {
        const auto *st = static_cast<const TOVANTA_RTSP_STATUS_T *>(payload);
        code = st->statusCode;
        snprintf(text, sizeof text, "%.*s %.*s", static_cast<int>(sizeof st->method), st->method,
                 static_cast<int>(sizeof st->reason), st->reason);
    } else if (event == PUSH_EVENT_CONNECT_FAILED) {
        const auto *ce = static_cast<const TOVANTA_CONNECT_ERROR_T *>(payload);
        code = ce->reason;
        snprintf(text, sizeof text, "%.*s", static_cast<int>(sizeof ce->text), ce->text);
    } else {
        return;
    }
    JNIEnv *env = env_of_thread(kThreadName);
    if (env == nullptr || env->ExceptionCheck()) return;
    pthread_mutex_lock(&ctx->callbackLock);
    if (ctx->callbackObject != nullptr) call_on_status(env, ctx, event, code, text);
    pthread_mutex_unlock(&ctx->callbackLock);
}

// --- codec configuration -------------------------------------------------------------------

MEDIA_FRAME_T config_frame(uint32_t mediaType, unsigned char *data, uint32_t len) {
    return tv::jni_make_frame_us(data, len, -1, mediaType, FRAME_TYPE_CONFIG);
}

// The stored VPS/SPS/PPS as one Annex B buffer; its length (0 when none). Under configLock.
uint32_t stored_sets(const JNI_PUSHER_CTX_T *ctx, unsigned char *out, size_t cap) {
    const struct {
        const uint8_t *set;
        uint32_t len;
    } sets[] = {{ctx->configSets.vps, ctx->configSets.vpsLen},
                {ctx->configSets.sps, ctx->configSets.spsLen},
                {ctx->configSets.pps, ctx->configSets.ppsLen}};
    static const unsigned char kStart[] = {0, 0, 0, 1};
    uint32_t n = 0;
    for (const auto &s : sets) {
        if (s.len == 0 || n + sizeof kStart + s.len > cap) continue;
        memcpy(out + n, kStart, sizeof kStart);
        memcpy(out + n + sizeof kStart, s.set, s.len);
        n += static_cast<uint32_t>(sizeof kStart + s.len);
    }
    return n;
}

// Hands the stored configuration to a started session. Under configLock.
void send_stored_config(JNI_PUSHER_CTX_T *ctx) {
    unsigned char sets[3 * (4 + sizeof ctx->configSets.sps)];
    const uint32_t n = stored_sets(ctx, sets, sizeof sets);
    if (ctx->audioConfigLen > 0) {
        MEDIA_FRAME_T f = config_frame(MEDIA_TYPE_AUDIO, ctx->audioConfig, ctx->audioConfigLen);
        Tovanta_PushFrame(ctx->sessionHandle, &f);
    }
    if (n > 0) {
        // AV1 keeps its sequence header (or av1C record) as it came; the session reads it.
        const bool av1 = ctx->mediaDesc.videoCodec == VIDEO_CODEC_AV1;
        MEDIA_FRAME_T f = av1 ? config_frame(MEDIA_TYPE_VIDEO, ctx->configSets.sps, ctx->configSets.spsLen)
                              : config_frame(MEDIA_TYPE_VIDEO, sets, n);
        Tovanta_PushFrame(ctx->sessionHandle, &f);
    }
}

void keep_span(const unsigned char *data, const tv::NalSpan &span, uint8_t *dst, uint32_t *dstLen) {
    if (!span.found) return;
    memcpy(dst, data + span.start, span.len);
    *dstLen = span.len;
}

// A config buffer (flagged CODEC_CONFIG, or video that holds only parameter sets): kept for a
// later start and given to a started session; never dropped while not connected.
int take_config(JNI_PUSHER_CTX_T *ctx, bool audio, unsigned char *data, uint32_t len) {
    const uint32_t codec = ctx->mediaDesc.videoCodec;
    tv::LeadingSets ls;
    if (audio) {
        if (len < 2 || len > sizeof ctx->audioConfig) {
            TV_LOGJ("push: audio configuration of %u bytes is no AudioSpecificConfig\n", len);
            return TOVANTA_ERR_INVALID;
        }
    } else if (codec == VIDEO_CODEC_VP8 || codec == VIDEO_CODEC_VP9) {
        // No parameter sets in these codecs: an encoder's codec-private buffer carries nothing
        // a receiver needs.
        TV_LOGJD("push: configuration buffer of %u bytes ignored (VP8 and VP9 have no parameter sets)\n", len);
        return TOVANTA_OK;
    } else if (codec == VIDEO_CODEC_AV1) {
        if (len == 0 || len > sizeof ctx->configSets.sps) {
            TV_LOGJ("push: AV1 configuration of %u bytes (at most %u)\n", len,
                    static_cast<unsigned>(sizeof ctx->configSets.sps));
            return TOVANTA_ERR_INVALID;
        }
    } else {
        tv::scan_leading_sets(data, len, codec != VIDEO_CODEC_H264, &ls);
        if (!ls.onlySets) {
            TV_LOGJ("push: configuration buffer of %u bytes holds more than parameter sets\n", len);
            return TOVANTA_ERR_INVALID;
        }
    }
    pthread_mutex_lock(&ctx->configLock);
    if (audio) {
        memcpy(ctx->audioConfig, data, len);
        ctx->audioConfigLen = len;
    } else if (codec == VIDEO_CODEC_AV1) {
        memcpy(ctx->configSets.sps, data, len);
        ctx->configSets.spsLen = len;
        ctx->setsKnown.store(1);
    } else {
        keep_span(data, ls.vps, ctx->configSets.vps, &ctx->configSets.vpsLen);
        keep_span(data, ls.sps, ctx->configSets.sps, &ctx->configSets.spsLen);
        keep_span(data, ls.pps, ctx->configSets.pps, &ctx->configSets.ppsLen);
        if (tv::sets_complete(ls, codec != VIDEO_CODEC_H264)) ctx->setsKnown.store(1);
    }
    int rc = TOVANTA_OK;
    if (ctx->started.load() != 0) {
        MEDIA_FRAME_T f = config_frame(audio ? MEDIA_TYPE_AUDIO : MEDIA_TYPE_VIDEO, data, len);
        rc = Tovanta_PushFrame(ctx->sessionHandle, &f);
    }
    pthread_mutex_unlock(&ctx->configLock);
    return rc;
}

// Before the session starts: sets kept from config buffers fill a description without them.
void merge_stored_sets(JNI_PUSHER_CTX_T *ctx) {
    MEDIA_DESC_T &d = ctx->mediaDesc;
    const MEDIA_DESC_T &c = ctx->configSets;
    if (d.videoCodec == VIDEO_CODEC_AV1) {
        // The description takes the sequence header OBU: an av1C record's OBUs follow its
        // 4-byte head (marker and version 0x81).
        constexpr uint32_t kAv1cHead = 4;
        const bool av1c = c.spsLen > kAv1cHead && c.sps[0] == 0x81;
        const uint32_t at = av1c ? kAv1cHead : 0;
        if (d.spsLen != 0 || c.spsLen <= at) return;
        memcpy(d.sps, c.sps + at, c.spsLen - at);
        d.spsLen = c.spsLen - at;
        return;
    }
    if (d.spsLen != 0 || c.spsLen == 0 || c.ppsLen == 0) return;
    memcpy(d.vps, c.vps, sizeof d.vps);
    memcpy(d.sps, c.sps, sizeof d.sps);
    memcpy(d.pps, c.pps, sizeof d.pps);
    d.vpsLen = c.vpsLen;
    d.spsLen = c.spsLen;
    d.ppsLen = c.ppsLen;
}

// Start of both forms: fn starts the session; on success configuration pushed meanwhile, and
// what was kept before, reaches it.
template <typename Fn>
int start_session(JNI_PUSHER_CTX_T *ctx, Fn fn) {
    pthread_mutex_lock(&ctx->configLock);
    merge_stored_sets(ctx);
    pthread_mutex_unlock(&ctx->configLock);
    const MEDIA_DESC_T &d = ctx->mediaDesc;
    if (d.spsLen > 0 && d.ppsLen > 0) ctx->setsKnown.store(1);
    const int rc = fn();
    if (rc == TOVANTA_OK) {
        pthread_mutex_lock(&ctx->configLock);
        ctx->started.store(1);
        send_stored_config(ctx);
        pthread_mutex_unlock(&ctx->configLock);
    }
    return rc;
}

// One buffer of either push: configuration, or a frame classified and queued. data holds
// len bytes; timeUs < 0 leaves the frame unstamped; precisionUs is how coarse the stamps are (0:
// exact).
int push_buffer(JNI_PUSHER_CTX_T *ctx, unsigned char *data, uint32_t len, int64_t timeUs, int32_t flags,
                uint32_t precisionUs = 0) {
    const bool audio = (flags & tv::kJniFlagAudio) != 0;
    const uint32_t codec = ctx->mediaDesc.videoCodec;
    if ((flags & tv::kJniFlagCodecConfig) != 0 || (!audio && tv::jni_is_video_config(codec, data, len)))
        return take_config(ctx, audio, data, len);
    if (ctx->pushEnabled.load() == 0) {
        ctx->droppedNotConnected[audio ? 1 : 0].fetch_add(1);
        return TOVANTA_ERR_NOT_CONNECTED;
    }
    uint32_t type = 0;
    if (!audio) {
        const bool annexB = codec == VIDEO_CODEC_H264 || codec == VIDEO_CODEC_H265;
        if (annexB ? len <= 4 : len == 0) {
            TV_LOGJ("push: video frame of %u bytes has no NAL header\n", len);
            return TOVANTA_ERR_INVALID;
        }
        bool leads = false;
        type = tv::jni_classify(codec, data, len, (flags & tv::kJniFlagKeyFrame) != 0, ctx->setsKnown.load() != 0,
                                &leads);
        if (leads) ctx->setsKnown.store(1);
    }
    MEDIA_FRAME_T f = tv::jni_make_frame_us(data, len, timeUs, audio ? MEDIA_TYPE_AUDIO : MEDIA_TYPE_VIDEO, type);
    return tv::push_frame_coarse(ctx->sessionHandle, &f, precisionUs);
}

void free_ctx(JNIEnv *env, JNI_PUSHER_CTX_T *ctx) {
    if (ctx->callbackObject != nullptr) env->DeleteGlobalRef(ctx->callbackObject);
    pthread_mutex_destroy(&ctx->configLock);
    pthread_mutex_destroy(&ctx->callbackLock);
    free(ctx);
}

}  // namespace

// Destructor of the per-thread environment key: a thread the bridge attached leaves the VM
// when it ends. Not exported.
extern "C" void jni_detach_thread(void *) {
    JavaVM *vm = g_vm.load();
    if (vm != nullptr) vm->DetachCurrentThread();
}

namespace {

// The JNIEnv of the calling thread, attached to the VM (as threadName) when it is not yet.
JNIEnv *env_of_thread(const char *threadName) {
    JavaVM *vm = g_vm.load();
    if (vm == nullptr || !g_envKeyReady.load()) return nullptr;
    if (void *stored = pthread_getspecific(g_envKey)) return static_cast<JNIEnv *>(stored);
    JNIEnv *env = nullptr;
    // Threads the VM knows (Java threads) are looked up each time and never stored.
    if (vm->GetEnv(reinterpret_cast<void **>(&env), JNI_VERSION_1_4) == JNI_OK) return env;
    JavaVMAttachArgs args;
    args.version = JNI_VERSION_1_4;
    args.name = const_cast<char *>(threadName);
    args.group = nullptr;
    if (attach(vm, &env, &args) != JNI_OK) return nullptr;
    if (pthread_setspecific(g_envKey, env) != 0) {
        vm->DetachCurrentThread();
        return nullptr;
    }
    return env;
}

// An event to the Java callback of ctx, on the calling thread.
int deliver_event(JNI_PUSHER_CTX_T *ctx, int event) {
    // One line per event, FRAME_SENT included: debug, under the library's log level.
    TV_LOGJD("jni_callback ctx[%p] event[%d]\n", static_cast<void *>(ctx), event);
    if (ctx == nullptr) return 0;
    JNIEnv *env = env_of_thread(kThreadName);
    if (env == nullptr) return 0;
    // JNI may not be used under a pending exception; it belongs to the Java caller.
    if (env->ExceptionCheck()) {
        TV_LOGJ("exception pending; event %d not delivered\n", event);
        return 0;
    }
    pthread_mutex_lock(&ctx->callbackLock);
    if (ctx->callbackObject != nullptr) call_on_callback(env, ctx, event);
    return pthread_mutex_unlock(&ctx->callbackLock);
}

}  // namespace

extern "C" {

jint JNI_OnLoad(JavaVM *vm, void *) {
    return tv::guard("JNI_OnLoad", -1, [&]() -> jint {
        g_vm.store(vm);
        JNIEnv *env = nullptr;
        if (vm == nullptr || vm->GetEnv(reinterpret_cast<void **>(&env), JNI_VERSION_1_4) != JNI_OK) return -1;
        pthread_mutex_lock(&g_keyLock);
        bool ready = g_envKeyReady.load();
        if (!ready && pthread_key_create(&g_envKey, jni_detach_thread) == 0) {
            ready = true;
            g_envKeyReady.store(true);
        }
        pthread_mutex_unlock(&g_keyLock);
        if (ready) tv::guard_void("JNI_OnLoad", [&] { jni_bind_classes(env); });
        return ready ? JNI_VERSION_1_4 : -1;
    });
}

JavaVM *libvlc_get_jvm(void) {
    return tv::guard("libvlc_get_jvm", static_cast<JavaVM *>(nullptr), [&] { return g_vm.load(); });
}

JNIEnv *jni_get_env(const char *threadName) {
    return tv::guard("jni_get_env", static_cast<JNIEnv *>(nullptr), [&] { return env_of_thread(threadName); });
}

int jni_callback(JNI_PUSHER_CTX_T *ctx, int event) {
    return tv::guard("jni_callback", 0, [&] { return deliver_event(ctx, event); });
}

int __Tovanta_Callback(int, int event, void *payload, void *userPtr) {
    return tv::guard("__Tovanta_Callback", 0, [&] {
        if (userPtr == nullptr) return 0;
        JNI_PUSHER_CTX_T *ctx = static_cast<JNI_PUSHER_CTX_T *>(userPtr);
        // An event inside a call of the binding (a push that sent its own frame) comes on the
        // caller's thread, which is no push thread.
        if (t_refsHeld == 0) t_eventThreadOf = ctx;
        deliver_event(ctx, event);
        if (payload != nullptr) status_callback(ctx, event, payload);
        // Only this thread writes the flag, after Java has seen the event.
        ctx->pushEnabled.store(tv::jni_push_enabled_after(ctx->pushEnabled.load(), event));
        return 0;
    });
}

jlong JNICALL Java_org_brisnel_push_Tovanta_init(JNIEnv *env, jobject, jobject, jstring, jobject callback) {
    return tv::guard("Java_org_brisnel_push_Tovanta_init", static_cast<jlong>(0), [&]() -> jlong {
        JNI_PUSHER_CTX_T *ctx = static_cast<JNI_PUSHER_CTX_T *>(calloc(1, sizeof(JNI_PUSHER_CTX_T)));
        if (ctx == nullptr) {
            TV_LOGJ("init: no memory for the context\n");
            return 0;
        }
        if (pthread_mutex_init(&ctx->callbackLock, nullptr) != 0) {
            TV_LOGJ("init: callback lock not created\n");
            free(ctx);
            return 0;
        }
        if (pthread_mutex_init(&ctx->configLock, nullptr) != 0) {
            TV_LOGJ("init: configuration lock not created\n");
            pthread_mutex_destroy(&ctx->callbackLock);
            free(ctx);
            return 0;
        }
        if (callback != nullptr) {
            ctx->callbackObject = env->NewGlobalRef(callback);
            if (ctx->callbackObject == nullptr) {
                TV_LOGJ("init: no global reference for the callback\n");
                free_ctx(env, ctx);
                return 0;
            }
            ctx->callbackIsInterface =
                g_callbackClass != nullptr && env->IsInstanceOf(callback, g_callbackClass) ? 1u : 0u;
        }
        deliver_event(ctx, PUSH_EVENT_CONNECTING);
        ctx->sessionHandle = Tovanta_Create();
        if (ctx->sessionHandle == nullptr) {
            TV_LOGJ("init: no memory for the session\n");
            free_ctx(env, ctx);
            return 0;
        }
        Tovanta_SetEventCallback(ctx->sessionHandle, __Tovanta_Callback, 0, ctx);
        const int64_t handle = tv::handle_add(ctx);
        if (handle == 0) {
            TV_LOGJ("init: %u pushers exist already; stop one first\n", tv::kJniHandleSlots);
            Tovanta_Release(ctx->sessionHandle);
            free_ctx(env, ctx);
        }
        return static_cast<jlong>(handle);
    });
}

void JNICALL Java_org_brisnel_push_Tovanta_setMediaInfo(JNIEnv *, jobject, jlong handle, jint videoCodec,
                                                        jint videoFps, jint audioCodec, jint channels,
                                                        jint samplerate, jint bitsPerSample) {
    tv::guard_void("Java_org_brisnel_push_Tovanta_setMediaInfo", [&] {
        CtxRef ref(handle);
        JNI_PUSHER_CTX_T *ctx = ref.get();
        if (ctx == nullptr) return;
        tv::jni_set_media_info(&ctx->mediaDesc, videoCodec, videoFps, audioCodec, channels, samplerate,
                               bitsPerSample);
    });
}

void JNICALL Java_org_brisnel_push_Tovanta_start(JNIEnv *env, jobject, jlong handle, jstring serverAddr,
                                                 jstring port, jstring streamName, jint transport) {
    tv::guard_void("Java_org_brisnel_push_Tovanta_start", [&] {
        CtxRef ref(handle);
        JNI_PUSHER_CTX_T *ctx = ref.get();
        if (ctx == nullptr) return;
        if (serverAddr == nullptr || port == nullptr || streamName == nullptr) {
            TV_LOGJ("start: server address, port and stream name are required\n");
            return;
        }
        tv::jni_apply_default_desc(&ctx->mediaDesc);
        const char *addr = env->GetStringUTFChars(serverAddr, nullptr);
        const char *portText = addr ? env->GetStringUTFChars(port, nullptr) : nullptr;
        const char *name = portText ? env->GetStringUTFChars(streamName, nullptr) : nullptr;
        if (name != nullptr) {
            uint32_t mode = tv::jni_transport(transport);
            int32_t portNum = tv::jni_port(portText);
            // The session refuses port 0, so an unusable port text starts nothing.
            start_session(ctx, [&] {
                return Tovanta_StartStream(ctx->sessionHandle, addr, static_cast<uint16_t>(portNum), name, mode, "",
                                           "", &ctx->mediaDesc, kQueueSizeKB, 0);
            });
        } else {
            TV_LOGJ("start: no memory for the arguments\n");  // OutOfMemoryError is pending
        }
        if (addr != nullptr) env->ReleaseStringUTFChars(serverAddr, addr);
        if (portText != nullptr) env->ReleaseStringUTFChars(port, portText);
        if (name != nullptr) env->ReleaseStringUTFChars(streamName, name);
    });
}

jint JNICALL Java_org_brisnel_push_Tovanta_startUrl(JNIEnv *env, jobject, jlong handle, jstring url, jint transport) {
    return tv::guard("Java_org_brisnel_push_Tovanta_startUrl", static_cast<jint>(TOVANTA_ERR_HANDLE), [&]() -> jint {
        CtxRef ref(handle);
        JNI_PUSHER_CTX_T *ctx = ref.get();
        if (ctx == nullptr) return TOVANTA_ERR_HANDLE;
        if (url == nullptr) {
            TV_LOGJ("startUrl: a URL is required\n");
            return TOVANTA_ERR_HANDLE;
        }
        tv::jni_apply_default_desc(&ctx->mediaDesc);
        const char *text = env->GetStringUTFChars(url, nullptr);
        if (text == nullptr) {
            TV_LOGJ("startUrl: no memory for the URL\n");  // OutOfMemoryError is pending
            return TOVANTA_ERR_INVALID;
        }
        const int rc = start_session(ctx, [&] {
            return Tovanta_StartUrl(ctx->sessionHandle, text, tv::jni_transport(transport), &ctx->mediaDesc,
                                    kQueueSizeKB);
        });
        env->ReleaseStringUTFChars(url, text);
        return rc;
    });
}

void JNICALL Java_org_brisnel_push_Tovanta_push(JNIEnv *env, jobject, jlong handle, jbyteArray data,
                                                jint offset, jint length, jlong timestampMs, jint type) {
    tv::guard_void("Java_org_brisnel_push_Tovanta_push", [&] {
        CtxRef ref(handle);
        JNI_PUSHER_CTX_T *ctx = ref.get();
        if (ctx == nullptr) return;
        if (data == nullptr) {
            TV_LOGJ("push: no frame array\n");
            return;
        }
        switch (tv::jni_check_slice(env->GetArrayLength(data), offset, length, type)) {
            case tv::JniSlice::kOk: break;
            case tv::JniSlice::kOutOfRange:
                TV_LOGJ("push: offset %d length %d outside the array\n", offset, length);
                return;
            case tv::JniSlice::kShortVideo:
                TV_LOGJ("push: video frame of %d bytes has no NAL header\n", length);
                return;
        }
        jbyte *elems = env->GetByteArrayElements(data, nullptr);
        if (elems == nullptr) return;  // OutOfMemoryError is pending
        const int64_t us = timestampMs >= 0 && timestampMs <= INT64_MAX / 1000 ? timestampMs * 1000 : -1;
        // Java stamps in milliseconds: the timeline takes them as that coarse.
        push_buffer(ctx, reinterpret_cast<unsigned char *>(elems) + offset, static_cast<uint32_t>(length), us,
                    type == 0 ? tv::kJniFlagAudio : 0, kJavaStampPrecisionUs);
        // Nothing was written; copying back would undo concurrent writes by Java.
        env->ReleaseByteArrayElements(data, elems, JNI_ABORT);
    });
}

jint JNICALL Java_org_brisnel_push_Tovanta_setLogLevel(JNIEnv *, jclass, jint level) {
    return tv::guard("Java_org_brisnel_push_Tovanta_setLogLevel", TOVANTA_ERR_HANDLE, [&]() -> jint {
        return Tovanta_SetLogLevel(level);
    });
}

void JNICALL Java_org_brisnel_push_Tovanta_setAacRawAu(JNIEnv *, jobject, jlong handle, jboolean raw) {
    tv::guard_void("Java_org_brisnel_push_Tovanta_setAacRawAu", [&] {
        CtxRef ref(handle);
        JNI_PUSHER_CTX_T *ctx = ref.get();
        if (ctx == nullptr) return;
        Tovanta_SetOption(ctx->sessionHandle, TOVANTA_OPT_AAC_RAW_AU, raw ? 1 : 0);
    });
}

jboolean JNICALL Java_org_brisnel_push_Tovanta_stats(JNIEnv *env, jobject, jlong handle, jlongArray values) {
    return tv::guard("Java_org_brisnel_push_Tovanta_stats", static_cast<jboolean>(JNI_FALSE), [&]() -> jboolean {
        CtxRef ref(handle);
        JNI_PUSHER_CTX_T *ctx = ref.get();
        if (ctx == nullptr) return JNI_FALSE;
        if (values == nullptr || env->GetArrayLength(values) < tv::kJniStatsValues) {
            TV_LOGJ("stats: no room for %d values\n", tv::kJniStatsValues);
            return JNI_FALSE;
        }
        TOVANTA_STATS_T st;
        memset(&st, 0, sizeof st);
        st.size = sizeof st;
        if (Tovanta_GetStats(ctx->sessionHandle, &st) != TOVANTA_OK) return JNI_FALSE;
        const uint32_t dropped[2] = {ctx->droppedNotConnected[0].load(), ctx->droppedNotConnected[1].load()};
        int64_t v[tv::kJniStatsValues];
        const int n = tv::jni_stats_values(st, dropped, v, tv::kJniStatsValues);
        static_assert(sizeof(jlong) == sizeof(int64_t), "jlong is 64 bits");
        env->SetLongArrayRegion(values, 0, n, reinterpret_cast<const jlong *>(v));
        return JNI_TRUE;
    });
}

void JNICALL Java_org_brisnel_push_Tovanta_stopPush(JNIEnv *env, jobject, jlong handle) {
    tv::guard_void("Java_org_brisnel_push_Tovanta_stopPush", [&] {
        void *named = tv::handle_peek(handle);
        if (named == nullptr) return;
        if (t_inCallback == named || t_eventThreadOf == named) {
            // The push thread would wait for itself to end.
            TV_LOGJ("stopPush: called on the pusher's own thread (from its callback); ignored\n");
            return;
        }
        if (t_refsHeld > 0) {
            TV_LOGJ("stopPush: called from a log callback inside another call of the binding; ignored\n");
            return;
        }
        // From here no call finds the context; the ones that found it have returned.
        JNI_PUSHER_CTX_T *ctx = static_cast<JNI_PUSHER_CTX_T *>(tv::handle_close(handle));
        if (ctx == nullptr) return;
        Tovanta_StopStream(ctx->sessionHandle);
        Tovanta_Release(ctx->sessionHandle);
        free_ctx(env, ctx);
    });
}

}  // extern "C"

namespace {

// --- methods registered at load, not exported ----------------------------------------------

jint JNICALL start_port(JNIEnv *env, jobject, jlong handle, jstring serverAddr, jint port, jstring streamName,
                        jint transport) {
    return tv::guard("Tovanta.start", static_cast<jint>(TOVANTA_ERR_HANDLE), [&]() -> jint {
        CtxRef ref(handle);
        JNI_PUSHER_CTX_T *ctx = ref.get();
        if (ctx == nullptr) return TOVANTA_ERR_HANDLE;
        if (serverAddr == nullptr || streamName == nullptr || port < 1 || port > kMaxPort) {
            TV_LOGJ("start: a server address, a port of 1 to %d and a stream name are required\n", kMaxPort);
            return TOVANTA_ERR_HANDLE;
        }
        tv::jni_apply_default_desc(&ctx->mediaDesc);
        const char *addr = env->GetStringUTFChars(serverAddr, nullptr);
        const char *name = addr ? env->GetStringUTFChars(streamName, nullptr) : nullptr;
        int rc = TOVANTA_ERR_INVALID;
        if (name != nullptr) {
            rc = start_session(ctx, [&] {
                return Tovanta_StartStream(ctx->sessionHandle, addr, static_cast<uint16_t>(port), name,
                                           tv::jni_transport(transport), "", "", &ctx->mediaDesc, kQueueSizeKB, 0);
            });
        } else {
            TV_LOGJ("start: no memory for the arguments\n");  // OutOfMemoryError is pending
        }
        if (addr != nullptr) env->ReleaseStringUTFChars(serverAddr, addr);
        if (name != nullptr) env->ReleaseStringUTFChars(streamName, name);
        return rc;
    });
}

// A direct ByteBuffer, read in place.
jint JNICALL push_direct(JNIEnv *env, jobject, jlong handle, jobject buffer, jint offset, jint size, jlong timeUs,
                         jint flags) {
    return tv::guard("Tovanta.push", static_cast<jint>(TOVANTA_ERR_INVALID), [&]() -> jint {
        CtxRef ref(handle);
        JNI_PUSHER_CTX_T *ctx = ref.get();
        if (ctx == nullptr) return TOVANTA_ERR_HANDLE;
        if ((flags & tv::kJniFlagEndOfStream) != 0 && size == 0) return TOVANTA_OK;
        auto *base = buffer != nullptr ? static_cast<unsigned char *>(env->GetDirectBufferAddress(buffer)) : nullptr;
        const jlong capacity = base != nullptr ? env->GetDirectBufferCapacity(buffer) : -1;
        if (base == nullptr || !tv::jni_range_ok(capacity, offset, size)) {
            TV_LOGJ("push: offset %d size %d outside the buffer (capacity %lld)\n", offset, size,
                    static_cast<long long>(capacity));
            return TOVANTA_ERR_INVALID;
        }
        return push_buffer(ctx, base + offset, static_cast<uint32_t>(size), timeUs, flags);
    });
}

// A heap buffer's array (offset already moved by the buffer's arrayOffset).
jint JNICALL push_array(JNIEnv *env, jobject, jlong handle, jbyteArray data, jint offset, jint size, jlong timeUs,
                        jint flags) {
    return tv::guard("Tovanta.push", static_cast<jint>(TOVANTA_ERR_INVALID), [&]() -> jint {
        CtxRef ref(handle);
        JNI_PUSHER_CTX_T *ctx = ref.get();
        if (ctx == nullptr) return TOVANTA_ERR_HANDLE;
        if ((flags & tv::kJniFlagEndOfStream) != 0 && size == 0) return TOVANTA_OK;
        if (data == nullptr || !tv::jni_range_ok(env->GetArrayLength(data), offset, size)) {
            TV_LOGJ("push: offset %d size %d outside the array\n", offset, size);
            return TOVANTA_ERR_INVALID;
        }
        jbyte *elems = env->GetByteArrayElements(data, nullptr);
        if (elems == nullptr) return TOVANTA_ERR_INVALID;  // OutOfMemoryError is pending
        const int rc =
            push_buffer(ctx, reinterpret_cast<unsigned char *>(elems) + offset, static_cast<uint32_t>(size), timeUs, flags);
        env->ReleaseByteArrayElements(data, elems, JNI_ABORT);
        return rc;
    });
}

jint JNICALL set_option(JNIEnv *, jobject, jlong handle, jint option, jlong value) {
    return tv::guard("Tovanta.setOption", static_cast<jint>(TOVANTA_ERR_HANDLE), [&]() -> jint {
        if (handle == 0) return Tovanta_SetOption(nullptr, option, value);  // the process-wide options
        CtxRef ref(handle);
        JNI_PUSHER_CTX_T *ctx = ref.get();
        if (ctx == nullptr) return TOVANTA_ERR_HANDLE;
        return Tovanta_SetOption(ctx->sessionHandle, option, value);
    });
}

jint JNICALL set_option_string(JNIEnv *env, jobject, jlong handle, jint option, jstring value) {
    return tv::guard("Tovanta.setOptionString", static_cast<jint>(TOVANTA_ERR_HANDLE), [&]() -> jint {
        CtxRef ref(handle);
        JNI_PUSHER_CTX_T *ctx = ref.get();
        if (ctx == nullptr) return TOVANTA_ERR_HANDLE;
        if (value == nullptr) return Tovanta_SetOptionString(ctx->sessionHandle, option, nullptr);
        const char *text = env->GetStringUTFChars(value, nullptr);
        if (text == nullptr) return TOVANTA_ERR_INVALID;  // OutOfMemoryError is pending
        const int rc = Tovanta_SetOptionString(ctx->sessionHandle, option, text);
        env->ReleaseStringUTFChars(value, text);
        return rc;
    });
}

void JNICALL set_log_callback(JNIEnv *env, jclass, jobject target) {
    tv::guard_void("Tovanta.setLogCallback", [&] {
        if (t_inJavaLog) return;  // the swap waits for the calls in flight, this one among them
        jobject ref = target != nullptr ? env->NewGlobalRef(target) : nullptr;
        if (target != nullptr && ref == nullptr) return;  // OutOfMemoryError is pending
        jobject old;
        {
            std::lock_guard<std::mutex> g(g_logTargetLock);
            Tovanta_SetLogCallback(ref != nullptr ? java_log : nullptr, ref);
            old = g_logTarget;
            g_logTarget = ref;
        }
        // The library calls the old target no more once the swap has returned.
        if (old != nullptr) env->DeleteGlobalRef(old);
    });
}

// Method IDs through the interfaces, and the methods the jar has beyond the exported ones.
// A class that is missing (an older jar) leaves its part out; nothing else depends on it.
void jni_bind_classes(JNIEnv *env) {
    auto find = [env](const char *name) -> jclass {
        jclass c = env->FindClass(name);
        if (c == nullptr) env->ExceptionClear();
        return c;
    };
    if (jclass cb = find("org/brisnel/push/TovantaCallback")) {
        jmethodID onCallback = env->GetMethodID(cb, "onCallback", "(I)V");
        if (onCallback == nullptr) env->ExceptionClear();
        jmethodID onStatus = env->GetMethodID(cb, "onStatus", "(IILjava/lang/String;)V");
        if (onStatus == nullptr) env->ExceptionClear();
        if (g_callbackClass == nullptr && onCallback != nullptr) {
            g_onCallback = onCallback;
            g_onStatus = onStatus;
            g_callbackClass = static_cast<jclass>(env->NewGlobalRef(cb));
        }
        env->DeleteLocalRef(cb);
    }
    if (jclass lg = find("org/brisnel/push/TovantaLog")) {
        g_onLog = env->GetMethodID(lg, "onLog", "(ILjava/lang/String;Ljava/lang/String;)V");
        if (g_onLog == nullptr) env->ExceptionClear();
        env->DeleteLocalRef(lg);
    }
    jclass api = find("org/brisnel/push/Tovanta");
    if (api == nullptr) return;
    const JNINativeMethod methods[] = {
        {const_cast<char *>("startPort"), const_cast<char *>("(JLjava/lang/String;ILjava/lang/String;I)I"),
         reinterpret_cast<void *>(start_port)},
        {const_cast<char *>("pushDirect"), const_cast<char *>("(JLjava/nio/ByteBuffer;IIJI)I"),
         reinterpret_cast<void *>(push_direct)},
        {const_cast<char *>("pushArray"), const_cast<char *>("(J[BIIJI)I"), reinterpret_cast<void *>(push_array)},
        {const_cast<char *>("setOption"), const_cast<char *>("(JIJ)I"), reinterpret_cast<void *>(set_option)},
        {const_cast<char *>("setOptionString"), const_cast<char *>("(JILjava/lang/String;)I"),
         reinterpret_cast<void *>(set_option_string)},
        {const_cast<char *>("setLogCallback"), const_cast<char *>("(Lorg/brisnel/push/TovantaLog;)V"),
         reinterpret_cast<void *>(set_log_callback)},
    };
    // One at a time: a method an older jar lacks does not keep the others out.
    for (const JNINativeMethod &m : methods) {
        if (env->RegisterNatives(api, &m, 1) != JNI_OK) {
            env->ExceptionClear();
            TV_LOGJ("JNI_OnLoad: Tovanta.%s not bound\n", m.name);
        }
    }
    env->DeleteLocalRef(api);
}

}  // namespace
