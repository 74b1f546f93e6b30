// orvane.exe started the way a host program on a till starts it: CreateProcess
// with anonymous pipes as standard handles, and no console (orvane.exe is a
// GUI-subsystem program). Runs as a Windows program itself, under wine here.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

const std::string kStatus =
    R"({"type": "status", "reader": "Simulirani \u010dita\u010d", "readerType": "mock"})"
    "\r\n";
const std::string kNull = "{\"type\": \"scan\", \"uid\": null}\r\n";

// The program under test, from the build tree beside this test.
std::filesystem::path orvane_exe() {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    return std::filesystem::path(self).parent_path().parent_path().parent_path() / "nfc_reader" / "orvane.exe";
}

struct Handle {
    HANDLE h = nullptr;
    ~Handle() { reset(); }
    void reset() {
        if (h) CloseHandle(h);
        h = nullptr;
    }
};

// One end for us, the other inherited by the child.
void make_pipe(Handle& read, Handle& write, bool child_reads) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    ASSERT_TRUE(CreatePipe(&read.h, &write.h, &inherit, 0));
    SetHandleInformation(child_reads ? write.h : read.h, HANDLE_FLAG_INHERIT, 0);
}

struct Bridge {
    Handle in_read, in_write, out_read, out_write, err_read, err_write;
    PROCESS_INFORMATION process{};

    Bridge() {
        make_pipe(in_read, in_write, true);
        make_pipe(out_read, out_write, false);
        make_pipe(err_read, err_write, false);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = in_read.h;
        startup.hStdOutput = out_write.h;
        startup.hStdError = err_write.h;
        std::wstring command = L"\"" + orvane_exe().wstring() + L"\" bridge";
        EXPECT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                                   nullptr, nullptr, &startup, &process))
            << "cannot start " << orvane_exe().string();
        in_read.reset(), out_write.reset(), err_write.reset();
    }
    ~Bridge() {
        if (process.hProcess) {
            TerminateProcess(process.hProcess, 1);
            CloseHandle(process.hProcess);
            CloseHandle(process.hThread);
        }
    }

    bool send(const std::string& text) {
        DWORD written = 0;
        return WriteFile(in_write.h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
               written == text.size();
    }
    static std::string read_all(HANDLE from) {
        std::string text;
        char chunk[4096];
        DWORD n = 0;
        while (ReadFile(from, chunk, sizeof chunk, &n, nullptr) && n > 0) text.append(chunk, n);
        return text;
    }
    // The exit status in full (wine's own launcher passes on only its low byte).
    DWORD exit_code() {
        EXPECT_EQ(WaitForSingleObject(process.hProcess, 10'000), WAIT_OBJECT_0) << "still running";
        DWORD code = STILL_ACTIVE;
        GetExitCodeProcess(process.hProcess, &code);
        return code;
    }
};

TEST(HostPipes, ConversationOverAnonymousPipes) {
    Bridge bridge;
    ASSERT_TRUE(bridge.send("STATUS\r\nSCAN 0\r\nnije\r\nQUIT\r\n"));
    EXPECT_EQ(Bridge::read_all(bridge.out_read.h),
              kStatus + kStatus + kNull + "{\"type\": \"error\", \"unknown\": \"NIJE\"}\r\n");
    EXPECT_EQ(bridge.exit_code(), 0u);
    EXPECT_EQ(Bridge::read_all(bridge.err_read.h), "");
}

TEST(HostPipes, HostThatStopsReadingEndsTheMode) {
    Bridge bridge;
    bridge.out_read.reset();
    bridge.send("STATUS\r\n");  // fails once the bridge has ended
    EXPECT_EQ(bridge.exit_code(), 0u);
}

} // namespace
