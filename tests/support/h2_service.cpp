/*
 * Starts the substitute service as a child process and turns the lines it prints into H2Traffic.
 * The constructor waits for the line that gives the port and certificate; after that traffic()
 * asks for the counts and feeds each line before the answer to take(). What take() gathers in
 * told_ is handed out and cleared with each call, while answered_ keeps counting for the object's
 * whole life, which traffic_after() relies on.
 */
#include "tests/support/h2_service.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <iterator>
#include <thread>
#include <utility>

namespace orvane::test {

using namespace std::chrono_literals;

namespace {

std::vector<std::string> service_argv(const H2Service::Options& options, const std::string& folder) {
    // The prefix words come first, so that they form the command that launches the service.
    std::vector<std::string> argv = options.prefix;
    argv.insert(argv.end(), {ORVANE_H2_SERVICE, "--host", options.host, "--folder", folder,
                                  "--delay-ms", std::to_string(options.delay_ms)});
    if (!options.h2) argv.push_back("--no-h2");
    return argv;
}

ChildOptions service_child() {
    ChildOptions options;
    options.end_grace = 2s;  // the end of its input ends it
    return options;
}

} // namespace

// folder_ is declared before child_, so its path exists when the arguments are built, and the
// child is ended before the folder is removed.
H2Service::H2Service(const Options& options)
    : host_(options.host), child_(service_argv(options, folder_.path()), service_child()) {
    // No line in time reads as empty text and fails the check below, as does a port above 65535.
    // "listening 40123 /tmp/x/cert.pem" sets port_ to 40123.
    const auto line = child_.read_line(15s);
    std::istringstream words(line.value_or(""));
    std::string word, certificate;
    if (!(words >> word >> port_ >> certificate) || word != "listening")
        throw std::runtime_error("the HTTP/2 substitute service did not start: " + child_.stderr_text());
    std::ifstream file(certificate);
    certificate_pem_.assign(std::istreambuf_iterator<char>(file), {});
}

std::string H2Service::base_url() const { return "https://" + host_ + ":" + std::to_string(port_) + "/api"; }

// "connection 1 h2 0" adds "h2" and no resumption; a line of an unknown kind is ignored.
void H2Service::take(const std::string& line) {
    std::istringstream words(line);
    std::string kind;
    words >> kind;
    if (kind == "connection") {
        int number = 0, resumed = 0;
        std::string alpn;
        words >> number >> alpn >> resumed;
        told_.connections.push_back(alpn);
        told_.resumed += resumed != 0;
    } else if (kind == "request") {
        H2Request request;
        words >> request.connection >> request.uid >> request.location >> request.start_ns >> request.end_ns;
        told_.requests.push_back(request);
        ++answered_;
    }
}

H2Traffic H2Service::traffic() {
    // "counts" is answered after every line told before it; "reset" starts the next call's.
    if (!child_.write("counts\nreset\n")) throw std::runtime_error("the HTTP/2 substitute service ended");
    // The 10 seconds apply to each line, not to the whole exchange.
    for (auto line = child_.read_line(10s); line; line = child_.read_line(10s)) {
        if (line->rfind("counts ", 0) == 0) {
            std::sscanf(line->c_str(), "counts connections=%zu", &told_.tcp_connections);
            return std::exchange(told_, {});
        }
        take(*line);
    }
    throw std::runtime_error("the HTTP/2 substitute service stopped answering");
}

H2Traffic H2Service::traffic_after(std::size_t requests, std::chrono::milliseconds timeout) {
    // Each traffic() call starts from zero, so the parts are added up here.
    H2Traffic all;
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        H2Traffic more = traffic();
        all.connections.insert(all.connections.end(), more.connections.begin(), more.connections.end());
        all.tcp_connections += more.tcp_connections;
        all.resumed += more.resumed;
        all.requests.insert(all.requests.end(), more.requests.begin(), more.requests.end());
        // `requests` counts from the service's start, but the result holds only what is new: with
        // 3 reported earlier, waiting for 5 can return 2. A timeout returns what has come, without
        // throwing.
        if (answered_ >= requests || std::chrono::steady_clock::now() >= until) return all;
        std::this_thread::sleep_for(50ms);
    }
}

} // namespace orvane::test
