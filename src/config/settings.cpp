#include "config/settings.h"

#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "common/console_text.h"
#include "config/client_id.h"
#include "common/console.h"
#include "common/decimal.h"
#include "gpu_miner/devices.h"

MinerSettings g_settings;

namespace {

std::string host_name() {
    char buffer[256] = {};
    if (gethostname(buffer, sizeof buffer - 1) != 0) return "";
    return buffer;
}

// Decimal as the standard string-to-int conversion reads it: leading white space, optional
// sign, digits, anything after the digits ignored. No digits or out of 32-bit range: nothing.
std::optional<int32_t> to_int32(const std::string& text) {
    const LeadingDecimal read = read_leading_decimal(text);
    if (!read.has_digits || !read.in_range || read.value < INT32_MIN || read.value > INT32_MAX) return std::nullopt;
    return static_cast<int32_t>(read.value);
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

void report_invalid_client_id(const std::string& id) {
    console_print(
        "Invalid --id \"%s\": a client id is 1 to %zu bytes without white space, '.', '*', '>' "
        "or control characters\n",
        console_text(id, kMaxClientIdBytes + 16).c_str(), kMaxClientIdBytes);
}

// A number as printf's %g writes it.
std::string g_text(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

// The parse under way: the settings it fills, and whether --id named the client.
struct CommandLine {
    MinerSettings& settings;
    bool id_given = false;
};

// What an option made of its value.
enum class Applied {
    done,
    unusable,  // "Unknown arg" and the usage text follow
    refused,   // the option has said why itself
    usage,     // the usage text alone
};

// An option's value follows it always, never, or (--benchmark's seconds) only when the next
// argument starts with a digit.
enum class Takes { value, nothing, optional_number };

struct Option {
    const char* name;
    const char* alias;  // nullptr: none; the usage text names the long form only
    Takes takes;
    const char* placeholder;  // after the name in the usage text
    std::string description;  // one line or more, set in the usage text's second column
    // `value` is empty when the option took none: --benchmark's seconds start with a digit.
    Applied (*apply)(const std::string& value, CommandLine& line);
};

// The ways an option is applied, each shared by the options it names.
template <auto parse, auto field>
Applied store_parsed(const std::string& value, CommandLine& line) {
    const auto parsed = parse(value);
    if (!parsed) return Applied::unusable;
    line.settings.*field = *parsed;
    return Applied::done;
}

template <std::string MinerSettings::*field>
Applied store_text(const std::string& value, CommandLine& line) {
    line.settings.*field = value;
    return Applied::done;
}

template <RunMode mode>
Applied set_mode(const std::string& /*value*/, CommandLine& line) {
    line.settings.mode = mode;
    return Applied::done;
}

std::optional<std::string> non_empty(const std::string& text) {
    if (text.empty()) return std::nullopt;
    return text;
}

Applied apply_servers(const std::string& value, CommandLine& line) {
    line.settings.servers = split_comma_list(value);
    return Applied::done;
}

Applied apply_gpu_ids(const std::string& value, CommandLine& line) {
    line.settings.gpu_ids.clear();
    for (const std::string& item : split_comma_list(value)) {
        const std::optional<int32_t> id = to_int32(item);
        if (!id) return Applied::unusable;
        line.settings.gpu_ids.push_back(*id);
    }
    line.settings.gpus_given = true;
    return Applied::done;
}

Applied apply_client_id(const std::string& value, CommandLine& line) {
    if (!is_valid_client_id(value)) {
        report_invalid_client_id(value);
        return Applied::refused;
    }
    line.settings.client_id = value;
    line.id_given = true;
    return Applied::done;
}

Applied apply_benchmark(const std::string& seconds, CommandLine& line) {
    line.settings.mode = RunMode::benchmark;
    line.settings.benchmark_seconds = kDefaultBenchmarkSeconds;
    if (seconds.empty()) return Applied::done;
    const std::optional<int32_t> given = to_int32(seconds);
    if (!given || *given < 1) return Applied::unusable;
    line.settings.benchmark_seconds = *given;
    return Applied::done;
}

Applied show_usage(const std::string& /*value*/, CommandLine& /*line*/) { return Applied::usage; }

// Every option, in the order the usage text lists them.
const std::vector<Option>& options() {
    static const std::vector<Option> table = {
        {"--nats", "-n", Takes::value, "URL[,URL...]",
         "NATS server(s) (default: " + std::string(kDefaultServerUrl) +
             ")\n"
             "nats://user:password@host:port or nats://token@host:port;\n"
             "tls://host:port for TLS. DREVIK_NATS_URL, when set, is read\n"
             "instead, to keep secrets off the command line",
         apply_servers},
        {"--tls-ca", nullptr, Takes::value, "FILE", "CA certificate(s) to trust (default: system trust store)",
         store_text<&MinerSettings::tls_ca>},
        {"--tls-cert", nullptr, Takes::value, "FILE", "Client certificate for mutual TLS (with --tls-key)",
         store_text<&MinerSettings::tls_cert>},
        {"--tls-key", nullptr, Takes::value, "FILE", "Private key of the client certificate",
         store_text<&MinerSettings::tls_key>},
        {"--gpus", "-g", Takes::value, "ID[,ID...]", "CUDA device IDs (default: auto-detect all)", apply_gpu_ids},
        {"--id", nullptr, Takes::value, "NAME", "Client ID (default: hostname)", apply_client_id},
        {"--wallet", "-w", Takes::value, "ADDR", "Wallet address for pool", store_text<&MinerSettings::wallet>},
        {"--stats", nullptr, Takes::value, "SEC", "Stats interval (default: 60)",
         store_parsed<to_int32, &MinerSettings::stats_interval>},
        {"--stats-file", nullptr, Takes::value, "PATH",
         "Statistics file (default: " + std::string(kDefaultStatsFile) + ")",
         store_parsed<non_empty, &MinerSettings::stats_file>},
        {"--api-port", nullptr, Takes::value, "PORT", "Serve /status and /metrics over HTTP (default: off)",
         store_parsed<to_port, &MinerSettings::api_port>},
        {"--api-bind", nullptr, Takes::value, "ADDR",
         "Address the API listens on (default: " + std::string(kDefaultApiBind) + ")",
         store_text<&MinerSettings::api_bind>},
        {"--results-ack", nullptr, Takes::value, "MODE",
         "What delivers a result: auto (a stream's acknowledgement, or\n"
         "the server's where no stream stores it), stream, or server\n"
         "(default: auto)",
         store_parsed<results_ack_mode, &MinerSettings::results_ack>},
        {"--journal", nullptr, Takes::value, "PATH", "Keep undelivered results on disk across restarts (default: off)",
         store_parsed<non_empty, &MinerSettings::journal>},
        {"--benchmark", nullptr, Takes::optional_number, "[SEC]",
         "Measure hash rate without a pool, then exit (default: " + std::to_string(kDefaultBenchmarkSeconds) + ")",
         apply_benchmark},
        {"--self-test", nullptr, Takes::nothing, "", "Test every GPU against a known answer, then exit",
         set_mode<RunMode::self_test>},
        {"--self-test-hours", nullptr, Takes::value, "H",
         "Hours between GPU self-tests while mining; 0: at start-up\n"
         "only (default: " +
             g_text(kDefaultSelfTestHours) + ")",
         store_parsed<to_hours, &MinerSettings::self_test_hours>},
        {"--list-devices", nullptr, Takes::nothing, "", "List the CUDA devices and exit",
         set_mode<RunMode::list_devices>},
        {"--version", nullptr, Takes::nothing, "", "Show the version and device back-end", set_mode<RunMode::version>},
        {"--help", "-h", Takes::nothing, "", "Show this message", show_usage},
    };
    return table;
}

const Option* find_option(const std::string& arg) {
    for (const Option& option : options()) {
        if (arg == option.name || (option.alias != nullptr && arg == option.alias)) return &option;
    }
    return nullptr;
}

void print_usage(const char* program) {
    // Where every description starts: past the widest option and its placeholder.
    constexpr size_t kDescriptionColumn = 25;
    std::string text = "DREVIK GPU Miner v3.2.1\nUsage: " + std::string(program) + " [options]\n\nOptions:\n";
    for (const Option& option : options()) {
        std::string lead = std::string("  ") + option.name;
        if (*option.placeholder != '\0') lead += std::string(" ") + option.placeholder;
        lead.resize(kDescriptionColumn, ' ');
        std::string_view rest = option.description;
        for (;;) {
            const size_t end = rest.find('\n');
            text += lead;
            text += rest.substr(0, end);
            text += '\n';
            if (end == std::string_view::npos) break;
            rest.remove_prefix(end + 1);
            lead.assign(kDescriptionColumn, ' ');
        }
    }
    console_write(text);
}

bool reject(const char* program, const char* arg) {
    console_print("Unknown arg: %s\n", arg);
    print_usage(program);
    return false;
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
    CommandLine line{settings};
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const Option* option = find_option(arg);
        const bool next = i + 1 < argc;
        if (option == nullptr || (option->takes == Takes::value && !next)) return reject(program, arg.c_str());
        std::string value;
        if (option->takes == Takes::value || (option->takes == Takes::optional_number && next &&
                                              std::isdigit(static_cast<unsigned char>(argv[i + 1][0])))) {
            value = argv[++i];
        }
        switch (option->apply(value, line)) {
            case Applied::done:
                break;
            case Applied::unusable:
                return reject(program, arg.c_str());
            case Applied::refused:
                return false;
            case Applied::usage:
                print_usage(program);
                return false;
        }
    }
    if (!line.id_given) settings.client_id = client_id_for_host(settings.client_id);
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
