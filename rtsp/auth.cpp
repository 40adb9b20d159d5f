/*
 * Picks the authentication challenge to answer from the header block of an RTSP response and
 * computes the Authorization value for it. strongest_challenge() walks the header lines,
 * split_challenges() cuts each WWW-Authenticate value into single challenges, and parse_one()
 * turns each of these into a Challenge with the help of parse_params(). authorization() then works
 * from that Challenge, the credentials and the request alone. Nothing is remembered between calls,
 * so the caller has to keep the nonce count and the client nonce.
 */
#include "rtsp/auth.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "rtsp/digest.h"
#include "rtsp/rtsp_internal.h"
#include "tovanta/rtsp.h"

namespace tv {
namespace auth {
namespace {

// The range need not be NUL-terminated, so its length is tested before a byte is read; `word` must
// be. tolower() is undefined for negative values, hence the casts.
bool iequal_prefix(const char *p, const char *end, const char *word) {
    size_t n = strlen(word);
    if (static_cast<size_t>(end - p) < n) return false;
    for (size_t i = 0; i < n; ++i)
        if (tolower(static_cast<unsigned char>(p[i])) != tolower(static_cast<unsigned char>(word[i])))
            return false;
    return true;
}

bool iequals(const std::string &a, const char *b) {
    return a.size() == strlen(b) && iequal_prefix(a.data(), a.data() + a.size(), b);
}

const char *skip_space(const char *p, const char *end) {
    while (p < end && (*p == ' ' || *p == '\t')) ++p;
    return p;
}

struct Param {
    std::string key, value;
};

// Parses `key=value` or `key="quoted"` pairs separated by commas, up to the end of the line.
std::vector<Param> parse_params(const char *p, const char *end) {
    std::vector<Param> out;
    while (p < end) {
        p = skip_space(p, end);
        while (p < end && *p == ',') p = skip_space(p + 1, end);
        const char *k = p;
        while (p < end && *p != '=' && *p != ',' && *p != ' ') ++p;
        Param prm;
        prm.key.assign(k, p);
        p = skip_space(p, end);
        if (p < end && *p == '=') {
            p = skip_space(p + 1, end);
            if (p < end && *p == '"') {
                ++p;
                // Commas and blanks inside the quotes belong to the value, and a backslash stands
                // for the character after it: "a\"b" gives a"b. Without a closing quote the value
                // runs to the end of the text.
                while (p < end && *p != '"') {
                    if (*p == '\\' && p + 1 < end) ++p;
                    prm.value.push_back(*p++);
                }
                if (p < end) ++p;
            } else {
                const char *v = p;
                while (p < end && *p != ',' && *p != ' ' && *p != '\t') ++p;
                prm.value.assign(v, p);
            }
        }
        // A word without '=' is kept with an empty value; a value without a name is dropped.
        if (!prm.key.empty()) out.push_back(prm);
        if (p == k) ++p;  // no progress on a stray character
    }
    return out;
}

// A challenge that cannot be answered comes back with Scheme::None, which never beats the best one
// found in strongest_challenge().
Challenge parse_one(const char *p, const char *end) {
    Challenge c;
    p = skip_space(p, end);
    // The name must be followed by a blank or the end, so a longer word that merely starts with
    // "Basic" does not match.
    if (iequal_prefix(p, end, "Basic") && (p + 5 == end || p[5] == ' ' || p[5] == '\t')) {
        for (const auto &prm : parse_params(p + 5, end))
            if (iequals(prm.key, "realm")) c.realm = prm.value;
        c.scheme = Scheme::Basic;
        return c;
    }
    if (!iequal_prefix(p, end, "Digest") || !(p + 6 == end || p[6] == ' ' || p[6] == '\t')) return c;
    bool qopGiven = false;
    // The algorithm parameter is optional in Digest, and its absence means MD5. A name not listed
    // below makes the whole challenge unusable.
    std::string algorithm = "MD5";
    for (const auto &prm : parse_params(p + 6, end)) {
        if (iequals(prm.key, "realm")) c.realm = prm.value;
        else if (iequals(prm.key, "nonce")) c.nonce = prm.value;
        else if (iequals(prm.key, "opaque")) c.opaque = prm.value;
        else if (iequals(prm.key, "algorithm")) algorithm = prm.value;
        else if (iequals(prm.key, "stale")) c.stale = iequals(prm.value, "true");
        else if (iequals(prm.key, "qop")) {
            qopGiven = true;
            // a list such as "auth,auth-int"
            const char *q = prm.value.c_str();
            const char *qe = q + prm.value.size();
            while (q < qe) {
                q = skip_space(q, qe);
                const char *t = q;
                while (q < qe && *q != ',') ++q;
                const char *te = q;
                while (te > t && (te[-1] == ' ' || te[-1] == '\t')) --te;
                // The length test keeps "auth-int" from passing as "auth" on its first four
                // letters.
                if (te - t == 4 && iequal_prefix(t, te, "auth")) c.qopAuth = true;
                if (q < qe) ++q;
            }
        }
    }
    // Digest cannot be answered without a nonce, nor when the server lists only qop values other
    // than "auth". With no qop at all the older response form without a count is used.
    if (c.nonce.empty() || (qopGiven && !c.qopAuth)) return Challenge{};
    if (iequals(algorithm, "MD5")) c.scheme = Scheme::DigestMd5;
    else if (iequals(algorithm, "MD5-sess")) c.scheme = Scheme::DigestMd5, c.sess = true;
    else if (iequals(algorithm, "SHA-256")) c.scheme = Scheme::DigestSha256;
    else if (iequals(algorithm, "SHA-256-sess")) c.scheme = Scheme::DigestSha256, c.sess = true;
    else return Challenge{};
    return c;
}

std::string hash(Scheme s, const std::string &text) {
    return s == Scheme::DigestSha256 ? digest::sha256_hex(text) : digest::md5_hex(text);
}

// Escapes quotes and backslashes, so a"b becomes "a\"b", and drops CR and LF, which would
// otherwise end the header line inside the value.
std::string quoted(const std::string &v) {
    std::string out = "\"";
    for (char ch : v) {
        if (ch == '"' || ch == '\\') out.push_back('\\');
        if (ch != '\r' && ch != '\n') out.push_back(ch);
    }
    out.push_back('"');
    return out;
}

// A header value split into its challenges: an item that begins with a token not followed by
// '=' starts a new one ("Basic realm=\"x\", Digest realm=\"x\", nonce=\"n\"").
std::vector<std::string> split_challenges(const char *p, const char *end) {
    std::vector<std::string> out;
    while (p < end) {
        // One comma-separated item, commas inside quotes kept.
        const char *item = p;
        bool quoted = false;
        while (p < end && (quoted || *p != ',')) {
            // An escaped character is stepped over, so \" does not close the quoted string.
            if (*p == '\\' && quoted && p + 1 < end) ++p;
            else if (*p == '"') quoted = !quoted;
            ++p;
        }
        const char *itemEnd = p;
        if (p < end) ++p;
        item = skip_space(item, itemEnd);
        if (item == itemEnd) continue;
        const char *t = item;
        while (t < itemEnd && *t != '=' && *t != ' ' && *t != '\t') ++t;
        // Blanks before the '=' are allowed: "realm = x" is still a parameter, while in "Digest
        // realm=x" the token Digest is followed by another word and opens a challenge.
        const bool param = skip_space(t, itemEnd) < itemEnd && *skip_space(t, itemEnd) == '=';
        // The first item opens a challenge whatever it looks like, as there is nothing to append
        // it to; parse_one() rejects it if no known scheme leads it.
        if (!param || out.empty()) {
            out.emplace_back(item, itemEnd);
        } else {
            out.back() += ", ";
            out.back().append(item, itemEnd);
        }
    }
    return out;
}

}  // namespace

Challenge strongest_challenge(const char *response, size_t len) {
    Challenge best;
    if (response == nullptr) return best;
    // Reading stops at len or at the first NUL, whichever comes first.
    const char *end = response + strnlen(response, len);
    const char *p = response;
    while (p < end) {
        const char *eol = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
        const char *lineEnd = eol ? eol : end;
        const char *trimmed = lineEnd;
        if (trimmed > p && trimmed[-1] == '\r') --trimmed;
        if (trimmed == p) break;  // the empty line ends the header block
        static const char kName[] = "WWW-Authenticate:";
        if (iequal_prefix(p, trimmed, kName)) {
            for (const std::string &one : split_challenges(p + sizeof kName - 1, trimmed)) {
                Challenge c = parse_one(one.data(), one.data() + one.size());
                // Relies on Scheme being ordered weakest first. The strict comparison keeps the
                // earlier of two challenges with the same scheme.
                if (c.scheme > best.scheme) best = c;
            }
        }
        p = eol ? eol + 1 : end;
    }
    return best;
}

std::string authorization(const Challenge &c, const std::string &user, const std::string &password,
                          const char *method, const char *uri, uint32_t nonceCount,
                          const std::string &cnonce) {
    if (c.scheme == Scheme::Basic) {
        std::string plain = user + ":" + password;
        // Four characters for each started group of three bytes, plus the NUL: "a:b" needs 5,
        // "a:bc" needs 9.
        std::vector<char> b64(4 * ((plain.size() + 2) / 3) + 1);
        tv::b64_encode(b64.data(), reinterpret_cast<const uint8_t *>(plain.data()), plain.size());
        return std::string("Basic ") + b64.data();
    }
    if (c.scheme != Scheme::DigestMd5 && c.scheme != Scheme::DigestSha256) return std::string();
    // Eight hex digits and the NUL; a count of 1 is written 00000001.
    char nc[9];
    snprintf(nc, sizeof nc, "%08x", nonceCount);
    // The hashes take the raw values; only the copies placed in the header are escaped by
    // quoted().
    std::string ha1 = hash(c.scheme, user + ":" + c.realm + ":" + password);
    if (c.sess) ha1 = hash(c.scheme, ha1 + ":" + c.nonce + ":" + cnonce);
    // Method and URI enter the hash, so a value made for one request does not fit another, and
    // `uri` must be the one in the request line.
    std::string ha2 = hash(c.scheme, std::string(method) + ":" + uri);
    std::string response = c.qopAuth
                               ? hash(c.scheme, ha1 + ":" + c.nonce + ":" + nc + ":" + cnonce + ":auth:" + ha2)
                               : hash(c.scheme, ha1 + ":" + c.nonce + ":" + ha2);
    std::string algorithm = c.scheme == Scheme::DigestSha256 ? "SHA-256" : "MD5";
    if (c.sess) algorithm += "-sess";
    std::string out = "Digest username=" + quoted(user) + ", realm=" + quoted(c.realm) +
                      ", nonce=" + quoted(c.nonce) + ", uri=" + quoted(uri) +
                      ", algorithm=" + algorithm + ", response=\"" + response + "\"";
    if (!c.opaque.empty()) out += ", opaque=" + quoted(c.opaque);
    if (c.qopAuth) out += ", qop=auth, nc=" + std::string(nc) + ", cnonce=\"" + cnonce + "\"";
    return out;
}

// Two 32-bit draws make 16 hex digits, which with the NUL fill the 17 bytes.
std::string make_cnonce() {
    std::random_device rd;
    char buf[17];
    snprintf(buf, sizeof buf, "%08x%08x", rd(), rd());
    return buf;
}

}  // namespace auth
}  // namespace tv
