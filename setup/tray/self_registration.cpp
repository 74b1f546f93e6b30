/*
 * Registers the device without the user and retries until that succeeds or is no longer needed.
 * `attempt` asks `request_` what to send and makes the call in the background; `finish` takes the
 * result and either passes the identity on and stops, or starts the single-shot timer for the next
 * attempt. As each attempt asks anew, changed settings count from the next try.
 */
#include "setup/tray/self_registration.h"

#include "nfc_reader/common/log.h"
#include "setup/attendance/attendance_client.h"
#include "setup/tray/background_call.h"
#include "setup/tray/texts/tray_texts.h"
#include "setup/tray/texts/ui_texts.h"

#include <algorithm>
#include <atomic>

namespace orvane {

using namespace std::chrono_literals;

namespace {

constexpr std::chrono::milliseconds kLongestPause = 1h;

// Read again at each failure, so a pause set by the test hook counts from the next one.
std::atomic<std::chrono::milliseconds::rep>& first_pause() {
    static std::atomic<std::chrono::milliseconds::rep> pause{std::chrono::milliseconds(30s).count()};
    return pause;
}

} // namespace

std::optional<RegistrationRequest> self_registration_request(const Settings& config, const Policy& policy,
                                                             const std::string& computer_name) {
    // A usable device ID comes first: the policy's name never replaces an existing registration.
    if (usable_device_id(config)) return std::nullopt;
    auto name = text_member(policy.values, "device_name");
    if (!name || name->empty()) return std::nullopt;
    if (*name == "*") name = computer_name;
    return RegistrationRequest{api_url_setting(config).value_or(""), *name, location_setting(config)};
}

std::chrono::milliseconds registration_pause(int failures) {
    auto pause = std::chrono::milliseconds(first_pause().load());
    // From 30 s, failure 1 gives 30 s, failure 7 gives 1920 s, and failure 8 gives 3840 s, cut to
    // 3600 s below. The loop ends once the limit is reached, so a high count cannot overflow the
    // pause.
    for (int i = 1; i < failures && pause < kLongestPause; ++i) pause *= 2;
    return std::min(pause, kLongestPause);
}

void set_first_registration_pause_for_tests(std::chrono::milliseconds pause) { first_pause() = pause.count(); }

SelfRegistration::SelfRegistration(Request request, Registered registered, std::function<void()> changed)
    : request_(std::move(request)),
      registered_(std::move(registered)),
      changed_(std::move(changed)),
      return_(std::make_shared<ReturnPath>(this)) {
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, &SelfRegistration::attempt);
    // Queued, so that the first attempt, and with it `changed_`, runs from the event loop and not
    // inside the constructor.
    QMetaObject::invokeMethod(this, [this] { attempt(); }, Qt::QueuedConnection);
}

// A call may still be running, as quitting does not wait for it; its result must not reach a
// destroyed object.
SelfRegistration::~SelfRegistration() { return_->close(); }

std::string SelfRegistration::pending_text() const {
    if (!pending_) return "";
    // `next_try_` keeps the time of the last retry during an attempt, so `in_flight_` is needed to
    // tell that one is running. Before the first failure the time is invalid.
    if (in_flight_ || !next_try_.isValid()) return ui_text::kRegistering;
    return ui_text::kRegistrationPending + next_try_.toString("HH:mm").toStdString();
}

void SelfRegistration::attempt() {
    const auto request = request_();
    if (!request) return stop();  // registered meanwhile through Postavke, or the policy changed
    // Set ahead of `changed_`, whose receiver may read pending_text() at once.
    in_flight_ = true;
    changed_();
    app_log()->info("self-registration: registering as \"{}\" at {}", request->device_name, request->api_url);
    run_in_background(
        return_,
        [request = *request] {
            return ::orvane::register_device(request.api_url, request.device_name, request.location,
                                             RegistrationSave::identity);
        },
        [this, request = *request](const std::optional<nlohmann::ordered_json>& result) { finish(request, result); });
}

void SelfRegistration::finish(const RegistrationRequest& request, const std::optional<nlohmann::ordered_json>& result) {
    in_flight_ = false;
    if (result && !result->empty()) {
        const auto device_id = usable_device_id(*result).value_or("");
        app_log()->info("self-registration: registered as device {}", masked_device_id(device_id));
        registered_(Settings{{"api_url", request.api_url}, {"device_id", device_id}, {"location", request.location}});
        return stop();
    }
    const auto pause = registration_pause(++failures_);
    next_try_ = QDateTime::currentDateTime().addMSecs(pause.count());
    app_log()->warn("self-registration: not registered; next try in {} s",
                    std::chrono::duration_cast<std::chrono::seconds>(pause).count());
    timer_.start(pause);
    changed_();
}

void SelfRegistration::stop() {
    // Final: nothing sets `pending_` again, and pending_text() is empty from here on.
    pending_ = false;
    timer_.stop();
    changed_();
}

} // namespace orvane
