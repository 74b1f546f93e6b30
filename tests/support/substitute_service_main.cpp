// The substitute attendance service as a program, for soak runs and benchmarks.
//
//   orvane-substitute-service [--https] [--port N] [--print-requests]
//
// Prints "port N" once listening. Answers registrations (/api/devices/register)
// with 200 {"device_id": "substitute-1"}, everything else with
// 200 {"employee": "Ana", "action": "check_in"}. With --print-requests it prints
// "request PATH BODY" for each request as it arrives (the body on one line).
// Commands on standard input, one per line: down, up, status CODE (answer CODE from now
// on), count (prints the number of requests so far), quit. SIGUSR1 takes the service
// down, SIGUSR2 brings it up, SIGINT/SIGTERM end it.

#include "tests/support/substitute_service.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <mutex>
#include <pthread.h>
#include <sstream>
#include <string>
#include <thread>

using orvane::test::Answer;
using orvane::test::SubstituteService;

namespace {

std::mutex output_mutex;  // whole lines from both threads that print

void say(const std::string& line) {
    std::lock_guard lock(output_mutex);
    std::cout << line << std::endl;
}

// Prints every request the service has received, as it comes, until `done`.
void print_requests(const SubstituteService& service, const std::atomic<bool>& done) {
    std::size_t printed = 0;
    while (!done) {
        if (!service.wait_for_requests(printed + 1, std::chrono::milliseconds(200))) continue;
        const auto requests = service.requests();
        for (; printed < requests.size(); ++printed) {
            std::string body = requests[printed].body;
            for (char& c : body)
                if (c == '\n' || c == '\r') c = ' ';
            say("request " + requests[printed].path + " " + body);
        }
    }
}

void handle_command(SubstituteService& service, const std::string& line, bool& quit) {
    std::istringstream words(line);
    std::string word;
    words >> word;
    if (word == "down") service.go_down();
    else if (word == "up") service.come_up();
    else if (word == "status") {
        int status = 200;
        words >> status;
        service.set_default(status == 200 ? Answer::reply(200, R"({"employee": "Ana", "action": "check_in"})")
                                          : Answer::reply(status, R"({"error": "scripted"})"));
    } else if (word == "count") say("count " + std::to_string(service.request_count()));
    else if (word == "quit") quit = true;
    else if (!word.empty()) say("unknown " + word);
}

} // namespace

int main(int argc, char** argv) {
    auto scheme = SubstituteService::Scheme::http;
    int port = 0;
    bool print = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--https") scheme = SubstituteService::Scheme::https;
        else if (arg == "--port" && i + 1 < argc) port = std::atoi(argv[++i]);
        else if (arg == "--print-requests") print = true;
        else {
            std::cerr << "usage: " << argv[0] << " [--https] [--port N] [--print-requests]\n";
            return 2;
        }
    }
    // Signals are taken by one thread with sigwait; every other thread blocks them.
    sigset_t signals;
    sigemptyset(&signals);
    for (int s : {SIGUSR1, SIGUSR2, SIGINT, SIGTERM}) sigaddset(&signals, s);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    SubstituteService service(scheme, static_cast<std::uint16_t>(port));
    service.set_answer_for("/api/devices/register", Answer::reply(200, R"({"device_id": "substitute-1"})"));
    say("port " + std::to_string(service.port()));
    std::atomic<bool> done{false};
    std::thread printer;
    if (print) printer = std::thread(print_requests, std::cref(service), std::cref(done));

    std::thread([&service] {
        std::string line;
        bool quit = false;
        while (!quit && std::getline(std::cin, line)) handle_command(service, line, quit);
        if (quit) kill(getpid(), SIGTERM);
    }).detach();

    for (;;) {
        int received = 0;
        sigwait(&signals, &received);
        if (received == SIGUSR1) service.go_down();
        else if (received == SIGUSR2) service.come_up();
        else break;
    }
    done = true;  // the printer waits on the service: it ends first
    if (printer.joinable()) printer.join();
    return 0;
}
