#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "process.h"
#include "config/settings.h"
#include "support/console_capture.h"

namespace {

std::string usage_text(const std::string& program) {
    return "DREVIK GPU Miner v3.2.1\n"
           "Usage: " +
           program +
           " [options]\n"
           "\n"
           "Options:\n"
           "  --nats URL[,URL...]    NATS server(s) (default: nats://127.0.0.1:4222)\n"
           "                         nats://user:password@host:port or nats://token@host:port;\n"
           "                         tls://host:port for TLS. DREVIK_NATS_URL, when set, is read\n"
           "                         instead, to keep secrets off the command line\n"
           "  --tls-ca FILE          CA certificate(s) to trust (default: system trust store)\n"
           "  --tls-cert FILE        Client certificate for mutual TLS (with --tls-key)\n"
           "  --tls-key FILE         Private key of the client certificate\n"
           "  --gpus ID[,ID...]      CUDA device IDs (default: auto-detect all)\n"
           "  --id NAME              Client ID (default: hostname)\n"
           "  --wallet ADDR          Wallet address for pool\n"
           "  --stats SEC            Stats interval (default: 60)\n"
           "  --stats-file PATH      Statistics file (default: /tmp/drevik-miner-stats.json)\n"
           "  --api-port PORT        Serve /status and /metrics over HTTP (default: off)\n"
           "  --api-bind ADDR        Address the API listens on (default: 127.0.0.1)\n"
           "  --results-ack MODE     What delivers a result: auto (a stream's acknowledgement, or\n"
           "                         the server's where no stream stores it), stream, or server\n"
           "                         (default: auto)\n"
           "  --journal PATH         Keep undelivered results on disk across restarts (default: off)\n"
           "  --benchmark [SEC]      Measure hash rate without a pool, then exit (default: 30)\n"
           "  --self-test            Test every GPU against a known answer, then exit\n"
           "  --self-test-hours H    Hours between GPU self-tests while mining; 0: at start-up\n"
           "                         only (default: 1)\n"
           "  --list-devices         List the CUDA devices and exit\n"
           "  --version              Show the version and device back-end\n"
           "  --help                 Show this message\n";
}

struct Parsed {
    bool ok;
    MinerSettings settings;
    std::string standard_error;
};

Parsed parse(std::vector<std::string> args) {
    args.insert(args.begin(), "miner");
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    Parsed parsed;
    capture_console();
    parsed.ok = parse_command_line(static_cast<int>(argv.size()), argv.data(), parsed.settings);
    parsed.standard_error = captured_console();
    return parsed;
}

std::string host_name() {
    char buffer[256] = {};
    gethostname(buffer, sizeof buffer - 1);
    return buffer;
}

TEST(CommandLine, DefaultsWithoutArguments) {
    const Parsed p = parse({});
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.standard_error, "");
    EXPECT_EQ(p.settings.client_id, host_name());
    EXPECT_EQ(p.settings.servers, std::vector<std::string>{"nats://127.0.0.1:4222"});
    EXPECT_TRUE(p.settings.gpu_ids.empty());
    EXPECT_FALSE(p.settings.gpus_given);
    EXPECT_EQ(p.settings.wallet, "");
    EXPECT_EQ(p.settings.stats_interval, 60);
    EXPECT_EQ(p.settings.stats_file, "/tmp/drevik-miner-stats.json");
    EXPECT_EQ(p.settings.api_port, 0);
    EXPECT_EQ(p.settings.api_bind, "127.0.0.1");
    EXPECT_EQ(p.settings.mode, RunMode::mine);
    EXPECT_EQ(p.settings.self_test_hours, 1.0);
}

TEST(CommandLine, OperatorOptions) {
    const struct {
        std::vector<std::string> args;
        RunMode mode;
        int32_t benchmark_seconds;
        std::vector<int32_t> gpu_ids;
    } cases[] = {
        {{"--version"}, RunMode::version, 30, {}},
        {{"--list-devices"}, RunMode::list_devices, 30, {}},
        {{"--self-test", "--gpus", "1"}, RunMode::self_test, 30, {1}},
        {{"--benchmark"}, RunMode::benchmark, 30, {}},
        {{"--benchmark", "12"}, RunMode::benchmark, 12, {}},
        // The seconds are optional: a following option is not taken as them.
        {{"--benchmark", "--gpus", "1"}, RunMode::benchmark, 30, {1}},
        {{"-g", "0", "--benchmark", "5", "-g", "1,0"}, RunMode::benchmark, 5, {1, 0}},
        {{"--benchmark", "5", "--benchmark"}, RunMode::benchmark, 30, {}},
    };
    for (const auto& c : cases) {
        const Parsed p = parse(c.args);
        ASSERT_TRUE(p.ok) << c.args[0];
        EXPECT_EQ(p.standard_error, "");
        EXPECT_EQ(p.settings.mode, c.mode) << c.args[0];
        EXPECT_EQ(p.settings.benchmark_seconds, c.benchmark_seconds) << c.args[0];
        EXPECT_EQ(p.settings.gpu_ids, c.gpu_ids) << c.args[0];
    }

    const Parsed p = parse({"--stats-file", "/run/m/s.json", "--api-port", "65535", "--api-bind", "::1"});
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.settings.stats_file, "/run/m/s.json");
    EXPECT_EQ(p.settings.api_port, 65535);
    EXPECT_EQ(p.settings.api_bind, "::1");
    EXPECT_EQ(parse({"--api-port", "1"}).settings.api_port, 1);
    EXPECT_EQ(parse({"--api-port", "09311"}).settings.api_port, 9311);

    EXPECT_EQ(parse({}).settings.results_ack, ResultsAck::automatic);
    EXPECT_EQ(parse({}).settings.journal, "");
    const struct {
        const char* name;
        ResultsAck mode;
    } modes[] = {{"auto", ResultsAck::automatic}, {"stream", ResultsAck::stream}, {"server", ResultsAck::server}};
    for (const auto& m : modes) EXPECT_EQ(parse({"--results-ack", m.name}).settings.results_ack, m.mode) << m.name;
    EXPECT_EQ(parse({"--journal", "/var/lib/m/j"}).settings.journal, "/var/lib/m/j");
}

TEST(CommandLine, ServerListsSplitAtEveryCommaAndLastOptionWins) {
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> servers;
    } cases[] = {
        {{"--nats", "a,b", "--nats", "c"}, {"c"}},
        {{"-n", "a,b"}, {"a", "b"}},
        {{"-n", "a,,b"}, {"a", "", "b"}},
        {{"-n", ",a"}, {"", "a"}},
        {{"-n", "a,"}, {"a"}},
        {{"-n", ","}, {""}},
        {{"-n", ""}, {}},
        {{"-n", " a , b"}, {" a ", " b"}},
        // A comma in a secret is percent-encoded, and decoded only after the split.
        {{"-n", "nats://u:s3cr%2Ct@h:1,h2"}, {"nats://u:s3cr%2Ct@h:1", "h2"}},
    };
    for (const auto& c : cases) {
        const Parsed p = parse(c.args);
        ASSERT_TRUE(p.ok) << c.args[1];
        EXPECT_EQ(p.settings.servers, c.servers) << c.args[1];
    }
}

TEST(CommandLine, GpuListsKeepOrderDuplicatesAndLeadingDigits) {
    const struct {
        std::string value;
        std::vector<int32_t> ids;
    } cases[] = {
        {"1,0", {1, 0}}, {"0,0", {0, 0}},
        {" 1", {1}},     {"1 ", {1}},
        {"1x", {1}},     {"+2,-1", {2, -1}},
        {"", {}},        {"2147483647", {2147483647}},
        {"3,", {3}},     {"-2147483648", {-2147483648LL}},
    };
    for (const auto& c : cases) {
        for (const char* option : {"--gpus", "-g"}) {
            const Parsed p = parse({option, c.value});
            ASSERT_TRUE(p.ok) << option << " " << c.value;
            EXPECT_EQ(p.settings.gpu_ids, c.ids) << c.value;
            EXPECT_TRUE(p.settings.gpus_given);
        }
    }
    EXPECT_EQ(parse({"-g", "1,2", "-g", "3"}).settings.gpu_ids, std::vector<int32_t>{3});
}

TEST(CommandLine, TextAndIntegerOptions) {
    Parsed p = parse({"--id", "rig-07", "--wallet", "W1", "--stats", "15", "--id", "rig-08"});
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.settings.client_id, "rig-08");
    EXPECT_EQ(p.settings.wallet, "W1");
    EXPECT_EQ(p.settings.stats_interval, 15);

    // Values are taken verbatim even when they look like options.
    p = parse({"--id", "-h", "-w", "--stats", "--stats", "-4"});
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.settings.client_id, "-h");
    EXPECT_EQ(p.settings.wallet, "--stats");
    EXPECT_EQ(p.settings.stats_interval, -4);

    p = parse({"--wallet", "", "--stats", " 7s"});
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.settings.wallet, "");
    EXPECT_EQ(p.settings.stats_interval, 7);

    const struct {
        const char* text;
        double hours;
    } hours[] = {{"0", 0.0}, {"2.5", 2.5}, {".25", 0.25}, {"12.", 12.0}, {"8760", 8760.0}, {"0.0003", 0.0003}};
    for (const auto& h : hours) {
        p = parse({"--self-test-hours", h.text});
        ASSERT_TRUE(p.ok) << h.text;
        EXPECT_EQ(p.settings.self_test_hours, h.hours) << h.text;
    }
}

TEST(CommandLine, TlsFilesAreTakenAndACertificateNeedsItsKey) {
    Parsed p = parse({"--tls-ca", "ca.pem", "--tls-cert", "c.pem", "--tls-key", "k.pem"});
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.settings.tls_ca, "ca.pem");
    EXPECT_EQ(p.settings.tls_cert, "c.pem");
    EXPECT_EQ(p.settings.tls_key, "k.pem");
    EXPECT_EQ(parse({}).settings.tls_ca, "");

    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--tls-cert", "c.pem"}, std::vector<std::string>{"--tls-key", "k.pem"}}) {
        p = parse(args);
        EXPECT_FALSE(p.ok);
        EXPECT_EQ(p.standard_error, "--tls-cert and --tls-key go together\n");
    }
    p = parse({"--tls-ca"});
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.standard_error, "Unknown arg: --tls-ca\n" + usage_text("miner"));
}

TEST(CommandLine, ServerUrlVariableIsReadInsteadOfNats) {
    const std::string secret_url = "tls://pool:pw@pool.example:4222,nats://s3cret@10.0.0.2:4222";
    setenv("DREVIK_NATS_URL", secret_url.c_str(), 1);  // NOLINT(concurrency-mt-unsafe): no other thread runs
    Parsed from_variable = parse({});
    Parsed over_option = parse({"--nats", "nats://10.9.9.9:4222"});
    setenv("DREVIK_NATS_URL", "", 1);  // NOLINT(concurrency-mt-unsafe): no other thread runs
    const Parsed empty_variable = parse({"--nats", "nats://10.9.9.9:4222"});
    unsetenv("DREVIK_NATS_URL");  // NOLINT(concurrency-mt-unsafe): no other thread runs
    const std::vector<std::string> expected = {"tls://pool:pw@pool.example:4222", "nats://s3cret@10.0.0.2:4222"};
    ASSERT_TRUE(from_variable.ok);
    EXPECT_EQ(from_variable.settings.servers, expected);
    ASSERT_TRUE(over_option.ok);
    EXPECT_EQ(over_option.settings.servers, expected);
    // An empty variable counts as not set.
    EXPECT_EQ(empty_variable.settings.servers, std::vector<std::string>{"nats://10.9.9.9:4222"});
}

TEST(CommandLine, HelpPrintsUsageAndFails) {
    for (const char* help : {"--help", "-h"}) {
        const Parsed p = parse({"--id", "x", help, "--bogus"});
        EXPECT_FALSE(p.ok);
        EXPECT_EQ(p.standard_error, usage_text("miner"));
    }
}

TEST(CommandLine, RejectedArgumentsNameTheArgument) {
    const struct {
        std::vector<std::string> args;
        std::string named;
    } cases[] = {
        {{"--stats"}, "--stats"},
        {{"--id", "x", "--nats"}, "--nats"},
        {{"-i", "x"}, "-i"},
        {{"--nats=a"}, "--nats=a"},
        {{"--ID", "x"}, "--ID"},
        {{"-gn", "1"}, "-gn"},
        {{""}, ""},
        {{"--gpus", "abc"}, "--gpus"},
        {{"-g", "1,,2"}, "-g"},
        {{"-g", "2147483648"}, "-g"},
        {{"--gpus", "-"}, "--gpus"},
        {{"--stats", "x"}, "--stats"},
        {{"--stats", "99999999999"}, "--stats"},
        {{"--stats", ""}, "--stats"},
        {{"--api-port", "0"}, "--api-port"},
        {{"--api-port", "65536"}, "--api-port"},
        {{"--api-port", "http"}, "--api-port"},
        {{"--api-port", "80abc"}, "--api-port"},
        {{"--api-port", " 80"}, "--api-port"},
        {{"--api-port", "+80"}, "--api-port"},
        {{"--api-port", "-1"}, "--api-port"},
        {{"--api-port", "99999999999"}, "--api-port"},
        {{"--api-port"}, "--api-port"},
        {{"--api-bind"}, "--api-bind"},
        {{"--stats-file", ""}, "--stats-file"},
        {{"--stats-file"}, "--stats-file"},
        {{"--results-ack", "always"}, "--results-ack"},
        {{"--results-ack", "Stream"}, "--results-ack"},
        {{"--results-ack"}, "--results-ack"},
        {{"--journal", ""}, "--journal"},
        {{"--journal"}, "--journal"},
        {{"--self-test-hours", "-1"}, "--self-test-hours"},
        {{"--self-test-hours", "1e3"}, "--self-test-hours"},
        {{"--self-test-hours", "8760.5"}, "--self-test-hours"},
        {{"--self-test-hours", "1.2.3"}, "--self-test-hours"},
        {{"--self-test-hours", "."}, "--self-test-hours"},
        {{"--self-test-hours", "nan"}, "--self-test-hours"},
        {{"--self-test-hours", " 1"}, "--self-test-hours"},
        {{"--self-test-hours", ""}, "--self-test-hours"},
        {{"--self-test-hours"}, "--self-test-hours"},
        {{"--self-test=1"}, "--self-test=1"},
        {{"--benchmark", "0"}, "--benchmark"},
        {{"--benchmark", "99999999999"}, "--benchmark"},
        {{"--version=1"}, "--version=1"},
    };
    for (const auto& c : cases) {
        const Parsed p = parse(c.args);
        EXPECT_FALSE(p.ok) << c.named;
        EXPECT_EQ(p.standard_error, "Unknown arg: " + c.named + "\n" + usage_text("miner"));
    }
}

std::string invalid_id_line(const std::string& shown) {
    return "Invalid --id \"" + shown +
           "\": a client id is 1 to 128 bytes without white space, '.', '*', '>' or control characters\n";
}

TEST(CommandLine, ClientIdsThatAreNoSubjectTokenAreRefused) {
    const struct {
        std::string id;
        std::string shown;
    } cases[] = {
        {"a b c", "a b c"},
        {"Rig 07", "Rig 07"},
        {"rig.7", "rig.7"},
        {"", ""},
        {"*", "*"},
        {"rig>", "rig>"},
        {"rig\r\nPUB x 1", "rig\\r\\nPUB x 1"},
        {std::string(129, 'r'), std::string(129, 'r')},
    };
    for (const auto& c : cases) {
        const Parsed p = parse({"--id", c.id});
        EXPECT_FALSE(p.ok) << c.id;
        EXPECT_EQ(p.standard_error, invalid_id_line(c.shown));
    }
    // The last --id wins, and only it is judged.
    const Parsed p = parse({"--id", "bad id", "--id", "rig-07"});
    EXPECT_FALSE(p.ok);
    const Parsed q = parse({"--id", "rig-06", "--id", "rig-07"});
    ASSERT_TRUE(q.ok);
    EXPECT_EQ(q.settings.client_id, "rig-07");
    EXPECT_EQ(q.standard_error, "");
}

TEST(MinerBinary, HelpAndBadArgumentsExitWithStatusOne) {
    const std::string miner = DREVIK_MINER_PATH;
    ProcessResult r = run_process(miner, {"--help"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.standard_error, usage_text(miner));

    r = run_process(miner, {"-w", "x", "--frobnicate"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.standard_error, "Unknown arg: --frobnicate\n" + usage_text(miner));

    r = run_process(miner, {"--stats", "soon"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.standard_error, "Unknown arg: --stats\n" + usage_text(miner));

    r = run_process(miner, {"--id", "Rig 07"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.standard_error, invalid_id_line("Rig 07"));
}

TEST(MinerBinary, VersionAndDeviceListExitWithStatusZero) {
    const std::string miner = DREVIK_MINER_PATH;
    ProcessResult r = run_process(miner, {"--version"});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.standard_output, "drevik-miner 3.2.1\ndevice back-end: host\n");
    EXPECT_EQ(r.standard_error, "");

    r = run_process(miner, {"--list-devices"}, {"DREVIK_HOST_DEVICES=2"});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.standard_error, "");
    const std::regex line(R"(GPU (\d): Host CPU stand-in \(\d+ threads\) \| compute 8\.6 \| 1 SMs \| [1-9]\d* MiB \| )"
                          R"(PCI 0000:0(\d):00\.0\n)");
    std::vector<std::string> ordinals;
    for (std::sregex_iterator m(r.standard_output.begin(), r.standard_output.end(), line), end; m != end; ++m) {
        EXPECT_EQ(std::stoi((*m)[1]) + 1, std::stoi((*m)[2]));  // the stand-in numbers buses from 1
        ordinals.push_back((*m)[1]);
    }
    EXPECT_EQ(ordinals, (std::vector<std::string>{"0", "1"})) << r.standard_output;

    // No device is an answer, not an error.
    r = run_process(miner, {"--list-devices"}, {"DREVIK_HOST_DEVICES=0"});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.standard_output, "");
    EXPECT_EQ(r.standard_error, "No CUDA devices found\n");
}

}  // namespace
