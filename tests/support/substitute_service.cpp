/*
 * Runs a real HTTP or HTTPS server on a thread of its own and plays scripted behaviour back to
 * each POST. A request is recorded and its answer chosen in one locked step; the answer is then
 * served by the function for its kind and the record stamped with the time. One mutex guards the
 * script, the records and the stop flag, and one condition variable wakes both tests waiting for
 * requests and handlers waiting for a stop. Records and scripts outlive going down and coming up,
 * which builds a new server on the same port.
 */
#include "tests/support/substitute_service.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <stdexcept>

namespace orvane::test {

namespace {

constexpr const char* kDefaultBody = R"({"employee": "Ana", "action": "check_in"})";

std::string lower(std::string text) {
    // Taken as unsigned char because tolower is undefined for negative values.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

struct KeyDeleter { void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); } };
struct CertDeleter { void operator()(X509* cert) const { X509_free(cert); } };

// A throw-away certificate for 127.0.0.1 signed by its own key: valid in every
// respect but trust, so a client that verifies refuses it for that reason alone.
std::string pem_of(X509* cert) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) throw std::runtime_error("cannot write the test certificate");
    char* data = nullptr;
    // The pointer leads into the BIO's own buffer, so the text is copied out by length before the
    // BIO is freed.
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

std::unique_ptr<httplib::Server> https_server(std::string& certificate_pem) {
    std::unique_ptr<EVP_PKEY, KeyDeleter> key(EVP_EC_gen("P-256"));
    std::unique_ptr<X509, CertDeleter> cert(X509_new());
    if (!key || !cert) throw std::runtime_error("cannot make a test certificate");
    // X.509 versions count from zero: 2 means version 3, which extensions need.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    // Valid from one hour ago until 24 hours ahead, so a certificate made this moment is already
    // in its period.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // Issuer and subject are the same name, as a self-signed certificate needs.
    X509_set_issuer_name(cert.get(), name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    // Clients check an IP address against this entry. Adding it to the certificate makes a copy,
    // so the one made here is freed.
    if (X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1")) {
        X509_add_ext(cert.get(), san, -1);
        X509_EXTENSION_free(san);
    }
    // Signing comes last: the signature covers all the fields set above.
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0)
        throw std::runtime_error("cannot sign the test certificate");
    certificate_pem = pem_of(cert.get());
    auto server = std::make_unique<httplib::SSLServer>(cert.get(), key.get());  // takes its own references
    if (!server->is_valid()) throw std::runtime_error("cannot set up TLS");
    return server;
}

} // namespace

std::string RecordedRequest::header(const std::string& lower_case_name) const {
    // An absent header and an empty one both give "". Of several with one name, a single value is
    // returned.
    auto it = headers.find(lower_case_name);
    return it == headers.end() ? std::string() : it->second;
}

Answer Answer::reply(int status, std::string body) {
    Answer a;
    a.status = status;
    a.body = std::move(body);
    return a;
}

Answer Answer::delayed(std::chrono::milliseconds delay, int status, std::string body) {
    Answer a = reply(status, std::move(body));
    a.delay = delay;
    return a;
}

Answer Answer::redirect(int status, std::string location) {
    Answer a = reply(status, "<html>moved</html>");
    a.location = std::move(location);
    return a;
}

Answer Answer::hang() {
    Answer a;
    a.kind = Kind::hang;
    return a;
}

Answer Answer::close_mid_answer() {
    Answer a = reply(200, kDefaultBody);
    a.kind = Kind::close_mid_answer;
    return a;
}

Answer Answer::huge(std::size_t bytes, bool announce_length) {
    Answer a;
    a.kind = Kind::huge;
    a.huge_bytes = bytes;
    a.announce_length = announce_length;
    return a;
}

Answer Answer::slow_drip(std::chrono::milliseconds interval) {
    Answer a;
    a.kind = Kind::slow_drip;
    a.drip = interval;
    return a;
}

SubstituteService::SubstituteService(Scheme scheme, std::uint16_t port, std::string host)
    : scheme_(scheme), host_(std::move(host)), port_(port), default_(Answer::reply(200, kDefaultBody)) {
    start();
}

// Joins the server's thread first, so no handler is left using the members.
SubstituteService::~SubstituteService() { stop(); }

std::string SubstituteService::base_url() const {
    return std::string(scheme_ == Scheme::https ? "https" : "http") + "://" + host_ + ":" +
           std::to_string(port_) + "/api";
}

void SubstituteService::set_default(Answer answer) {
    std::lock_guard lock(mutex_);
    default_ = std::move(answer);
}

void SubstituteService::push(Answer answer) {
    std::lock_guard lock(mutex_);
    script_.push_back(std::move(answer));
}

std::vector<RecordedRequest> SubstituteService::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t SubstituteService::request_count() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

bool SubstituteService::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // Counts from the last clear_requests(); requests already recorded satisfy it at once.
    return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

void SubstituteService::clear_requests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
}

void SubstituteService::go_down() { stop(); }

// The limit is set on a server as start() builds it, hence the restart. The service is up
// afterwards even if it was down before.
void SubstituteService::keep_connections(std::size_t requests) {
    stop();
    requests_per_connection_ = requests;
    start();
}

std::size_t SubstituteService::connections() const {
    std::lock_guard lock(mutex_);
    std::set<int> ports;
    // Connections are told apart by client port: requests from ports 50001, 50001 and 50002 give
    // 2.
    for (const auto& r : requests_) ports.insert(r.remote_port);
    return ports.size();
}

std::string SubstituteService::certificate_pem() const {
    std::lock_guard lock(mutex_);
    return certificate_pem_;
}

void SubstituteService::come_up() {
    // Starting twice would assign over a running thread, which ends the program.
    if (!is_up()) start();
}

bool SubstituteService::is_up() const {
    std::lock_guard lock(mutex_);
    return server_ != nullptr;
}

void SubstituteService::set_answer_for(std::string path, Answer answer) {
    std::lock_guard lock(mutex_);
    by_path_.insert_or_assign(std::move(path), std::move(answer));
}

// The caller holds mutex_. A scripted answer goes first whatever the path and is used once; the
// path's own answer and the default repeat. After one push() of a 500, the next request gets 500
// even on a path with its own answer, and the one after gets that answer.
Answer SubstituteService::next_answer(const std::string& path) {
    if (script_.empty()) {
        auto it = by_path_.find(path);
        return it == by_path_.end() ? default_ : it->second;
    }
    Answer answer = std::move(script_.front());
    script_.pop_front();
    return answer;
}

namespace {

void serve_reply(const Answer& answer, httplib::Response& response) {
    response.status = answer.status;
    if (!answer.location.empty()) response.set_header("Location", answer.location);
    if (!answer.retry_after.empty()) response.set_header("Retry-After", answer.retry_after);
    response.set_content(answer.body, "application/json");
}

void serve_close_mid_answer(const Answer& answer, httplib::Response& response) {
    // Announces the full size and sends half: for the default body, 41 bytes announced and 20
    // sent. The body is copied into the lambda because the provider runs after the handler has
    // returned and its Answer is gone.
    response.set_content_provider(answer.body.size(), "application/json",
        [body = answer.body](size_t, size_t, httplib::DataSink& sink) {
            sink.write(body.data(), body.size() / 2);
            return false;  // drops the connection with the body half sent
        });
}

void serve_huge(const Answer& answer, httplib::Response& response) {
    static const std::string chunk(64 * 1024, ' ');
    if (answer.announce_length) {
        // `length` is what is still to be sent, so the last write is cut to fit: 100000 bytes go
        // as 65536 and then 34464.
        response.set_content_provider(answer.huge_bytes, "application/json",
            [](size_t, size_t length, httplib::DataSink& sink) {
                return sink.write(chunk.data(), std::min(length, chunk.size()));
            });
        return;
    }
    // With no length announced, the lambda counts down what is left itself, and done() ends the
    // body properly once it reaches zero.
    response.set_chunked_content_provider("application/json",
        [left = answer.huge_bytes](size_t, httplib::DataSink& sink) mutable {
            if (left == 0) {
                sink.done();
                return true;
            }
            const size_t n = std::min(left, chunk.size());
            left -= n;
            return sink.write(chunk.data(), n);
        });
}

} // namespace

// Recording and choosing under one lock gives the nth recorded request the nth scripted answer.
// The request is visible to waiting tests before it is answered, so they can see one that hangs.
// `index` lets serve() find the record again.
Answer SubstituteService::record(const httplib::Request& request, std::size_t& index) {
    std::lock_guard lock(mutex_);
    index = requests_.size();
    RecordedRequest recorded{request.method, request.path, request.body, {}, std::chrono::steady_clock::now()};
    recorded.remote_port = request.remote_port;
    for (const auto& [name, value] : request.headers) recorded.headers.emplace(lower(name), value);
    requests_.push_back(std::move(recorded));
    changed_.notify_all();
    return next_answer(request.path);
}

bool SubstituteService::pause(std::chrono::milliseconds span) {
    std::unique_lock lock(mutex_);
    // The predicate matters: each recorded request also notifies changed_, and that must not cut
    // the pause short.
    return !changed_.wait_for(lock, span, [this] { return stopping_; });
}

void SubstituteService::serve_hang(httplib::Response& response) {
    std::unique_lock lock(mutex_);
    // Waiting releases the mutex, so other requests can be recorded and answered meanwhile.
    changed_.wait(lock, [this] { return stopping_; });
    response.status = 503;  // going away: whatever the client gets then is no success
}

void SubstituteService::serve_slow_drip(const Answer& answer, httplib::Response& response) {
    response.set_chunked_content_provider("application/json",
        [this, interval = answer.drip](size_t, httplib::DataSink& sink) {
            // The first byte comes after one interval, too. When the service stops, pause() gives
            // false and the body ends there.
            return pause(interval) && sink.write(" ", 1);
        });
}

void SubstituteService::serve(const httplib::Request& request, httplib::Response& response) {
    std::size_t index = 0;
    const Answer answer = record(request, index);
    // A stop during the delay leaves the request without its scripted answer and answered_at
    // unset.
    if (answer.delay.count() > 0 && !pause(answer.delay)) return;
    switch (answer.kind) {
        case Answer::Kind::reply: serve_reply(answer, response); break;
        case Answer::Kind::hang: serve_hang(response); break;
        case Answer::Kind::close_mid_answer: serve_close_mid_answer(answer, response); break;
        case Answer::Kind::huge: serve_huge(answer, response); break;
        case Answer::Kind::slow_drip: serve_slow_drip(answer, response); break;
    }
    std::lock_guard lock(mutex_);
    // The list may have been cleared meanwhile, leaving the index past its end.
    if (index < requests_.size()) requests_[index].answered_at = std::chrono::steady_clock::now();
}

void SubstituteService::start() {
    // With https, each start makes a new key and certificate, so a test that trusts the
    // certificate must fetch it again after a restart.
    std::unique_ptr<httplib::Server> server =
        scheme_ == Scheme::https ? https_server(certificate_pem_) : std::make_unique<httplib::Server>();
    server->set_keep_alive_max_count(requests_per_connection_);
    // Takes POST on every path; other methods do not reach serve() and are not recorded.
    server->Post(".*", [this](const httplib::Request& request, httplib::Response& response) {
        serve(request, response);
    });
    // Port 0 lets the system choose. The choice is kept in port_, so later starts bind that same
    // port.
    const int bound = port_ == 0 ? server->bind_to_any_port(host_)
                                 : (server->bind_to_port(host_, port_) ? port_ : -1);
    if (bound <= 0) throw std::runtime_error("substitute service cannot listen");
    port_ = static_cast<std::uint16_t>(bound);
    httplib::Server* raw = server.get();
    {
        std::lock_guard lock(mutex_);
        // Cleared before the server listens; otherwise hanging and delayed answers would end at
        // once after a restart.
        stopping_ = false;
        server_ = std::move(server);
    }
    thread_ = std::thread([raw] { raw->listen_after_bind(); });
    // Waits up to about 5 seconds (5000 steps of 1 ms) for the listening loop, because httplib's
    // stop() acts on a running server and an earlier one could leave the join waiting.
    for (int i = 0; i < 5000 && !raw->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Taking the pointer out under the lock makes a second call return early, and the local owner
// keeps the server alive until its thread has ended.
void SubstituteService::stop() {
    std::unique_ptr<httplib::Server> server;
    {
        std::lock_guard lock(mutex_);
        if (!server_) return;
        // Waiting handlers must be released before the join, which would otherwise wait for them
        // without end.
        stopping_ = true;
        changed_.notify_all();
        server = std::move(server_);
    }
    // Called without the lock, since handlers need the mutex to finish.
    server->stop();
    if (thread_.joinable()) thread_.join();
}

} // namespace orvane::test
