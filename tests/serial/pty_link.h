#pragma once
// The far end of a serial link for tests and benchmarks: a pseudo-terminal in
// raw mode, reached through a stable path the way /dev/rfcomm0 stays the same
// when a Bluetooth reader drops off and comes back. POSIX only.

#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace orvane::test {

using Bytes = std::vector<std::uint8_t>;

// One pty pair. The code under test opens the slave; the test writes to the
// master as the reader would. Closing the master is the far end vanishing.
class Pty {
public:
    Pty() {
        termios raw{};
        cfmakeraw(&raw);
        if (openpty(&master_, &slave_, nullptr, &raw, nullptr) != 0)
            throw std::system_error(errno, std::generic_category(), "openpty");
        slave_path_ = ttyname(slave_);
    }
    ~Pty() { hang_up(); }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    void send(const Bytes& bytes) const {
        if (::write(master_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            throw std::system_error(errno, std::generic_category(), "write to pty");
    }
    // The far end goes away: the slave side now reports errors.
    void hang_up() {
        if (master_ >= 0) ::close(master_);
        if (slave_ >= 0) ::close(slave_);
        master_ = slave_ = -1;
    }
    const std::string& slave_path() const { return slave_path_; }

private:
    int master_ = -1;
    int slave_ = -1;
    std::string slave_path_;
};

// A private temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "orvane-serial-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A device name that keeps its name while the pty behind it changes.
class DevicePath {
public:
    DevicePath(const TempDir& dir, const std::string& name) : path_((dir.path() / name).string()) {}
    // Switched in one step, so an open never sees the name missing.
    void point_to(const Pty& pty) const {
        const std::string next = path_ + ".next";
        std::filesystem::remove(next);
        std::filesystem::create_symlink(pty.slave_path(), next);
        std::filesystem::rename(next, path_);
    }
    void remove() const { std::filesystem::remove(path_); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Steps run on another thread at fixed times while the test thread reads.
class Script {
public:
    using Step = std::pair<std::chrono::milliseconds, std::function<void()>>;
    explicit Script(std::vector<Step> steps)
        : thread_([steps = std::move(steps)] {
              const auto start = std::chrono::steady_clock::now();
              for (const auto& [at, action] : steps) {
                  std::this_thread::sleep_until(start + at);
                  try {
                      action();
                  } catch (const std::exception& e) {
                      std::fprintf(stderr, "script step failed: %s\n", e.what());
                      std::abort();
                  }
              }
          }) {}
    ~Script() { thread_.join(); }

private:
    std::thread thread_;
};

} // namespace orvane::test
