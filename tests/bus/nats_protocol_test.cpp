#include "bus/nats_protocol.h"
#include "bus/stream_ack.h"

#include <gtest/gtest.h>

namespace {

struct EntryCase {
    const char* entry;
    bool usable;
    const char* host;
    int port;
};

TEST(ServerEntry, InterpretsEachFormAsTheConnectionRulesSay) {
    const EntryCase cases[] = {
        {"nats://hostA", true, "hostA", 4222},
        {"hostB:4223", true, "hostB", 4223},
        {"tls://hostC:4222", true, "hostC", 4222},
        {"nats://hostG:4222/", true, "hostG", 4222},
        {"nats://127.0.0.1:4222", true, "127.0.0.1", 4222},
        // Credentials end at the last '@'; they are never part of the host.
        {"nats://user:pw@hostF:4222", true, "hostF", 4222},
        {"nats://tok@hostF", true, "hostF", 4222},
        {"nats://u:p@ss@hostF:5", true, "hostF", 5},
        {"nats://user:pw@:4222", false, "", 0},
        // An IPv6 literal in brackets; without them the last ':' still splits off the port.
        {"[::1]:4222", true, "::1", 4222},
        {"tls://user:pw@[::1]", true, "::1", 4222},
        {"nats://::1:4222", true, "::1", 4222},
        {"[::1", false, "", 0},
        {"[::1]4222", false, "", 0},
        {"[]:4222", false, "", 0},
        {"[::1]:0", false, "", 0},
        // Only the first "://" is the scheme.
        {"a://b://c:5", true, "b://c", 5},
        {"nats://:4222", false, "", 0},
        {"nats://hostD:0", false, "", 0},
        {"nats://hostE:abc", false, "", 0},
        {"hostH:-5", false, "", 0},
        {"", false, "", 0},
        {"nats://", false, "", 0},
        {"hostK:65535", true, "hostK", 65535},
        {"hostK:1", true, "hostK", 1},
        // Outside the TCP range: unusable instead of wrapping around into a valid-looking port.
        {"nats://127.0.0.1:115007", false, "", 0},
        {"hostK:65536", false, "", 0},
        {"hostI:4294971518", false, "", 0},
        {"hostJ:-4294962296", false, "", 0},
    };
    for (const EntryCase& c : cases) {
        SCOPED_TRACE(c.entry);
        const std::optional<ServerAddress> address = parse_server_entry(c.entry);
        ASSERT_EQ(address.has_value(), c.usable);
        if (!c.usable) continue;
        EXPECT_EQ(address->host, c.host);
        EXPECT_EQ(address->port, c.port);
    }
}

TEST(ServerEntry, TakesTheSchemeAndPercentDecodedCredentials) {
    const struct {
        const char* entry;
        bool tls, has_user;
        const char* user;
        const char* password;
        const char* token;
    } cases[] = {
        {"nats://hostA:4222", false, false, "", "", ""},
        {"tls://hostA:4222", true, false, "", "", ""},
        {"TLS://hostA", true, false, "", "", ""},
        {"hostA:4222", false, false, "", "", ""},
        {"nats://pool:p%40ss%3Aw%2Frd@hostA:4222", false, true, "pool", "p@ss:w/rd", ""},
        {"tls://pool:@hostA:4222", true, true, "pool", "", ""},
        {"nats://s3cr%20et@hostA:4222", false, false, "", "", "s3cr et"},
        {"nats://pool:s3cr%2Ct@hostA", false, true, "pool", "s3cr,t", ""},
        // A '%' without two hex digits is taken as it is.
        {"nats://a%zz%4:b%@hostA", false, true, "a%zz%4", "b%", ""},
        // An unencoded '@' in the password: the last '@' ends the credentials.
        {"nats://u:p@w@hostA", false, true, "u", "p@w", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        const std::optional<ServerAddress> address = parse_server_entry(c.entry);
        ASSERT_TRUE(address.has_value());
        EXPECT_EQ(address->host, "hostA");
        EXPECT_EQ(address->tls, c.tls);
        EXPECT_EQ(address->credentials.has_user, c.has_user);
        EXPECT_EQ(address->credentials.user, c.user);
        EXPECT_EQ(address->credentials.password, c.password);
        EXPECT_EQ(address->credentials.token, c.token);
    }
}

TEST(ServerEntry, MaskedFormShowsNoSecret) {
    const struct {
        const char* entry;
        const char* masked;
    } cases[] = {
        {"nats://pool:p%40ss@127.0.0.1:4222", "nats://pool:***@127.0.0.1:4222"},
        {"tls://pool:pw@host", "tls://pool:***@host"},
        {"nats://s3cret@host:4222", "nats://***@host:4222"},
        {"s3cret@host:4222", "***@host:4222"},
        {"nats://u:p@w@host", "nats://u:***@host"},
        {"nats://pool:@host", "nats://pool:***@host"},
        {"nats://127.0.0.1:4222", "nats://127.0.0.1:4222"},
        {"host", "host"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(masked_server_entry(c.entry), c.masked) << c.entry;
}

TEST(ServerEntry, CredentialsRoundTripThroughTheirEncodedForm) {
    for (const std::string userinfo : {"pool:p%40ss%3Aw%2Frd@", "s3cret@", "u%20x:%22%5C%0A@", "pool:@"}) {
        const std::optional<ServerAddress> address = parse_server_entry("nats://" + userinfo + "h:1");
        ASSERT_TRUE(address.has_value());
        EXPECT_EQ(userinfo_text(address->credentials), userinfo);
    }
    EXPECT_EQ(userinfo_text(ServerCredentials{}), "");
}

struct MsgLineCase {
    const char* line;
    bool parsed;
    const char* subject;
    int64_t sid;
    int64_t count;
};

TEST(MsgLine, TakesSubjectSidAndTheLastTokenAsCount) {
    const MsgLineCase cases[] = {
        {"MSG drevik.mining.job 1 5", true, "drevik.mining.job", 1, 5},
        {"MSG drevik.mining.job 1 inbox.7 5", true, "drevik.mining.job", 1, 5},
        {"MSG  drevik.mining.job\t2   17 ", true, "drevik.mining.job", 2, 17},
        {"MSG a 1 x y z 9", true, "a", 1, 9},
        {"MSG a x 3", true, "a", 0, 3},
        {"MSG a 1 x", true, "a", 1, 0},
        {"MSG a 3z 12abc", true, "a", 3, 12},
        {"MSG a 1 -1", true, "a", 1, -1},
        {"MSG a 1 99999999999", true, "a", 1, 99999999999LL},
        {"MSG drevik.mining.job 1", false, "", 0, 0},
        {"MSG ", false, "", 0, 0},
    };
    for (const MsgLineCase& c : cases) {
        SCOPED_TRACE(c.line);
        const std::optional<MsgHeader> header = parse_msg_line(c.line);
        ASSERT_EQ(header.has_value(), c.parsed);
        if (!c.parsed) continue;
        EXPECT_EQ(header->subject, c.subject);
        EXPECT_EQ(header->sid, c.sid);
        EXPECT_EQ(header->count, c.count);
    }
}

TEST(WireLines, AreByteExact) {
    EXPECT_EQ(connect_line("drevik-miner"),
              "CONNECT {\"verbose\":false,\"pedantic\":false,\"name\":\"drevik-miner\",\"headers\":true,"
              "\"no_responders\":true}\r\n");
    EXPECT_EQ(connect_line("drevik-miner", ServerCredentials{}, false), connect_line("drevik-miner"));
    ServerCredentials user;
    user.has_user = true;
    user.user = "pool";
    user.password = "p\"w\\d";
    EXPECT_EQ(connect_line("drevik-miner", user, true),
              "CONNECT {\"verbose\":false,\"pedantic\":false,\"name\":\"drevik-miner\",\"headers\":true,"
              "\"no_responders\":true,\"tls_required\":true,\"user\":\"pool\",\"pass\":\"p\\\"w\\\\d\"}\r\n");
    ServerCredentials token;
    token.token = "s3cret";
    EXPECT_EQ(connect_line("drevik-miner", token, false),
              "CONNECT {\"verbose\":false,\"pedantic\":false,\"name\":\"drevik-miner\",\"headers\":true,"
              "\"no_responders\":true,\"auth_token\":\"s3cret\"}\r\n");
    EXPECT_EQ(sub_line("drevik.mining.cancel", 2), "SUB drevik.mining.cancel 2\r\n");
    EXPECT_EQ(pub_text("drevik.monitor.heartbeat.rig1", "{}"), "PUB drevik.monitor.heartbeat.rig1 2\r\n{}\r\n");
    EXPECT_EQ(pub_text("s", ""), "PUB s 0\r\n\r\n");
    // The length counts bytes, CR LF inside included.
    EXPECT_EQ(pub_text("s", "a\r\nb"), "PUB s 4\r\na\r\nb\r\n");
    EXPECT_EQ(pub_text("drevik.mining.job.current", "_INBOX.abc", ""),
              "PUB drevik.mining.job.current _INBOX.abc 0\r\n\r\n");
    // The header block counts in both lengths; the total adds the payload's bytes.
    EXPECT_EQ(hpub_text("drevik.mining.result", "_INBOX.abc.3", "block-9-00000000000000ff", "a\r\nb"),
              "HPUB drevik.mining.result _INBOX.abc.3 51 55\r\n"
              "NATS/1.0\r\nNats-Msg-Id: block-9-00000000000000ff\r\n\r\na\r\nb\r\n");
}

TEST(WireLines, HeaderStatusIsTheFirstLinesCode) {
    const std::vector<std::pair<std::string, int>> cases = {
        {"NATS/1.0 503\r\n\r\n", 503},
        {"NATS/1.0 408 Request Timeout\r\n\r\n", 408},
        {"NATS/1.0\r\nNats-Msg-Id: x\r\n\r\n", 0},
        {"NATS/1.0 50\r\n\r\n", 0},
        {"NATS/1.0 5030\r\n\r\n", 503},  // three digits make the code
        {"HTTP/1.0 503\r\n\r\n", 0},
        {"", 0},
        {"NATS/1.0", 0},
    };
    for (const auto& [headers, status] : cases) EXPECT_EQ(header_status(headers), status) << headers;
}

TEST(InfoLine, ReadsMaxPayloadAndConnectUrlsWhenTrustworthy) {
    const struct {
        const char* line;
        std::optional<int64_t> max_payload;
        std::optional<std::vector<std::string>> urls;
    } cases[] = {
        {"INFO {\"max_payload\":1048576,\"connect_urls\":[\"10.0.0.1:4222\",\"10.0.0.2:4223\"]} ", 1048576,
         std::vector<std::string>{"10.0.0.1:4222", "10.0.0.2:4223"}},
        {"INFO {\"server_id\":\"x\"}", std::nullopt, std::nullopt},
        {"INFO {\"connect_urls\":[]}", std::nullopt, std::vector<std::string>{}},
        // Non-string URLs are skipped; odd limits are not believed.
        {"INFO {\"connect_urls\":[1,\"a:1\",null],\"max_payload\":0}", std::nullopt, std::vector<std::string>{"a:1"}},
        {"INFO {\"max_payload\":-5}", std::nullopt, std::nullopt},
        {"INFO {\"max_payload\":\"1024\"}", std::nullopt, std::nullopt},
        {"INFO {\"max_payload\":1.5e3}", std::nullopt, std::nullopt},
        {"INFO {\"max_payload\":18446744073709551615}", std::nullopt, std::nullopt},
        {"INFO {\"connect_urls\":\"a:1\"}", std::nullopt, std::nullopt},
        {"INFO not json", std::nullopt, std::nullopt},
        {"INFO [1,2]", std::nullopt, std::nullopt},
        {"INFO", std::nullopt, std::nullopt},
        {"PING", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const ServerInfo info = parse_info_line(c.line);
        EXPECT_EQ(info.max_payload, c.max_payload);
        EXPECT_EQ(info.connect_urls, c.urls);
    }
}

TEST(InfoLine, ReadsTheSecurityFlagsOnlyWhenTrue) {
    const ServerInfo secured = parse_info_line("INFO {\"tls_required\":true,\"auth_required\":true}");
    EXPECT_TRUE(secured.tls_required);
    EXPECT_TRUE(secured.auth_required);
    EXPECT_FALSE(secured.tls_available);
    EXPECT_TRUE(parse_info_line("INFO {\"tls_available\":true}").tls_available);
    EXPECT_TRUE(parse_info_line("INFO {\"headers\":true}").headers);
    EXPECT_FALSE(parse_info_line("INFO {\"max_payload\":5}").headers);
    const ServerInfo odd = parse_info_line("INFO {\"tls_required\":\"true\",\"auth_required\":1}");
    EXPECT_FALSE(odd.tls_required);
    EXPECT_FALSE(odd.auth_required);
}

}  // namespace

namespace {

TEST(StreamAck, ReadsWhatAStreamOrTheServerAnswers) {
    struct Case {
        std::string headers, payload;
        AckKind kind;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"", "{\"stream\":\"RESULTS\",\"seq\":12}", AckKind::stored, ""},
        {"", "{\"stream\":\"RESULTS\",\"domain\":\"hub\",\"seq\":3,\"duplicate\":true}", AckKind::stored, ""},
        {"",
         "{\"error\":{\"code\":503,\"err_code\":10077,\"description\":\"maximum messages exceeded\"},\"stream\":"
         "\"RESULTS\",\"seq\":0}",
         AckKind::refused, "maximum messages exceeded"},
        {"", "{\"error\":{\"code\":400,\"description\":\"line\\none\"}}", AckKind::refused, "line\\none"},
        {"", "{\"error\":\"sealed\"}", AckKind::refused, "\"sealed\""},
        {"NATS/1.0 503\r\n\r\n", "", AckKind::no_responders, ""},
        {"NATS/1.0 408 Request Timeout\r\n\r\n", "", AckKind::refused, "status 408"},
        {"", "{\"stream\":\"RESULTS\",\"seq\":0}", AckKind::unknown, ""},
        {"", "{\"stream\":\"RESULTS\"}", AckKind::unknown, ""},
        {"", "thanks", AckKind::unknown, ""},
        {"", "", AckKind::unknown, ""},
    };
    for (const Case& c : cases) {
        const StreamAck ack = parse_stream_ack(c.headers, c.payload);
        EXPECT_EQ(ack.kind, c.kind) << c.headers << c.payload;
        EXPECT_EQ(ack.reason, c.reason) << c.payload;
    }
}

}  // namespace
