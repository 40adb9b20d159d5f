// Authentication in the dialogue and the requests of a recording session (keep-alive, TEARDOWN)
// against the scripted peer.
//
// Golden Digest responses were computed with Python's hashlib from the RFC 2617 / RFC 7616
// example credentials, realms and nonces, with this test's URL, methods and nonce counts.
#include <cstring>
#include <string>
#include <vector>

#include "rtsp/auth.h"
#include "rtsp/keepalive.h"
#include "rtsp/rtsp_internal.h"
#include "scripted_peer.h"
#include "support/log_capture.h"
#include "tovanta/rtsp.h"

namespace {

using namespace rtsptest;

// No algorithm is named, which RFC 2617 defines as MD5, and the answers are expected to spell out
// algorithm=MD5. Like the other challenge constants it ends in CRLF, so that several can be joined
// into one header block; the stale-nonce test also relies on this when it cuts off the last two
// characters.
const std::string kRfc2617Challenge =
    "WWW-Authenticate: Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
    "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"\r\n";
// The word SHA-256 matters beyond the header itself: StrongestChallengeIsAnswered looks for it in
// the challenge text to choose the cnonce.
const std::string kRfc7616Sha256Challenge =
    "WWW-Authenticate: Digest realm=\"http-auth@example.org\", qop=\"auth, auth-int\", "
    "algorithm=SHA-256, nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", "
    "opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\"\r\n";
const std::string kBasicChallenge = "WWW-Authenticate: Basic realm=\"live\"\r\n";

// Adds only the empty line that ends the headers, so a non-empty challenge text must bring its own
// line ending. An empty one gives a 401 without any WWW-Authenticate header. The cseq must be that
// of the request being answered.
std::string unauthorized(int cseq, const std::string &challenges) {
    return "RTSP/1.0 401 Unauthorized\r\nCSeq: " + std::to_string(cseq) + "\r\n" + challenges + "\r\n";
}

// Digest value for the RFC 2617 example credentials on this test's URL.
std::string md5_value(const std::string &uri, int nc, const std::string &response,
                      const std::string &nonce = "dcd98b7102dd2f0e8b11d0f600bfb0c093") {
    // Eight hex digits and the terminating NUL: nc 1 becomes 00000001.
    char ncText[9];
    snprintf(ncText, sizeof ncText, "%08x", nc);
    // The response is passed in, not computed, because it hashes the method, URI, nonce and count
    // and so differs for each request. Tests compare the whole string, so the order of the fields
    // and the unquoted algorithm, qop and nc are part of what is checked.
    return "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", nonce=\"" + nonce + "\", uri=\"" + uri +
           "\", algorithm=MD5, response=\"" + response +
           "\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\", qop=auth, nc=" + ncText + ", cnonce=\"0a4f113b\"";
}

// Shared by the fixture and the tests. The cnonce goes into the Digest hash, so the golden
// responses hold only for the value they were computed with.
std::string g_cnonce = "0a4f113b";
// Reads the global at the time of the call, so a test can change g_cnonce after SetUp has
// installed this function.
std::string fixed_cnonce() { return g_cnonce; }

// The dialogue fixture with a predictable cnonce and the RFC 2617 example credentials in place.
// The scripted side plays the server: a test sends a request, reads it with sent() and feeds the
// reply through answer(), which may send the next request.
class RtspAuth : public RtspDialogue {
protected:
    // Also called by hand from tests that need several dialogues, so it must restore everything a
    // previous round may have changed, g_cnonce and the credentials included.
    void SetUp() override {
        RtspDialogue::SetUp();
        g_cnonce = "0a4f113b";
        tv::set_cnonce_source(&fixed_cnonce);
        credentials("Mufasa", "Circle Of Life");
    }
    void TearDown() override {
        // Undoes what SetUp did in reverse order: the cnonce source goes first, then the base
        // fixture.
        tv::set_cnonce_source(nullptr);
        RtspDialogue::TearDown();
    }
    void credentials(const char *user, const char *password) {
        // A fatal assertion leaves only this helper. When it fails inside SetUp, GoogleTest skips
        // the test body; when a test calls the helper directly, the failure is recorded but the
        // test runs on.
        ASSERT_EQ(tv::rtsp_set_credentials(&cred, user, password), 0);
    }

    // Sends ANNOUNCE, answers it with the challenge and returns the repeated ANNOUNCE.
    std::string challenged_announce(const std::string &challenges, std::string *first = nullptr) {
        // EXPECT is used here since the ASSERT macros need a function returning void. The 401
        // below carries CSeq 1, so the helper only suits the start of a dialogue.
        EXPECT_EQ(announce(), 0);
        std::string a1 = sent();
        // The first ANNOUNCE has to be read before the 401 is answered, so that the later sent()
        // returns the repetition alone.
        if (first != nullptr) *first = a1;
        EXPECT_EQ(answer(unauthorized(1, challenges), nullptr), 0);
        return sent();
    }

    // No log line holds the password or an Authorization value; every SEND line carries
    // the real length of its request with the value hidden.
    void expect_secrets_kept(const tvtest::LogCapture &log, const std::vector<std::string> &reqs,
                             const std::vector<std::string> &secrets) {
        // Every captured message is searched for every secret, not just the SEND lines, so a leak
        // through an error or status message is found too.
        for (const std::string &m : log.messages()) {
            for (const std::string &s : secrets) EXPECT_EQ(m.find(s), std::string::npos) << m;
        }
        for (const std::string &r : reqs) {
            // The length is taken from the request as it went over the wire and the text from its
            // masked form, so the two differ in size whenever an Authorization header is present.
            const std::string line = "SEND[" + std::to_string(r.size()) + "]\n" + tv::hide_authorization(r) + "\n";
            EXPECT_TRUE(log.contains(line)) << r;
        }
    }
};

// Returns the header's value without name and line end, or an empty string if there is none. The
// leading CRLF in the key ties the match to the start of a header line. If no line end follows,
// substr simply stops at the end of the text.
std::string authorization_of(const std::string &req) {
    const std::string key = "\r\nAuthorization: ";
    size_t at = req.find(key);
    if (at == std::string::npos) return "";
    at += key.size();
    return req.substr(at, req.find("\r\n", at) - at);
}

// Follows a whole session with two streams, where each 200 answer brings out the next request:
// ANNOUNCE 1 and 2, SETUP 3 and 4, RECORD 5.
TEST_F(RtspAuth, BasicRepeatsWithNextCSeqAndAuthorizesEveryLaterRequest) {
    // Has to come before the ANNOUNCE: the audio stream is what adds the second SETUP, for
    // streamid=1 on channels 2-3.
    with_audio();
    credentials("Aladdin", "open sesame");
    tvtest::LogCapture log;
    const std::string value = "Basic QWnyNUBtviimbOAlHOKfu7EeWG==";  // RFC 7617 section 2
    std::string a1;
    std::string a2 = challenged_announce(kBasicChallenge, &a1);
    // The expected repetition is the first request with only the CSeq line and the added
    // Authorization changed. Comparing the full text shows that the rest, body included, is
    // repeated byte for byte.
    std::string expected = a1;
    const std::string head = "CSeq: 1\r\n" + std::string(kUA);
    ASSERT_NE(expected.find(head), std::string::npos);
    expected.replace(expected.find(head), head.size(),
                     "CSeq: 2\r\n" + std::string(kUA) + "Authorization: " + value + "\r\n");
    EXPECT_EQ(a2, expected);
    EXPECT_FALSE(has(a1, "Authorization"));

    std::vector<std::string> reqs{a1, a2};
    int res = 0;
    // The answer to the second SETUP has no Session header, yet the RECORD after it must still
    // carry the session id learned earlier.
    for (const std::string &text : {ok(2, "Session: 12345678\r\n"), ok(3, "Session: 12345678\r\n"), ok(4)}) {
        ASSERT_EQ(answer(text, &res), 0);
        reqs.push_back(sent());
    }
    // The answer to RECORD ends the dialogue: it sets the result and no further request is read.
    EXPECT_EQ(answer(ok(5), &res), 0);
    EXPECT_EQ(res, TOVANTA_RECORD_ANSWERED);
    ASSERT_EQ(reqs.size(), 5u);
    EXPECT_EQ(reqs[2], std::string("SETUP rtsp://127.0.0.1:8554/live/streamid=0 RTSP/1.0\r\n"
                                   "Transport: RTP/AVP/TCP;unicast;mode=record;interleaved=0-1\r\n"
                                   "CSeq: 3\r\n") +
                           kUA + "Authorization: " + value + "\r\nSession: 12345678\r\n\r\n");
    EXPECT_EQ(reqs[3], std::string("SETUP rtsp://127.0.0.1:8554/live/streamid=1 RTSP/1.0\r\n"
                                   "Transport: RTP/AVP/TCP;unicast;mode=record;interleaved=2-3\r\n"
                                   "CSeq: 4\r\n") +
                           kUA + "Authorization: " + value + "\r\nSession: 12345678\r\n\r\n");
    EXPECT_EQ(reqs[4], std::string("RECORD rtsp://127.0.0.1:8554/live RTSP/1.0\r\n"
                                   "Range: npt=0.000-\r\n"
                                   "CSeq: 5\r\n") +
                           kUA + "Authorization: " + value + "\r\nSession: 12345678\r\n\r\n");
    EXPECT_TRUE(log.contains("RTSP 401: repeating the request with Basic authentication.\n"));
    // The Base64 text is searched for without its == padding, so it would also be found in a
    // message that dropped the padding.
    expect_secrets_kept(log, reqs, {"open sesame", "QWnyNUBtviimbOAlHOKfu7EeWG"});
    EXPECT_TRUE(log.any_contains("\r\nAuthorization: <hidden>\r\n"));

    // A new connection starts over: CSeq 1 and no Authorization until challenged again.
    ASSERT_EQ(announce(), 0);
    std::string again = sent();
    EXPECT_TRUE(has(again, "\r\nCSeq: 1\r\n"));
    EXPECT_FALSE(has(again, "Authorization"));
}

TEST_F(RtspAuth, DigestMd5AnswersEveryRequestWithItsMethodUriAndCount) {
    tvtest::LogCapture log;
    std::vector<std::string> reqs;
    // Only the repeated ANNOUNCE is kept, so reqs[i] has CSeq i + 2 and nonce count i + 1. The
    // unauthorized first request used up a CSeq but no count.
    reqs.push_back(challenged_announce(kRfc2617Challenge));
    EXPECT_TRUE(has(reqs[0], "\r\nCSeq: 2\r\n"));
    int res = 0;
    // Without audio there is a single SETUP, so these two answers bring out SETUP with CSeq 3 and
    // RECORD with CSeq 4.
    for (const std::string &text : {ok(2, "Session: 12345678;timeout=60\r\n"), ok(3, "Session: 12345678;timeout=60\r\n")}) {
        ASSERT_EQ(answer(text, &res), 0);
        reqs.push_back(sent());
    }
    ASSERT_EQ(answer(ok(4), &res), 0);
    EXPECT_EQ(res, TOVANTA_RECORD_ANSWERED);
    char buf[tv::kRequestBufSize];
    // Keep-alive and TEARDOWN are sent outside the answer cycle but must draw on the same CSeq and
    // nonce count, here 5 and 4, then 6 and 5.
    ASSERT_EQ(tv::rtsp_send_keepalive(&ctx, x, &cred, &sockets.rtspSock, buf, sizeof buf, kUrl), 0);
    reqs.push_back(sent());
    ASSERT_EQ(tv::rtsp_send_teardown(&ctx, x, &cred, &sockets.rtspSock, buf, sizeof buf, kUrl), 0);
    reqs.push_back(sent());

    const std::string url = kUrl;
    // SETUP signs the stream's URL and the others the session URL; the method is hashed as well,
    // so even requests with the same URL have different responses.
    const struct {
        const char *start;
        std::string value;
    } expected[] = {
        {"ANNOUNCE ", md5_value(url, 1, "d7db2e76027711afc62bf4eaf9f0f25d")},
        {"SETUP ", md5_value(url + "/streamid=0", 2, "e7a91ad208bceec47ef7bfac378da757")},
        {"RECORD ", md5_value(url, 3, "0e8dee740f42ca167502f4e235f31816")},
        {"OPTIONS ", md5_value(url, 4, "51567fa31a33ffb95b5ccad51e2dd913")},
        {"TEARDOWN ", md5_value(url, 5, "e2239f4847a176c6c096a744764aabdd")},
    };
    ASSERT_EQ(reqs.size(), 5u);
    for (size_t i = 0; i < reqs.size(); ++i) {
        EXPECT_EQ(reqs[i].rfind(expected[i].start, 0), 0u) << reqs[i];
        EXPECT_EQ(authorization_of(reqs[i]), expected[i].value) << reqs[i];
        EXPECT_TRUE(has(reqs[i], "\r\nCSeq: " + std::to_string(i + 2) + "\r\n")) << reqs[i];
    }
    // The server sent the session as 12345678;timeout=60, but only the id before the semicolon may
    // be sent back.
    EXPECT_EQ(reqs[3], "OPTIONS rtsp://127.0.0.1:8554/live RTSP/1.0\r\nCSeq: 5\r\n" + std::string(kUA) +
                           "Authorization: " + expected[3].value + "\r\nSession: 12345678\r\n\r\n");
    EXPECT_EQ(reqs[4], "TEARDOWN rtsp://127.0.0.1:8554/live RTSP/1.0\r\nCSeq: 6\r\n" + std::string(kUA) +
                           "Authorization: " + expected[4].value + "\r\nSession: 12345678\r\n\r\n");
    std::vector<std::string> secrets{"Circle Of Life"};
    // Takes the tail of each value from response= onwards, the part that depends on the password.
    for (const auto &e : expected) secrets.push_back(e.value.substr(e.value.find("response=")));
    expect_secrets_kept(log, reqs, secrets);
    EXPECT_TRUE(log.contains("RTSP 401: repeating the request with Digest MD5 authentication.\n"));
}

TEST_F(RtspAuth, StrongestChallengeIsAnswered) {
    // Ranking shown by the cases: SHA-256 before MD5 before Basic, whatever the order of the
    // headers. With all three on offer, only the start of the value is compared, up to the realm,
    // which is enough to tell which challenge was picked. SHA-512-256 is not answered, so the last
    // case falls to Basic.
    const struct {
        std::string challenges;
        std::string prefix;  // of the Authorization value
    } cases[] = {
        // RFC 7616 section 3.9.1: SHA-256 response for the example credentials on this URL.
        {kRfc7616Sha256Challenge,
         "Digest username=\"Mufasa\", realm=\"http-auth@example.org\", "
         "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", uri=\"rtsp://127.0.0.1:8554/live\", "
         "algorithm=SHA-256, response=\"c610c4661e9e2e129c1ddd9efc34ac3b08633ee61b470c98d304a4c9525913ef\", "
         "opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\", qop=auth, nc=00000001, "
         "cnonce=\"f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ\""},
        {kBasicChallenge + kRfc2617Challenge, md5_value(kUrl, 1, "d7db2e76027711afc62bf4eaf9f0f25d")},
        {kRfc2617Challenge + kBasicChallenge, md5_value(kUrl, 1, "d7db2e76027711afc62bf4eaf9f0f25d")},
        {kBasicChallenge + kRfc2617Challenge + kRfc7616Sha256Challenge, "Digest username=\"Mufasa\", "
                                                                       "realm=\"http-auth@example.org\""},
        {kBasicChallenge + "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\", algorithm=SHA-512-256\r\n",
         "Basic TXVmYXNhOkNpcmNsZSBPZiBMaWZl"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.challenges);
        // GoogleTest has already run SetUp, so each round first takes that state down and builds a
        // new one. The last round leaves a set-up fixture for GoogleTest's own TearDown.
        TearDown();
        SetUp();
        // Must follow SetUp, which resets the cnonce. SHA-512-256 does not contain the text
        // SHA-256, so that case keeps the default, and Basic uses no cnonce anyway.
        g_cnonce = c.challenges.find("SHA-256") != std::string::npos
                       ? "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ"
                       : "0a4f113b";
        // The two RFC examples differ in one letter of the password: RFC 7616 has a small "of",
        // RFC 2617 a capital one. The SHA-256 golden response needs the small one.
        if (c.challenges == kRfc7616Sha256Challenge) credentials("Mufasa", "Circle of Life");
        std::string a2 = challenged_announce(c.challenges);
        // rfind with position 0 can match only at the very start, so this is a "starts with" test.
        EXPECT_EQ(authorization_of(a2).rfind(c.prefix, 0), 0u) << authorization_of(a2);
    }
}

// RFC 7235 4.1: one WWW-Authenticate header may hold several challenges. Digest is chosen
// and the password never goes out in Basic while Digest is offered.
TEST_F(RtspAuth, SeveralChallengesInOneHeader) {
    // Holds neither header name nor line end so it can stand anywhere in a list. Its quoted qop
    // already contains a comma that must not be taken for the end of the challenge.
    const std::string digest = "Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
                               "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"";
    const std::string golden = md5_value(kUrl, 1, "d7db2e76027711afc62bf4eaf9f0f25d");
    // Covers Digest after and before Basic, a lower-case header name, a comma inside a quoted
    // realm, loose spacing, a scheme without parameters between two others, and a line ended by LF
    // alone.
    for (const std::string &header : {
             "WWW-Authenticate: Basic realm=\"x\", " + digest + "\r\n",
             "WWW-Authenticate: " + digest + ", Basic realm=\"x\"\r\n",
             "www-authenticate: Basic realm=\"a, b\" ,  " + digest + "\r\n",
             "WWW-Authenticate: Basic realm=\"x\", Negotiate, " + digest + "\n",
         }) {
        SCOPED_TRACE(header);
        TearDown();
        SetUp();
        tvtest::LogCapture log;
        std::string a2 = challenged_announce(header);
        EXPECT_EQ(authorization_of(a2), golden);
        EXPECT_TRUE(log.contains("RTSP 401: repeating the request with Digest MD5 authentication.\n"));
    }
}

// A 401 with stale=true to a request that carried Authorization only says the nonce
// expired: the request goes once more with the new nonce (count from 1), and this counts
// as no refusal of the credentials. A second stale answer to the same request ends it.
TEST_F(RtspAuth, StaleNonceIsRetriedOnce) {
    tvtest::LogCapture log;
    std::string fresh = kRfc2617Challenge;
    // The nonce is 34 characters long; only it is replaced, so any change in the response comes
    // from the new nonce.
    fresh.replace(fresh.find("dcd98b7102dd2f0e8b11d0f600bfb0c093"), 34, "n2");
    // Drops the final CRLF, appends the parameter to the same header line and closes the line
    // again.
    const std::string stale = fresh.substr(0, fresh.size() - 2) + ", stale=true\r\n";

    challenged_announce(kRfc2617Challenge);  // CSeq 2, credentials sent once
    ASSERT_EQ(answer(unauthorized(2, stale), nullptr), 0);
    std::string a3 = sent();
    EXPECT_TRUE(has(a3, "ANNOUNCE rtsp://127.0.0.1:8554/live RTSP/1.0\r\nCSeq: 3\r\n"));
    EXPECT_EQ(authorization_of(a3), md5_value(kUrl, 1, "3ac7268d22ee4fdff269bf863a8b4e8a", "n2"));
    EXPECT_TRUE(log.contains("RTSP 401: stale nonce, repeating the request with the new one.\n"));
    // This request has already been repeated for a stale nonce, so the same answer now ends the
    // dialogue and is logged as a refusal.
    EXPECT_EQ(answer(unauthorized(3, stale), nullptr), -1);
    EXPECT_TRUE(nothing_sent());
    EXPECT_TRUE(log.contains("RTSP authentication failed: credentials refused.\n"));

    // Later in the dialogue: the first stale answer to an authorized SETUP is taken up as well.
    TearDown();
    SetUp();
    challenged_announce(kRfc2617Challenge);
    ASSERT_EQ(answer(ok(2), nullptr), 0);
    // Reads away the SETUP with CSeq 3, so the next sent() returns its repetition.
    sent();
    ASSERT_EQ(answer(unauthorized(3, stale), nullptr), 0);
    std::string setup = sent();
    EXPECT_TRUE(has(setup, "\r\nCSeq: 4\r\n"));
    EXPECT_EQ(authorization_of(setup),
              md5_value(std::string(kUrl) + "/streamid=0", 1, "6258e6f0fb95e5cf1f5238af7304c2da", "n2"));
    int res = 0;
    ASSERT_EQ(answer(ok(4, "Session: 77\r\n"), &res), 0);
    EXPECT_TRUE(has(sent(), "RECORD "));
}

TEST_F(RtspAuth, RefusedOrUnanswerableChallengeEndsTheCycle) {
    // Wrong credentials: one repetition, then the second 401 is an error answer.
    tvtest::LogCapture log;
    challenged_announce(kRfc2617Challenge);
    // The same challenge without stale=true, in answer to a request that already carried
    // credentials for it, means that the credentials themselves are wrong.
    const std::string second = unauthorized(2, kRfc2617Challenge);
    EXPECT_EQ(answer(second, nullptr), -1);
    EXPECT_TRUE(nothing_sent());
    EXPECT_TRUE(log.contains("RTSP authentication failed: credentials refused.\n"));
    EXPECT_TRUE(log.contains("ERROR:  Response from Server:\n" + second + "\n"));
    // ctx.cseq holds the next number to use: 1 and 2 were sent, and the refusal took none.
    EXPECT_EQ(ctx.cseq, 3);

    // With credentials, a 401 that offers nothing supported is an error answer at once.
    for (const std::string &challenges :
         {std::string(), std::string("WWW-Authenticate: Negotiate\r\n"),
          "WWW-Authenticate: Digest realm=\"r\", nonce=\"" + std::string(300, 'n') + "\"\r\n"}) {
        TearDown();
        SetUp();
        tvtest::LogCapture l;
        ASSERT_EQ(announce(), 0);
        sent();
        EXPECT_EQ(answer(unauthorized(1, challenges), nullptr), -1) << challenges;
        EXPECT_TRUE(nothing_sent());
        EXPECT_TRUE(l.contains("RTSP authentication failed: no usable challenge.\n"));
        // Scheme 0 means none was chosen; a rejected challenge must leave no trace in the
        // credentials.
        EXPECT_EQ(cred.auth.scheme, 0u);
    }

    // A connection that answered Digest does not fall back to Basic.
    TearDown();
    SetUp();
    challenged_announce(kRfc2617Challenge);
    ASSERT_EQ(answer(ok(2), nullptr), 0);
    sent();
    // The SETUP itself has not been challenged before, so the refusal comes from the change to a
    // weaker scheme, not from the limit on repetitions.
    EXPECT_EQ(answer(unauthorized(3, kBasicChallenge), nullptr), -1);
    EXPECT_TRUE(nothing_sent());
    EXPECT_EQ(cred.auth.scheme, static_cast<uint32_t>(tv::auth::Scheme::DigestMd5));
}

TEST_F(RtspAuth, EachRequestMayBeChallengedOnce) {
    // A SETUP refused with a fresh nonce (say the old one expired) is repeated once with it,
    // the nonce count starting over.
    challenged_announce(kRfc2617Challenge);
    ASSERT_EQ(answer(ok(2), nullptr), 0);
    EXPECT_TRUE(has(sent(), "\r\nCSeq: 3\r\n"));
    std::string fresh = kRfc2617Challenge;
    fresh.replace(fresh.find("dcd98b7102dd2f0e8b11d0f600bfb0c093"), 34, "n2");
    // There is no stale=true here. The repetition is allowed because this SETUP is challenged for
    // the first time, even though the ANNOUNCE before it already was.
    ASSERT_EQ(answer(unauthorized(3, fresh), nullptr), 0);
    std::string setup = sent();
    EXPECT_TRUE(has(setup, "SETUP rtsp://127.0.0.1:8554/live/streamid=0 RTSP/1.0\r\n"));
    EXPECT_TRUE(has(setup, "\r\nCSeq: 4\r\n"));
    EXPECT_EQ(authorization_of(setup),
              md5_value(std::string(kUrl) + "/streamid=0", 1, "6258e6f0fb95e5cf1f5238af7304c2da", "n2"));
    int res = 0;
    ASSERT_EQ(answer(ok(4, "Session: 77\r\n"), &res), 0);
    EXPECT_TRUE(has(sent(), "RECORD rtsp://127.0.0.1:8554/live RTSP/1.0\r\nRange: npt=0.000-\r\nCSeq: 5\r\n"));
    ASSERT_EQ(answer(ok(5), &res), 0);
    EXPECT_EQ(res, TOVANTA_RECORD_ANSWERED);
}

TEST_F(RtspAuth, NoCredentialsLeaveA401AnError) {
    // An empty user name alone counts as having no credentials; the password from SetUp is still
    // there. The 401 is then an ordinary error, with no authentication message in the log.
    cred.userName[0] = '\0';
    tvtest::LogCapture log;
    ASSERT_EQ(announce(), 0);
    sent();
    EXPECT_EQ(answer(unauthorized(1, kBasicChallenge), nullptr), -1);
    EXPECT_TRUE(nothing_sent());
    EXPECT_FALSE(log.any_contains("RTSP authentication"));
    EXPECT_EQ(cred.auth.scheme, 0u);
}

TEST_F(RtspAuth, CredentialsThatDoNotFitAreRefused) {
    // The limit lies between 127 and 128 characters: 128 are refused, while 127, made by
    // substr(1), are stored in full.
    const std::string longText(128, 'x');
    EXPECT_EQ(tv::rtsp_set_credentials(&cred, longText.c_str(), "p"), -1);
    // SetUp had stored Mufasa, so a refused call clears the field; it neither keeps the old value
    // nor stores a shortened one.
    EXPECT_STREQ(cred.userName, "");
    EXPECT_EQ(tv::rtsp_set_credentials(&cred, "u", longText.c_str()), -1);
    EXPECT_STREQ(cred.password, "");
    // A null password is accepted, unlike the null credentials pointer further down.
    EXPECT_EQ(tv::rtsp_set_credentials(&cred, longText.substr(1).c_str(), nullptr), 0);
    EXPECT_EQ(std::string(cred.userName), longText.substr(1));
    EXPECT_EQ(tv::rtsp_set_credentials(nullptr, "u", "p"), -1);
}

using RtspKeepalive = RtspDialogue;

TEST_F(RtspKeepalive, TakesTheNextCSeqAndTheBareSession) {
    tvtest::LogCapture log;
    int res = 0;
    // Answers ANNOUNCE, SETUP and RECORD, which use CSeq 1 to 3, so the first keep-alive must
    // carry 4. No challenge is made, so no request has an Authorization header.
    run({ok(1, "Session: 12345678;timeout=60\r\n"), ok(2, "Session: 12345678;timeout=60\r\n"), ok(3)}, &res);
    ASSERT_EQ(res, TOVANTA_RECORD_ANSWERED);
    EXPECT_EQ(x.sessionTimeout, 60);
    EXPECT_EQ(tv::rtsp_keepalive_interval(x), 30);
    char buf[tv::kRequestBufSize];
    for (int cseq : {4, 5}) {
        ASSERT_EQ(tv::rtsp_send_keepalive(&ctx, x, &cred, &sockets.rtspSock, buf, sizeof buf, kUrl), 0);
        const std::string req = sent();
        EXPECT_EQ(req, "OPTIONS rtsp://127.0.0.1:8554/live RTSP/1.0\r\nCSeq: " + std::to_string(cseq) +
                           "\r\n" + kUA + "Session: 12345678\r\n\r\n");
        // With nothing to hide, the logged text is the request unchanged.
        EXPECT_TRUE(log.contains("SEND[" + std::to_string(req.size()) + "]\n" + req + "\n"));
    }
    ASSERT_EQ(tv::rtsp_send_teardown(&ctx, x, &cred, &sockets.rtspSock, buf, sizeof buf, kUrl), 0);
    EXPECT_EQ(sent(),
              "TEARDOWN rtsp://127.0.0.1:8554/live RTSP/1.0\r\nCSeq: 6\r\n" + std::string(kUA) +
                  "Session: 12345678\r\n\r\n");
    // Neither keep-alive nor TEARDOWN is recorded as the last command; it stays at the one that
    // ended the dialogue.
    EXPECT_EQ(ctx.lastCommand, static_cast<uint32_t>(RTSP_CMD_RECORD));

    // Refused arguments and a request that does not fit use no number; a broken connection is -1000.
    int32_t closed = -1;
    EXPECT_EQ(tv::rtsp_send_keepalive(&ctx, x, &cred, &closed, buf, sizeof buf, kUrl), -1);
    EXPECT_EQ(tv::rtsp_send_teardown(nullptr, x, &cred, &sockets.rtspSock, buf, sizeof buf, kUrl), -1);
    EXPECT_EQ(tv::rtsp_send_keepalive(&ctx, x, &cred, &sockets.rtspSock, buf, sizeof buf, nullptr), -1);
    // 40 bytes cannot hold even the request line, which takes 43 characters before its line end.
    EXPECT_EQ(tv::rtsp_send_keepalive(&ctx, x, &cred, &sockets.rtspSock, buf, 40, kUrl), -2);
    // Numbers 1 to 6 went out, and the four failed calls above used none.
    EXPECT_EQ(ctx.cseq, 7);
    EXPECT_TRUE(nothing_sent());
    close(peer);
    // Once closed, the descriptor number may be given to another socket, so it must not be kept as
    // if it were still this one.
    peer = -1;
    EXPECT_EQ(tv::rtsp_send_keepalive(&ctx, x, &cred, &sockets.rtspSock, buf, sizeof buf, kUrl),
              TOVANTA_ERR_CONNECTION);
}

TEST_F(RtspKeepalive, IntervalFollowsTheAnnouncedTimeout) {
    // The interval is half the timeout, rounded down but at least one second: 120 gives 60, 3
    // gives 1, and 1 would give 0 but is raised to 1. A timeout that is missing, unreadable or
    // zero is stored as 0 and gives 30.
    const struct {
        const char *session;  // header of the SETUP answer
        int32_t timeout;
        int interval;
    } cases[] = {
        {"Session: 12345678;timeout=x\r\n", 0, 30},
        {"Session: 12345678\r\n", 0, 30},
        {"Session: 12345678;timeout=60\r\n", 60, 30},
        {"Session: 12345678;timeout=10\r\n", 10, 5},
        {"Session: 12345678; timeout=3\r\n", 3, 1},
        {"Session: 12345678;timeout=1\r\n", 1, 1},
        {"Session: 12345678;timeout=0\r\n", 0, 30},
        {"Session: 12345678;timeout=120\r\n", 120, 60},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.session);
        TearDown();
        SetUp();
        int res = 0;
        // The Session header comes only with the second answer, the one to SETUP.
        run({ok(1), ok(2, c.session), ok(3)}, &res);
        EXPECT_EQ(x.sessionTimeout, c.timeout);
        EXPECT_EQ(tv::rtsp_keepalive_interval(x), c.interval);
    }
    // The default of 30 also holds for a fresh state that has been through no dialogue.
    EXPECT_EQ(tv::rtsp_keepalive_interval(tv::RtspExtra{}), 30);
}

}  // namespace
