// Native methods of org.brisnel.push.Tovanta, and the bridge that brings session events back
// to Java's onCallback(int) (and onStatus(int, int, String) where the object has it) on
// whichever thread raises them.
#include "tovanta/tovanta_jni.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "jni/jni_rules.h"
#include "platform/guard.h"
#include "platform/log.h"
#include "session/ingest.h"
#include "tovanta/options.h"

#define TV_LOGJ(...) ::tv::log_print(::tv::kLogError, ::tv::kJniTag, __VA_ARGS__)

namespace {

constexpr const char *kThreadName = "libtovantajni";
constexpr int kQueueSizeKB = 1024;
constexpr uint32_t kJavaStampPrecisionUs = 1000;

std::atomic<JavaVM *> g_vm{nullptr};
pthread_key_t g_envKey;
std::atomic<bool> g_envKeyReady{false};
pthread_mutex_t g_keyLock = PTHREAD_MUTEX_INITIALIZER;

// The context whose onCallback runs on this thread; stopPush must not wait for itself.
thread_local JNI_PUSHER_CTX_T *t_inCallback = nullptr;

JNI_PUSHER_CTX_T *from_handle(jlong handle) {
    return reinterpret_cast<JNI_PUSHER_CTX_T *>(static_cast<intptr_t>(handle));
}

// A push counts itself in before it uses the context, so stopPush frees the context only after
// the pushes inside are done; one that finds stopPush begun returns at once.
class PushPass {
public:
    explicit PushPass(JNI_PUSHER_CTX_T *ctx) : ctx_(ctx) {
        ctx_->pushersInside.fetch_add(1, std::memory_order_seq_cst);
        open_ = ctx_->closing.load(std::memory_order_seq_cst) == 0;
    }
    ~PushPass() { ctx_->pushersInside.fetch_sub(1, std::memory_order_release); }
    PushPass(const PushPass &) = delete;
    PushPass &operator=(const PushPass &) = delete;
    bool open() const { return open_; }

private:
    JNI_PUSHER_CTX_T *ctx_;
    bool open_ = false;
};

jint attach(JavaVM *vm, JNIEnv **env, JavaVMAttachArgs *args) {
#if defined(__ANDROID__)
    return vm->AttachCurrentThread(env, args);
#else
    return vm->AttachCurrentThread(reinterpret_cast<void **>(env), args);
#endif
}

void call_on_callback(JNIEnv *env, JNI_PUSHER_CTX_T *ctx, int event) {
    jclass cls = env->GetObjectClass(ctx->callbackObject);
    if (cls == nullptr) return;
    jmethodID mid = env->GetMethodID(cls, "onCallback", "(I)V");
    if (mid == nullptr) {
        env->ExceptionClear();  // NoSuchMethodError
        TV_LOGJ("callback object has no onCallback(int); event %d not delivered\n", event);
    } else {
        JNI_PUSHER_CTX_T *outer = t_inCallback;
        t_inCallback = ctx;
        env->CallVoidMethod(ctx->callbackObject, mid, static_cast<jint>(event));
        t_inCallback = outer;
        if (env->ExceptionCheck()) {
            env->ExceptionClear();
            TV_LOGJ("onCallback(%d) threw; exception cleared\n", event);
        }
    }
    env->DeleteLocalRef(cls);
}

// onStatus(int event, int code, String text), for callback objects that have it.
void call_on_status(JNIEnv *env, JNI_PUSHER_CTX_T *ctx, int event, int code, const char *text) {
    jclass cls = env->GetObjectClass(ctx->callbackObject);
    if (cls == nullptr) return;
    jmethodID mid = env->GetMethodID(cls, "onStatus", "(IILjava/lang/String;)V");
    if (mid == nullptr) {
        env->ExceptionClear();  // NoSuchMethodError: an object with onCallback only
    } else {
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
    env->DeleteLocalRef(cls);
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
    JNIEnv *env = jni_get_env(kThreadName);
    if (env == nullptr || env->ExceptionCheck()) return;
    pthread_mutex_lock(&ctx->callbackLock);
    if (ctx->callbackObject != nullptr) call_on_status(env, ctx, event, code, text);
    pthread_mutex_unlock(&ctx->callbackLock);
}

}  // namespace

// Destructor of the per-thread environment key: a thread the bridge attached leaves the VM
// when it ends. Not exported.
extern "C" void jni_detach_thread(void *) {
    JavaVM *vm = g_vm.load();
    if (vm != nullptr) vm->DetachCurrentThread();
}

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
        return ready ? JNI_VERSION_1_4 : -1;
    });
}

JavaVM *libvlc_get_jvm(void) {
    return tv::guard("libvlc_get_jvm", static_cast<JavaVM *>(nullptr), [&] { return g_vm.load(); });
}

JNIEnv *jni_get_env(const char *threadName) {
    return tv::guard("jni_get_env", static_cast<JNIEnv *>(nullptr), [&]() -> JNIEnv * {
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
    });
}

int jni_callback(JNI_PUSHER_CTX_T *ctx, int event) {
    return tv::guard("jni_callback", 0, [&] {
        TV_LOGJ("jni_callback ctx[%p] event[%d]\n", static_cast<void *>(ctx), event);
        if (ctx == nullptr) return 0;
        JNIEnv *env = jni_get_env(kThreadName);
        if (env == nullptr) return 0;
        // JNI may not be used under a pending exception; it belongs to the Java caller.
        if (env->ExceptionCheck()) {
            TV_LOGJ("exception pending; event %d not delivered\n", event);
            return 0;
        }
        pthread_mutex_lock(&ctx->callbackLock);
        if (ctx->callbackObject != nullptr) call_on_callback(env, ctx, event);
        return pthread_mutex_unlock(&ctx->callbackLock);
    });
}

int __Tovanta_Callback(int, int event, void *payload, void *userPtr) {
    return tv::guard("__Tovanta_Callback", 0, [&] {
        if (userPtr == nullptr) return 0;
        JNI_PUSHER_CTX_T *ctx = static_cast<JNI_PUSHER_CTX_T *>(userPtr);
        jni_callback(ctx, event);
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
        if (callback != nullptr) {
            ctx->callbackObject = env->NewGlobalRef(callback);
            if (ctx->callbackObject == nullptr) {
                TV_LOGJ("init: no global reference for the callback\n");
                pthread_mutex_destroy(&ctx->callbackLock);
                free(ctx);
                return 0;
            }
        }
        jni_callback(ctx, PUSH_EVENT_CONNECTING);
        ctx->sessionHandle = Tovanta_Create();
        if (ctx->sessionHandle == nullptr) {
            TV_LOGJ("init: no memory for the session\n");
            if (ctx->callbackObject != nullptr) env->DeleteGlobalRef(ctx->callbackObject);
            pthread_mutex_destroy(&ctx->callbackLock);
            free(ctx);
            return 0;
        }
        Tovanta_SetEventCallback(ctx->sessionHandle, __Tovanta_Callback, 0, ctx);
        return static_cast<jlong>(reinterpret_cast<intptr_t>(ctx));
    });
}

void JNICALL Java_org_brisnel_push_Tovanta_setMediaInfo(JNIEnv *, jobject, jlong handle, jint videoCodec,
                                                        jint videoFps, jint audioCodec, jint channels,
                                                        jint samplerate, jint bitsPerSample) {
    tv::guard_void("Java_org_brisnel_push_Tovanta_setMediaInfo", [&] {
        JNI_PUSHER_CTX_T *ctx = from_handle(handle);
        if (ctx == nullptr) return;
        tv::jni_set_media_info(&ctx->mediaDesc, videoCodec, videoFps, audioCodec, channels, samplerate,
                               bitsPerSample);
    });
}

void JNICALL Java_org_brisnel_push_Tovanta_start(JNIEnv *env, jobject, jlong handle, jstring serverAddr,
                                                 jstring port, jstring streamName, jint transport) {
    tv::guard_void("Java_org_brisnel_push_Tovanta_start", [&] {
        JNI_PUSHER_CTX_T *ctx = from_handle(handle);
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
            Tovanta_StartStream(ctx->sessionHandle, addr, static_cast<uint16_t>(portNum), name, mode, "", "",
                                &ctx->mediaDesc, kQueueSizeKB, 0);
        } else {
            TV_LOGJ("start: no memory for the arguments\n");  // OutOfMemoryError is pending
        }
        if (addr != nullptr) env->ReleaseStringUTFChars(serverAddr, addr);
        if (portText != nullptr) env->ReleaseStringUTFChars(port, portText);
        if (name != nullptr) env->ReleaseStringUTFChars(streamName, name);
    });
}

void JNICALL Java_org_brisnel_push_Tovanta_startUrl(JNIEnv *env, jobject, jlong handle, jstring url, jint transport) {
    tv::guard_void("Java_org_brisnel_push_Tovanta_startUrl", [&] {
        JNI_PUSHER_CTX_T *ctx = from_handle(handle);
        if (ctx == nullptr) return;
        if (url == nullptr) {
            TV_LOGJ("startUrl: a URL is required\n");
            return;
        }
        tv::jni_apply_default_desc(&ctx->mediaDesc);
        const char *text = env->GetStringUTFChars(url, nullptr);
        if (text == nullptr) {
            TV_LOGJ("startUrl: no memory for the URL\n");  // OutOfMemoryError is pending
            return;
        }
        Tovanta_StartUrl(ctx->sessionHandle, text, tv::jni_transport(transport), &ctx->mediaDesc, kQueueSizeKB);
        env->ReleaseStringUTFChars(url, text);
    });
}

void JNICALL Java_org_brisnel_push_Tovanta_push(JNIEnv *env, jobject, jlong handle, jbyteArray data,
                                                jint offset, jint length, jlong timestampMs, jint type) {
    tv::guard_void("Java_org_brisnel_push_Tovanta_push", [&] {
        JNI_PUSHER_CTX_T *ctx = from_handle(handle);
        if (ctx == nullptr) return;
        PushPass pass(ctx);
        if (!pass.open() || ctx->pushEnabled.load() == 0) return;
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
        MEDIA_FRAME_T frame = tv::jni_make_frame(ctx->mediaDesc.videoCodec,
                                                 reinterpret_cast<unsigned char *>(elems) + offset,
                                                 static_cast<uint32_t>(length), timestampMs, type);
        // Java stamps in milliseconds: the timeline takes them as that coarse.
        tv::push_frame_coarse(ctx->sessionHandle, &frame, kJavaStampPrecisionUs);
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
        JNI_PUSHER_CTX_T *ctx = from_handle(handle);
        if (ctx == nullptr) return;
        Tovanta_SetOption(ctx->sessionHandle, TOVANTA_OPT_AAC_RAW_AU, raw ? 1 : 0);
    });
}

jboolean JNICALL Java_org_brisnel_push_Tovanta_stats(JNIEnv *env, jobject, jlong handle, jlongArray values) {
    return tv::guard("Java_org_brisnel_push_Tovanta_stats", static_cast<jboolean>(JNI_FALSE), [&]() -> jboolean {
        JNI_PUSHER_CTX_T *ctx = from_handle(handle);
        if (ctx == nullptr) return JNI_FALSE;
        if (values == nullptr || env->GetArrayLength(values) < tv::kJniStatsValues) {
            TV_LOGJ("stats: no room for %d values\n", tv::kJniStatsValues);
            return JNI_FALSE;
        }
        TOVANTA_STATS_T st;
        memset(&st, 0, sizeof st);
        st.size = sizeof st;
        if (Tovanta_GetStats(ctx->sessionHandle, &st) != TOVANTA_OK) return JNI_FALSE;
        int64_t v[tv::kJniStatsValues];
        const int n = tv::jni_stats_values(st, v, tv::kJniStatsValues);
        static_assert(sizeof(jlong) == sizeof(int64_t), "jlong is 64 bits");
        env->SetLongArrayRegion(values, 0, n, reinterpret_cast<const jlong *>(v));
        return JNI_TRUE;
    });
}

void JNICALL Java_org_brisnel_push_Tovanta_stopPush(JNIEnv *env, jobject, jlong handle) {
    tv::guard_void("Java_org_brisnel_push_Tovanta_stopPush", [&] {
        JNI_PUSHER_CTX_T *ctx = from_handle(handle);
        if (ctx == nullptr) return;
        if (t_inCallback == ctx) {
            // The push thread would wait for itself to end.
            TV_LOGJ("stopPush: called from onCallback of the same pusher; ignored\n");
            return;
        }
        ctx->closing.store(1, std::memory_order_seq_cst);
        while (ctx->pushersInside.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
        Tovanta_StopStream(ctx->sessionHandle);
        Tovanta_Release(ctx->sessionHandle);
        if (ctx->callbackObject != nullptr) env->DeleteGlobalRef(ctx->callbackObject);
        pthread_mutex_destroy(&ctx->callbackLock);
        free(ctx);
    });
}

}  // extern "C"
