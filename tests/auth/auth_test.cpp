// Challenge parsing and the Authorization values, checked against the RFCs' worked examples.
#include <gtest/gtest.h>

#include <string>

#include "rtsp/auth.h"
#include "rtsp/digest.h"

using tv::auth::Challenge;
using tv::auth::Scheme;

// Feeds hand-written 401 replies with a length to strongest_challenge, passes the Challenge it
// returns to authorization, and searches the resulting header value for exact fields. The hash
// functions are pinned separately by fixed vectors, so a broken hash shows up apart from a broken
// header. Where parsing is not the point, a test fills in a Challenge by hand and goes straight to
// authorization. The tests share no state and can run in any order.
TEST(AuthDigest, HashVectors) {
    EXPECT_EQ(tv::digest::md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(tv::digest::md5_hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(tv::digest::sha256_hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Lengths around the padding boundary (55/56/64 bytes), checked against coreutils.
    EXPECT_EQ(tv::digest::sha256_hex(std::string(55, 'a')),
              "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318");
    // With 55 bytes, the 0x80 marker and the 8-byte length fill one 64-byte block exactly (55 + 1
    // + 8); 56 bytes push the padding into a second block.
    EXPECT_EQ(tv::digest::md5_hex(std::string(56, 'a')), "3b0c8ac703f828b04c6c197006d17218");
    // 1000 bytes are 15 whole blocks and a rest of 40, so the state has to carry over from block
    // to block.
    EXPECT_EQ(tv::digest::sha256_hex(std::string(1000, 'a')),
              "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3");
}

TEST(AuthDigest, Rfc2617Example) {
    const std::string resp =
        "RTSP/1.0 401 Unauthorized\r\nCSeq: 1\r\n"
        "WWW-Authenticate: Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
        "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"\r\n\r\n";
    Challenge c = tv::auth::strongest_challenge(resp.c_str(), resp.size());
    // The challenge names no algorithm, which means MD5.
    ASSERT_EQ(c.scheme, Scheme::DigestMd5);
    EXPECT_TRUE(c.qopAuth);
    // The nonce count and cnonce are arguments, so the response is reproducible; count 1 must
    // appear as the eight digits 00000001.
    std::string v = tv::auth::authorization(c, "Mufasa", "Circle Of Life", "GET", "/dir/index.html", 1,
                                            "0a4f113b");
    EXPECT_NE(v.find("response=\"6629fae49393a05397450978507c4ef1\""), std::string::npos) << v;
    EXPECT_NE(v.find("opaque=\"5ccc069c403ebaf9f0171e9517f40e41\""), std::string::npos);
    EXPECT_NE(v.find("qop=auth, nc=00000001, cnonce=\"0a4f113b\""), std::string::npos);
}

TEST(AuthDigest, Rfc7616Sha256ExampleAndStrongestOfSeveral) {
    const std::string resp =
        "RTSP/1.0 401 Unauthorized\r\n"
        "WWW-Authenticate: Basic realm=\"http-auth@example.org\"\r\n"
        "WWW-Authenticate: Digest realm=\"http-auth@example.org\", qop=\"auth, auth-int\", "
        "algorithm=MD5, nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", "
        "opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\"\r\n"
        "WWW-Authenticate: Digest realm=\"http-auth@example.org\", qop=\"auth, auth-int\", "
        "algorithm=SHA-256, nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", "
        "opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\"\r\n\r\n";
    Challenge c = tv::auth::strongest_challenge(resp.c_str(), resp.size());
    // Basic and MD5 come before SHA-256 in this reply, so picking the first usable challenge would
    // fail here.
    ASSERT_EQ(c.scheme, Scheme::DigestSha256);
    const std::string cnonce = "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ";
    // The password has a small "of" here and a capital "Of" in the RFC 2617 example; mixing them
    // up changes the response.
    std::string v = tv::auth::authorization(c, "Mufasa", "Circle of Life", "GET", "/dir/index.html", 1, cnonce);
    EXPECT_NE(v.find("response=\"753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1\""),
              std::string::npos)
        << v;
    EXPECT_NE(v.find("algorithm=SHA-256"), std::string::npos);
    // The MD5 challenge of the same example gives the RFC's MD5 response.
    c.scheme = Scheme::DigestMd5;
    // Both Digest challenges carry the same realm, nonce and opaque, so switching the scheme is
    // enough to get the other answer.
    v = tv::auth::authorization(c, "Mufasa", "Circle of Life", "GET", "/dir/index.html", 1, cnonce);
    EXPECT_NE(v.find("response=\"8ca523f5e9506fed4657c9700eebdbec\""), std::string::npos) << v;
}

TEST(AuthChallenge, Table) {
    struct Case {
        const char *headers;
        Scheme scheme;
    } cases[] = {
        {"WWW-Authenticate: Basic realm=\"r\"\r\n", Scheme::Basic},
        {"www-authenticate: digest realm=\"r\", nonce=\"n\"\r\n", Scheme::DigestMd5},
        {"WWW-Authenticate: Digest realm=\"r\", nonce=\"n\", algorithm=SHA-512-256\r\n", Scheme::None},
        {"WWW-Authenticate: Digest realm=\"r\", nonce=\"n\", qop=\"auth-int\"\r\n", Scheme::None},
        {"WWW-Authenticate: Digest realm=\"r\"\r\n", Scheme::None},  // no nonce
        {"WWW-Authenticate: Negotiate\r\nWWW-Authenticate: Basic realm=x\r\n", Scheme::Basic},
        {"Server: x\r\n", Scheme::None},
        {"\r\nWWW-Authenticate: Basic realm=\"after the header block\"\r\n", Scheme::None},
        {"WWW-Authenticate: Digest nonce=\"unterminated", Scheme::DigestMd5},
    };
    for (const auto &c : cases) {
        // The row sits between a status line and a closing blank line. A row that starts with a
        // line break therefore ends the header block at once, and its Basic challenge must be
        // ignored.
        std::string resp = std::string("RTSP/1.0 401 Unauthorized\r\n") + c.headers + "\r\n";
        EXPECT_EQ(tv::auth::strongest_challenge(resp.c_str(), resp.size()).scheme, c.scheme) << c.headers;
    }
    // Only len bytes are read.
    const char cut[] = "RTSP/1.0 401 x\r\nWWW-Authenticate: Basic realm=\"r\"\r\n";
    // The status line takes 16 bytes, so a length of 20 stops after "WWW-" although the whole
    // header follows in memory.
    EXPECT_EQ(tv::auth::strongest_challenge(cut, 20).scheme, Scheme::None);
    EXPECT_EQ(tv::auth::strongest_challenge(nullptr, 10).scheme, Scheme::None);
}

TEST(AuthBasic, EncodesUserAndPassword) {
    Challenge c;
    c.scheme = Scheme::Basic;
    // RFC 7617 section 2 example.
    EXPECT_EQ(tv::auth::authorization(c, "Aladdin", "open sesame", "ANNOUNCE", "rtsp://h/x", 1, ""),
              "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
}

TEST(AuthDigest, QuotesAreEscapedAndLineBreaksDropped) {
    Challenge c;
    c.scheme = Scheme::DigestMd5;
    c.realm = "r";
    c.nonce = "n";
    // A line break kept from the user name would end the Authorization header and make "X: y" a
    // header of its own. The quote gains a backslash, the break goes, and the other characters
    // stay.
    std::string v = tv::auth::authorization(c, "a\"b\r\nX: y", "p", "SETUP", "rtsp://h/x", 1, "c");
    EXPECT_EQ(v.find('\r'), std::string::npos);
    EXPECT_EQ(v.find('\n'), std::string::npos);
    EXPECT_NE(v.find("username=\"a\\\"bX: y\""), std::string::npos) << v;
}
