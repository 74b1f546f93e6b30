// The substitute attendance service as a program, for soak runs and benchmarks.
//
//   orvane-substitute-service [--https] [--port N]
//
// Prints "port N" once listening. Answers 200 {"employee": "Ana", "action": "check_in"}.
// Commands on standard input, one per line: down, up, status CODE (answer CODE from now
// on), count (prints the number of requests so far), quit. SIGUSR1 takes the service
// down, SIGUSR2 brings it up, SIGINT/SIGTERM end it.

#include "tests/support/substitute_service.h"

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <pthread.h>
#include <sstream>
#include <string>

using orvane::test::Answer;
using orvane::test::SubstituteService;

namespace {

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
    } else if (word == "count") std::cout << "count " << service.request_count() << std::endl;
    else if (word == "quit") quit = true;
    else if (!word.empty()) std::cout << "unknown " << word << std::endl;
}

} // namespace

int main(int argc, char** argv) {
    auto scheme = SubstituteService::Scheme::http;
    int port = 0;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--https") scheme = SubstituteService::Scheme::https;
        else if (arg == "--port" && i + 1 < argc) port = std::atoi(argv[++i]);
        else {
            std::cerr << "usage: " << argv[0] << " [--https] [--port N]\n";
            return 2;
        }
    }
    // Signals are taken by one thread with sigwait; every other thread blocks them.
    sigset_t signals;
    sigemptyset(&signals);
    for (int s : {SIGUSR1, SIGUSR2, SIGINT, SIGTERM}) sigaddset(&signals, s);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    SubstituteService service(scheme, static_cast<std::uint16_t>(port));
    std::cout << "port " << service.port() << std::endl;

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
    return 0;
}
