#pragma once

// A substitute attendance service on loopback for tests and benchmarks: real
// HTTP (or HTTPS with a self-signed certificate made at start), records every
// request and answers as scripted.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
} // namespace httplib

namespace orvane::test {

struct RecordedRequest {
    std::string method;
    std::string path;
    std::string body;
    std::multimap<std::string, std::string> headers;  // names in lower case
    std::chrono::steady_clock::time_point at;
    int remote_port = 0;  // which of the client's connections carried it
    // When its answer was handed over (its body streamed after, for huge and slow_drip); unset until then.
    std::chrono::steady_clock::time_point answered_at{};

    std::string header(const std::string& lower_case_name) const;
};

// One scripted reaction to a request.
struct Answer {
    enum class Kind { reply, hang, close_mid_answer, huge, slow_drip };
    Kind kind = Kind::reply;
    int status = 200;
    std::string body;
    std::chrono::milliseconds delay{0};     // before anything is sent
    std::size_t huge_bytes = 0;             // huge: length of the body
    bool announce_length = true;            // huge: with Content-Length, or chunked
    std::chrono::milliseconds drip{1000};   // slow_drip: pause between single bytes
    std::string location;                   // reply: a Location header, when set
    std::string retry_after;                // reply: a Retry-After header, when set

    static Answer reply(int status, std::string body);
    static Answer delayed(std::chrono::milliseconds delay, int status, std::string body);
    // `status` (a 3xx) with a Location header naming `location`.
    static Answer redirect(int status, std::string location);
    // Reads the request and never answers (until the service stops: then 503).
    static Answer hang();
    // Announces a body, sends half of it and closes the connection.
    static Answer close_mid_answer();
    // 200 with a body of `bytes` bytes, streamed; its length announced or not (chunked).
    static Answer huge(std::size_t bytes, bool announce_length = true);
    // 200, then one byte of a never-ending body every `interval`.
    static Answer slow_drip(std::chrono::milliseconds interval);
};

class SubstituteService {
public:
    enum class Scheme { http, https };

    // Listens on `host` (an address of this machine); port 0 picks a free one.
    explicit SubstituteService(Scheme scheme = Scheme::http, std::uint16_t port = 0,
                               std::string host = "127.0.0.1");
    ~SubstituteService();
    SubstituteService(const SubstituteService&) = delete;
    SubstituteService& operator=(const SubstituteService&) = delete;

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>/api": what an api_url setting would hold.
    // The https one's certificate is self-signed, trusted by no client.
    std::string base_url() const;

    // The answer to every request once the scripted ones are used up
    // (at first 200 {"employee": "Ana", "action": "check_in"}).
    void set_default(Answer answer);
    // Answers for the next requests, in order.
    void push(Answer answer);
    // The answer to requests for `path` (e.g. "/api/devices/register") once the
    // scripted ones are used up, instead of the default.
    void set_answer_for(std::string path, Answer answer);

    std::vector<RecordedRequest> requests() const;
    std::size_t request_count() const;
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;
    void clear_requests();

    // Down: the port refuses connections. Up: listening again on the same port.
    void go_down();
    void come_up();
    bool is_up() const;

    // Serves up to `requests` on one connection before closing it (1 at first);
    // restarts the service on its port.
    void keep_connections(std::size_t requests);
    // The client connections the recorded requests came over.
    std::size_t connections() const;
    // The https certificate in PEM (empty for http).
    std::string certificate_pem() const;

private:
    void start();
    void stop();
    Answer next_answer(const std::string& path);
    // Notes the request and picks its answer.
    Answer record(const httplib::Request& request, std::size_t& index);
    void serve(const httplib::Request& request, httplib::Response& response);
    // A wait that ends early when the service stops; false then.
    bool pause(std::chrono::milliseconds span);
    void serve_hang(httplib::Response& response);
    void serve_slow_drip(const Answer& answer, httplib::Response& response);

    Scheme scheme_;
    std::string host_;
    std::uint16_t port_ = 0;
    std::size_t requests_per_connection_ = 1;
    std::string certificate_pem_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool stopping_ = false;
    std::deque<Answer> script_;
    Answer default_;
    std::map<std::string, Answer> by_path_;
    std::vector<RecordedRequest> requests_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
};

} // namespace orvane::test
