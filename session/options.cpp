/*
 * Checks option ids and values against one table, stores them, and hands them back to the code
 * that uses them. Integer options live in the session as a value plus a bit in a set mask, and
 * reading one without its bit gives the table's default. Text options sit in fixed slots of the
 * session, copied in and out under paramLock. Process-wide options have their own atomics, are set
 * with a null handle, and are read without a session. Refused settings are logged and leave the
 * stored value as it was.
 */
#include "session/options.h"

#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/guard.h"
#include "platform/log.h"
#include "tovanta/options.h"

namespace tv {
namespace {

// Negative, so the textSlot >= 0 tests never take it for a text slot, and different from the -1 of
// integer options.
constexpr int kProcessWide = -2;

// One row of the rules for an option: the setters enforce min and max, both ends included, for
// integer and process-wide options; text rows leave them at 0.
struct OptionSpec {
    int64_t min;
    int64_t max;
    // What option() returns until a value is set. Process-wide options don't consult it: they read
    // as 0 until set.
    int64_t def;
    int textSlot;  // -1: an integer option; kProcessWide; else the index into optionText
    // Used in log lines, and a null name marks an id as unknown.
    const char *name;
};

// Indexed by option id; id 0 is unused.
constexpr OptionSpec kOptions[TOVANTA_OPT_COUNT] = {
    {0, 0, 0, -1, nullptr},
    {0, 1000000, 0, -1, "max attempts"},
    {50, 60000, 500, -1, "congestion threshold"},
    {0, 600000, 0, -1, "latency cap"},
    {0, 1, 0, -1, "back-off"},
    {500, 600000, 30000, -1, "back-off cap"},
    {0, 1, 1, -1, "TLS verification"},
    {0, 0, 0, 0, "TLS CA file"},
    {0, 0, 0, 1, "TLS CA directory"},
    {0, 1, 0, -1, "plain UDP with rtsps"},
    {0, 1, 1, -1, "raw AAC access units"},
    {0, 1, 0, -1, "in-band parameter sets"},
    {0, 1, 0, -1, "strict UDP"},
    {0, 65000, 0, -1, "RTP payload size"},
    {0, 600000, 1000, -1, "connect backlog bound"},
    {0, 0, 0, 2, "User-Agent"},
    {1024, 65535, 0, -1, "lowest UDP port"},
    {1024, 65535, 0, -1, "highest UDP port"},
    {0, 3600, 0, -1, "UDP watchdog"},
    {0, 100, 0, -1, "send delay"},
    {1, 8, 1, -1, "AAC frames per packet"},
    {0, 64, 0, kProcessWide, "I/O threads"},
    {0, 1, 0, kProcessWide, "raise the descriptor limit"},
    {0, 1, 0, -1, "sending from the caller's thread"},
};

// Indexed by option id like the table, though only process-wide ids are stored or read here.
// Static storage starts them at 0.
std::atomic<int64_t> g_process[TOVANTA_OPT_COUNT];
std::atomic<bool> g_nofileRaised{false};

// The range tests come first because they guard the table index; every other table lookup by id
// relies on this check having passed.
bool known(int id) { return id > 0 && id < TOVANTA_OPT_COUNT && kOptions[id].name != nullptr; }

}  // namespace

// Returns 0 when no size is set, leaving the default to the caller. The cap depends on the
// transport at the time of the call, so a large size is cut to kMaxUdpRtpPayload over UDP but kept
// whole over TCP.
int rtp_payload_max(const Session *s) {
    const int64_t v = option(s, TOVANTA_OPT_RTP_PAYLOAD);
    if (v == 0) return 0;
    return s->rtsp.transport == TRANSPORT_UDP && v > kMaxUdpRtpPayload ? kMaxUdpRtpPayload : static_cast<int>(v);
}

// Each bound falls back on its own: with only a minimum of 20000 set, the range is 20000 to 65535.
void udp_port_range(const Session *s, int *lo, int *hi) {
    const int64_t min = option(s, TOVANTA_OPT_UDP_PORT_MIN);
    const int64_t max = option(s, TOVANTA_OPT_UDP_PORT_MAX);
    *lo = min != 0 ? static_cast<int>(min) : 1024;
    *hi = max != 0 ? static_cast<int>(max) : 65535;
}

int64_t option(const Session *s, int id) {
    if (!known(id)) return 0;
    // Acquire pairs with the release in set_option: once the bit is seen, the relaxed load below
    // gets the value stored before it, or a later one.
    uint64_t set = __atomic_load_n(&s->optionSet, __ATOMIC_ACQUIRE);
    if ((set & (uint64_t{1} << id)) == 0) return kOptions[id].def;
    return __atomic_load_n(&s->optionValue[id], __ATOMIC_RELAXED);
}

// Leaves a terminated string in out whenever size is not 0, empty for an id that is not a text
// option. A longer text is cut: with size 8, ten characters come back as the first seven.
void option_text(Session *s, int id, char *out, size_t size) {
    if (size == 0) return;
    out[0] = '\0';
    if (!known(id) || kOptions[id].textSlot < 0) return;
    pthread_mutex_lock(&s->paramLock);
    const char *v = s->optionText[kOptions[id].textSlot];
    size_t n = strnlen(v, sizeof s->optionText[0]);
    if (n >= size) n = size - 1;
    memcpy(out, v, n);
    out[n] = '\0';
    pthread_mutex_unlock(&s->paramLock);
}

// Reached with a null handle, so an id that needs a session is reported as a null handle. A value
// out of range returns the same code, and only the log tells the two apart.
int set_process_option(int id, int64_t value) {
    if (!known(id) || kOptions[id].textSlot != kProcessWide) {
        TV_LOGW("Tovanta_SetOption: null handle\n");
        return TOVANTA_ERR_HANDLE;
    }
    const OptionSpec &o = kOptions[id];
    if (value < o.min || value > o.max) {
        TV_LOGW("Tovanta_SetOption: %s %lld outside %lld..%lld\n", o.name, static_cast<long long>(value),
                static_cast<long long>(o.min), static_cast<long long>(o.max));
        return TOVANTA_ERR_HANDLE;
    }
    g_process[id].store(value, std::memory_order_release);
    return TOVANTA_OK;
}

int64_t process_option(int id) {
    if (!known(id) || kOptions[id].textSlot != kProcessWide) return 0;
    return g_process[id].load(std::memory_order_acquire);
}

void apply_process_options() {
    // The order matters: the flag is taken only once the option is on, so earlier calls with it
    // off don't use up the single attempt. After that attempt, even a failed one, later calls
    // return here.
    if (process_option(TOVANTA_OPT_RAISE_NOFILE) == 0 || g_nofileRaised.exchange(true)) return;
    rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) {
        TV_LOGW("Tovanta: cannot read RLIMIT_NOFILE (%s)\n", strerror(errno));
        return;
    }
    if (rl.rlim_cur >= rl.rlim_max) {
        TV_LOGI("Tovanta: RLIMIT_NOFILE already at its hard limit %llu\n", static_cast<unsigned long long>(rl.rlim_max));
        return;
    }
    const rlim_t was = rl.rlim_cur;
    // A process may raise its soft limit up to the hard one without privileges, so the hard limit
    // is left alone.
    rl.rlim_cur = rl.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0) {
        TV_LOGW("Tovanta: cannot raise RLIMIT_NOFILE from %llu to %llu (%s)\n", static_cast<unsigned long long>(was),
                static_cast<unsigned long long>(rl.rlim_max), strerror(errno));
        return;
    }
    TV_LOGI("Tovanta: raised the soft RLIMIT_NOFILE from %llu to %llu\n", static_cast<unsigned long long>(was),
            static_cast<unsigned long long>(rl.rlim_max));
}

int set_option(Session *s, int id, int64_t value) {
    // Tested before the next check, which looks for textSlot >= 0 and would let -2 through; the
    // value would then land in the session, where process_option never looks.
    if (known(id) && kOptions[id].textSlot == kProcessWide) {
        TV_LOGW("Tovanta_SetOption: %s is process-wide (handle NULL)\n", kOptions[id].name);
        return TOVANTA_ERR_HANDLE;
    }
    if (!known(id) || kOptions[id].textSlot >= 0) {
        TV_LOGW("Tovanta_SetOption: unknown option %d\n", id);
        return TOVANTA_ERR_HANDLE;
    }
    const OptionSpec &o = kOptions[id];
    // 0 keeps the default form; a set size below kMinRtpPayload leaves no room for the data.
    const bool belowPayload = id == TOVANTA_OPT_RTP_PAYLOAD && value != 0 && value < kMinRtpPayload;
    // Needs its own test because the table's minimum for this option is 0, which the general range
    // check would accept along with the small sizes above it.
    if (belowPayload) {
        TV_LOGW("Tovanta_SetOption: %s %lld outside %lld..%lld (or 0)\n", o.name, static_cast<long long>(value),
                static_cast<long long>(kMinRtpPayload), static_cast<long long>(o.max));
        return TOVANTA_ERR_HANDLE;
    }
    // The port bounds take 0 for the default as well.
    const bool portDefault = (id == TOVANTA_OPT_UDP_PORT_MIN || id == TOVANTA_OPT_UDP_PORT_MAX) && value == 0;
    // For the port bounds 0 passes although the table starts at 1024, while 1023 is refused.
    if (!portDefault && (value < o.min || value > o.max)) {
        TV_LOGW("Tovanta_SetOption: %s %lld outside %lld..%lld\n", o.name, static_cast<long long>(value),
                static_cast<long long>(o.min), static_cast<long long>(o.max));
        return TOVANTA_ERR_HANDLE;
    }
    // The value goes in before its bit. The other way round, a reader on another thread could see
    // the bit and still load the old value.
    __atomic_store_n(&s->optionValue[id], value, __ATOMIC_RELAXED);
    __atomic_fetch_or(&s->optionSet, uint64_t{1} << id, __ATOMIC_RELEASE);
    return TOVANTA_OK;
}

// A null value counts as empty and clears the slot.
int set_option_text(Session *s, int id, const char *value) {
    if (!known(id) || kOptions[id].textSlot < 0) {  // integer and process-wide options alike
        TV_LOGW("Tovanta_SetOptionString: option %d takes no string\n", id);
        return TOVANTA_ERR_HANDLE;
    }
    size_t n = value == nullptr ? 0 : strnlen(value, sizeof s->optionText[0]);
    // strnlen stops at the slot size, so reaching it means the text and its terminator don't fit;
    // it is refused, not cut.
    if (n >= sizeof s->optionText[0]) {
        TV_LOGW("Tovanta_SetOptionString: %s longer than %d bytes\n", kOptions[id].name,
                static_cast<int>(sizeof s->optionText[0] - 1));
        return TOVANTA_ERR_HANDLE;
    }
    // The User-Agent goes into every request: a line break would end the header early.
    if (id == TOVANTA_OPT_USER_AGENT) {
        for (size_t i = 0; i < n; ++i) {
            // Unsigned, so bytes from 0x80 up, as in UTF-8, don't turn negative and fail the <
            // 0x20 test. A tab is refused too.
            const auto c = static_cast<unsigned char>(value[i]);
            if (c < 0x20 || c == 0x7F) {
                TV_LOGW("Tovanta_SetOptionString: User-Agent holds a control character (0x%02x at %u)\n", c,
                        static_cast<unsigned>(i));
                return TOVANTA_ERR_HANDLE;
            }
        }
    }
    pthread_mutex_lock(&s->paramLock);
    char *slot = s->optionText[kOptions[id].textSlot];
    // Clearing the whole slot supplies the terminator that the copy below leaves out, and removes
    // the tail of a longer earlier text.
    memset(slot, 0, sizeof s->optionText[0]);
    if (n > 0) memcpy(slot, value, n);
    pthread_mutex_unlock(&s->paramLock);
    return TOVANTA_OK;
}

}  // namespace tv

extern "C" {

int Tovanta_SetOption(TOVANTA_HANDLE handle, int option, int64_t value) {
    // A null handle is valid here and selects the process-wide options; the string setter refuses
    // it, since text is kept only in sessions.
    if (handle == nullptr) {
        return tv::guard("Tovanta_SetOption", TOVANTA_ERR_HANDLE,
                         [&] { return tv::set_process_option(option, value); });
    }
    return tv::guard("Tovanta_SetOption", TOVANTA_ERR_HANDLE,
                     [&] { return tv::set_option(tv::Session::of(handle), option, value); });
}

int Tovanta_SetOptionString(TOVANTA_HANDLE handle, int option, const char *value) {
    if (handle == nullptr) {
        TV_LOGW("Tovanta_SetOptionString: null handle\n");
        return TOVANTA_ERR_HANDLE;
    }
    return tv::guard("Tovanta_SetOptionString", TOVANTA_ERR_HANDLE,
                     [&] { return tv::set_option_text(tv::Session::of(handle), option, value); });
}

}  // extern "C"
