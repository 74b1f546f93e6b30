#pragma once

// A till that the machine's policy names (`device_name`) and that has no
// device ID yet registers itself at start, as "📡 Registriraj uređaj" would,
// and tries again with a growing pause until the service takes it.
#include "setup/settings/policy.h"
#include "setup/settings/settings.h"

#include <QDateTime>
#include <QObject>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace orvane {

class ReturnPath;

struct RegistrationRequest {
    std::string api_url;
    std::string device_name;
    std::string location;
};

// What the till registers itself with: the policy's name ("*" for
// `computer_name`), and the address and location of `config`, the settings
// in effect (load_config: the user's own over an unlocked policy, a locked
// one's over the user's), where its reports go. Nothing when `config` has a
// device ID or the policy names no device.
std::optional<RegistrationRequest> self_registration_request(const Settings& config, const Policy& policy,
                                                             const std::string& computer_name);

// The pause after `failures` failed attempts (1 or more): 30 s, doubling, at most an hour.
std::chrono::milliseconds registration_pause(int failures);

// Test programs only: the first pause (30 s), so that a retry comes soon.
void set_first_registration_pause_for_tests(std::chrono::milliseconds pause);

// Lives on the GUI thread; each attempt runs on a thread of its own that is
// never waited for (run_in_background), so quitting never waits for it.
class SelfRegistration : public QObject {
    Q_OBJECT
public:
    // What to ask for at each attempt (nothing: no longer needed, it stops).
    // Only the identity goes into the settings file.
    using Request = std::function<std::optional<RegistrationRequest>()>;
    // The identity written to the settings file, as the dialog's `registered` gives it.
    using Registered = std::function<void(const Settings& identity)>;

    // The first attempt starts at once; `changed` is called whenever pending_text() may differ.
    SelfRegistration(Request request, Registered registered, std::function<void()> changed);
    ~SelfRegistration() override;

    bool pending() const { return pending_; }
    // The tooltip's and status window's line while pending, else "".
    std::string pending_text() const;

private:
    void attempt();
    void finish(const RegistrationRequest& request, const std::optional<nlohmann::ordered_json>& result);
    void stop();

    Request request_;
    Registered registered_;
    std::function<void()> changed_;
    std::shared_ptr<ReturnPath> return_;
    QTimer timer_;
    int failures_ = 0;
    bool pending_ = true;
    bool in_flight_ = false;
    QDateTime next_try_;
};

} // namespace orvane
