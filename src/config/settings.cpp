#include "config/settings.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "common/console_text.h"
#include "config/client_id.h"
#include "common/console.h"
#include "gpu_miner/devices.h"

MinerSettings g_settings;

namespace {

std::string host_name() {
    char buffer[256] = {};
    if (gethostname(buffer, sizeof buffer - 1) != 0) return "";
    return buffer;
}

void print_usage(const char* program) {
    console_print(
        "DREVIK GPU Miner v3.2.1\n"
        "Usage: %s [options]\n"
        "\n"
        "Options:\n"
        "  --nats URL[,URL...]    NATS server(s) (default: %s)\n"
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
        "  --stats-file PATH      Statistics file (default: %s)\n"
        "  --api-port PORT        Serve /status and /metrics over HTTP (default: off)\n"
        "  --api-bind ADDR        Address the API listens on (default: %s)\n"
        "  --results-ack MODE     What delivers a result: auto (a stream's acknowledgement, or\n"
        "                         the server's where no stream stores it), stream, or server\n"
        "                         (default: auto)\n"
        "  --journal PATH         Keep undelivered results on disk across restarts (default: off)\n"
        "  --benchmark [SEC]      Measure hash rate without a pool, then exit (default: %d)\n"
        "  --self-test            Test every GPU against a known answer, then exit\n"
        "  --self-test-hours H    Hours between GPU self-tests while mining; 0: at start-up\n"
        "                         only (default: %g)\n"
        "  --list-devices         List the CUDA devices and exit\n"
        "  --version              Show the version and device back-end\n"
        "  --help                 Show this message\n",
        program, kDefaultServerUrl, kDefaultStatsFile, kDefaultApiBind, kDefaultBenchmarkSeconds,
        kDefaultSelfTestHours);
}

bool reject(const char* program, const char* arg) {
    console_print("Unknown arg: %s\n", arg);
    print_usage(program);
    return false;
}

// Decimal as the standard string-to-int conversion reads it: leading white space, optional
// sign, digits, anything after the digits ignored. No digits or out of 32-bit range: nothing.
std::optional<int32_t> to_int32(const std::string& text) {
    const char* begin = text.c_str();
    const char* p = begin;
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    if (*p == '+' || *p == '-') ++p;
    if (!std::isdigit(static_cast<unsigned char>(*p))) return std::nullopt;
    errno = 0;
    const long long value = std::strtoll(begin, nullptr, 10);
    if (errno == ERANGE || value < INT32_MIN || value > INT32_MAX) return std::nullopt;
    return static_cast<int32_t>(value);
}

std::optional<ResultsAck> results_ack_mode(const std::string& name) {
    if (name == "auto") return ResultsAck::automatic;
    if (name == "stream") return ResultsAck::stream;
    if (name == "server") return ResultsAck::server;
    return std::nullopt;
}

// A TCP port: 1 to 65535, digits and nothing else.
std::optional<int32_t> to_port(const std::string& text) {
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    const int32_t port = std::stoi(text);
    if (port < 1 || port > 65535) return std::nullopt;
    return port;
}

// Plain decimal hours (digits, at most one point), from 0 to kMaxSelfTestHours.
std::optional<double> to_hours(const std::string& text) {
    const size_t point = text.find('.');
    const bool decimal = !text.empty() && text.size() <= 16 && text != "." &&
                         text.find_first_not_of("0123456789.") == std::string::npos &&
                         (point == std::string::npos || text.find('.', point + 1) == std::string::npos);
    if (!decimal) return std::nullopt;
    const double hours = std::strtod(text.c_str(), nullptr);
    if (hours > kMaxSelfTestHours) return std::nullopt;
    return hours;
}

bool reject_client_id(const std::string& id) {
    console_print(
        "Invalid --id \"%s\": a client id is 1 to %zu bytes without white space, '.', '*', '>' "
        "or control characters\n",
        console_text(id, kMaxClientIdBytes + 16).c_str(), kMaxClientIdBytes);
    return false;
}

bool is_value_option(const std::string& a) {
    return a == "--nats" || a == "-n" || a == "--gpus" || a == "-g" || a == "--id" || a == "--wallet" || a == "-w" ||
           a == "--stats" || a == "--stats-file" || a == "--api-port" || a == "--api-bind" || a == "--tls-ca" ||
           a == "--tls-cert" || a == "--tls-key" || a == "--results-ack" || a == "--journal" ||
           a == "--self-test-hours";
}

// The operator options that take no value, or an optional one; false when `arg` is none of
// them or its value is unusable.
bool apply_operator_option(int argc, const char* const* argv, int& i, MinerSettings& settings) {
    const std::string arg = argv[i];
    if (arg == "--version") {
        settings.mode = RunMode::version;
    } else if (arg == "--list-devices") {
        settings.mode = RunMode::list_devices;
    } else if (arg == "--self-test") {
        settings.mode = RunMode::self_test;
    } else if (arg == "--benchmark") {
        settings.mode = RunMode::benchmark;
        settings.benchmark_seconds = kDefaultBenchmarkSeconds;
        // The seconds are optional: taken only when the next argument starts with a digit.
        if (i + 1 < argc && std::isdigit(static_cast<unsigned char>(argv[i + 1][0]))) {
            const std::optional<int32_t> seconds = to_int32(argv[++i]);
            if (!seconds || *seconds < 1) return false;
            settings.benchmark_seconds = *seconds;
        }
    } else {
        return false;
    }
    return true;
}

}  // namespace

std::vector<std::string> split_comma_list(const std::string& text) {
    std::vector<std::string> items;
    size_t start = 0;
    while (start < text.size()) {
        const size_t comma = text.find(',', start);
        if (comma == std::string::npos) {
            items.push_back(text.substr(start));
            break;
        }
        items.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
    return items;
}

MinerSettings default_settings() {
    MinerSettings s;
    s.client_id = host_name();
    s.servers = {kDefaultServerUrl};
    return s;
}

bool parse_command_line(int argc, const char* const* argv, MinerSettings& settings) {
    const char* program = argc > 0 ? argv[0] : "drevik-miner";
    settings = default_settings();
    bool id_given = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (is_value_option(arg) && i + 1 < argc) {
            const std::string value = argv[++i];
            if (arg == "--nats" || arg == "-n") {
                settings.servers = split_comma_list(value);
            } else if (arg == "--gpus" || arg == "-g") {
                settings.gpu_ids.clear();
                for (const std::string& item : split_comma_list(value)) {
                    const std::optional<int32_t> id = to_int32(item);
                    if (!id) return reject(program, arg.c_str());
                    settings.gpu_ids.push_back(*id);
                }
                settings.gpus_given = true;
            } else if (arg == "--id") {
                if (!is_valid_client_id(value)) return reject_client_id(value);
                settings.client_id = value;
                id_given = true;
            } else if (arg == "--wallet" || arg == "-w") {
                settings.wallet = value;
            } else if (arg == "--tls-ca") {
                settings.tls_ca = value;
            } else if (arg == "--tls-cert") {
                settings.tls_cert = value;
            } else if (arg == "--tls-key") {
                settings.tls_key = value;
            } else if (arg == "--stats-file") {
                if (value.empty()) return reject(program, arg.c_str());
                settings.stats_file = value;
            } else if (arg == "--api-port") {
                const std::optional<int32_t> port = to_port(value);
                if (!port) return reject(program, arg.c_str());
                settings.api_port = *port;
            } else if (arg == "--api-bind") {
                settings.api_bind = value;
            } else if (arg == "--results-ack") {
                const std::optional<ResultsAck> mode = results_ack_mode(value);
                if (!mode) return reject(program, arg.c_str());
                settings.results_ack = *mode;
            } else if (arg == "--journal") {
                if (value.empty()) return reject(program, arg.c_str());
                settings.journal = value;
            } else if (arg == "--self-test-hours") {
                const std::optional<double> hours = to_hours(value);
                if (!hours) return reject(program, arg.c_str());
                settings.self_test_hours = *hours;
            } else {
                const std::optional<int32_t> seconds = to_int32(value);
                if (!seconds) return reject(program, arg.c_str());
                settings.stats_interval = *seconds;
            }
        } else if (arg == "--help" || arg == "-h") {
            print_usage(program);
            return false;
        } else if (!apply_operator_option(argc, argv, i, settings)) {
            return reject(program, arg.c_str());
        }
    }
    if (!id_given) settings.client_id = client_id_for_host(settings.client_id);
    if (settings.tls_cert.empty() != settings.tls_key.empty()) {
        console_print("--tls-cert and --tls-key go together\n");
        return false;
    }
    const char* from_environment = std::getenv(kServerUrlVariable);
    if (from_environment != nullptr && *from_environment != '\0') settings.servers = split_comma_list(from_environment);
    return true;
}

bool resolve_gpu_list(MinerSettings& settings) {
    if (settings.gpus_given) return true;
    settings.gpu_ids = list_usable_devices();
    if (settings.gpu_ids.empty()) {
        console_print("ERROR: No usable CUDA GPUs found\n");
        return false;
    }
    return true;
}
