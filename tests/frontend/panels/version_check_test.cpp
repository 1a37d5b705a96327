// The update check against a loopback server: version comparison, the
// parser's rules, every failure ending in state 4 with nothing posted, one
// thread per process, and a process that quits while a request waits.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "panels_fixture.h"
#include "shell/version_check.h"

namespace {

// Answers every request with one configured status and body (or never).
class VersionServer {
public:
    VersionServer() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        listen(fd_, 8);
        socklen_t len = sizeof(addr);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~VersionServer() {
        stop_ = true;
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        thread_.join();
    }
    void reply(int status, std::string body, bool silent = false) {
        std::lock_guard<std::mutex> lock(mutex_);
        status_ = status;
        body_ = std::move(body);
        silent_ = silent;
    }
    std::string lastRequest() {
        std::lock_guard<std::mutex> lock(mutex_);
        return request_;
    }
    int requests() const { return count_; }
    INTERNET_PORT port() const { return port_; }

private:
    void serve() {
        while (!stop_) {
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            std::string req;
            char buf[1024];
            while (req.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = recv(c, buf, sizeof(buf), 0);
                if (n <= 0) break;
                req.append(buf, static_cast<size_t>(n));
            }
            std::string reply;
            bool silent;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                request_ = req;
                silent = silent_;
                reply = "HTTP/1.1 " + std::to_string(status_) + " X\r\nContent-Length: " +
                        std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
            }
            ++count_;
            if (silent) {
                // Keep the connection open without answering until the server stops.
                while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            } else {
                send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
            }
            close(c);
        }
    }
    int fd_;
    INTERNET_PORT port_;
    std::atomic<bool> stop_{false};
    std::atomic<int> count_{0};
    std::mutex mutex_;
    int status_ = 200;
    std::string body_;
    bool silent_ = false;
    std::string request_;
    std::thread thread_;
};

VersionCheckServer loopback(INTERNET_PORT port) {
    VersionCheckServer s{};
    s.enabled = true;
    s.secure = false;
    const char16_t host[] = u"127.0.0.1";
    std::copy(std::begin(host), std::end(host), s.host);
    s.port = port;
    return s;
}

class VersionCheckTest : public PanelsTest {
protected:
    void SetUp() override {
        PanelsTest::SetUp();
        const VersionCheckServer s = loopback(server.port());
        VersionCheck_SetServer(&s);
        versionCheckState = VERSION_CHECK_NOT_STARTED;
        remoteVersion[0] = 0;
    }
    void TearDown() override {
        VersionCheck_SetServer(nullptr);
        PanelsTest::TearDown();
    }
    // Runs the thread body here and returns the state it left.
    int check(int status, const std::string& body) {
        server.reply(status, body);
        mainMessages().clear();
        remoteVersion[0] = 0;
        EXPECT_EQ(VersionCheck_ThreadProc(main), 0u);
        Headless_PumpMessages();
        return versionCheckState.load(std::memory_order_acquire);
    }
    VersionServer server;
};

TEST_F(VersionCheckTest, ComparesTheRemoteVersionWithOurs) {
    struct Case {
        const char* body;
        int state;
        std::u16string remote;
    } cases[] = {
        {R"({"version": "0.95.0"})", VERSION_CHECK_UPDATE_AVAILABLE, u"0.95.0"},
        {R"({"version": "0.94"})", VERSION_CHECK_UP_TO_DATE, u""},
        {R"({"version": "0.93.9"})", VERSION_CHECK_UP_TO_DATE, u""},
        {R"({"version": "beta"})", VERSION_CHECK_UP_TO_DATE, u""},
        {R"({"version": "1.0"})", VERSION_CHECK_UPDATE_AVAILABLE, u"1.0"},
        {R"({"version": "0.94.1"})", VERSION_CHECK_UPDATE_AVAILABLE, u"0.94.1"},
        // White space around the colon, other members first.
        {"{\"name\": \"x\", \"notes\": [1, 2],\n \"version\" \t\r\n:\n\t \"2.0.1\"}", VERSION_CHECK_UPDATE_AVAILABLE,
         u"2.0.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(check(200, c.body), c.state);
        EXPECT_EQ(std::u16string(remoteVersion), c.remote);
        EXPECT_EQ(countMain(WM_VERSION_CHECK_DONE), 1);
    }
    const std::string request = server.lastRequest();
    EXPECT_EQ(request.rfind("GET /releases/tamborix/version.json HTTP/1.1\r\n", 0), 0u) << request;
    EXPECT_NE(request.find("User-Agent: Tamborix UpdateChecker/1.0\r\n"), std::string::npos) << request;
}

TEST_F(VersionCheckTest, EveryFailureEndsInState4WithNothingPosted) {
    struct Case {
        const char* what;
        int status;
        std::string body;
    } cases[] = {
        {"not found", 404, R"({"version": "9.0"})"},
        {"server error", 500, R"({"version": "9.0"})"},
        {"empty body", 200, ""},
        {"no version key", 200, R"({"release": "9.0"})"},
        {"a number", 200, R"({"version": 9.0})"},
        {"empty value", 200, R"({"version": ""})"},
        {"no closing quote", 200, R"({"version": "9.0)"},
        {"no colon", 200, R"({"version" "9.0"})"},
        {"value of 32 bytes", 200, R"({"version": ")" + std::string(32, '9') + "\"}"},
        {"not UTF-8", 200, "{\"version\": \"9.\xff\"}"},
        {"body of 4095 bytes", 200, R"({"version": "9.0"})" + std::string(4095 - 18, ' ')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(check(c.status, c.body), VERSION_CHECK_FAILED);
        EXPECT_EQ(countMain(WM_VERSION_CHECK_DONE), 0);
        EXPECT_EQ(std::u16string(remoteVersion), u"");
    }
    // Just below the limits both pass.
    EXPECT_EQ(check(200, R"({"version": "9.0.)" + std::string(27, '0') + "\"}"), VERSION_CHECK_UPDATE_AVAILABLE);
    EXPECT_EQ(check(200, R"({"version": "9.0"})" + std::string(4094 - 18, ' ')), VERSION_CHECK_UPDATE_AVAILABLE);
    EXPECT_EQ(check(200, "{\"version\": \"1.0-\xc3\xa9\"}"), VERSION_CHECK_UPDATE_AVAILABLE);
    EXPECT_EQ(std::u16string(remoteVersion), u"1.0-\u00e9");

    // A refused connection, and a server that is turned off.
    int closedPort;
    {
        VersionServer gone;
        closedPort = gone.port();
    }
    VersionCheckServer refused = loopback(static_cast<INTERNET_PORT>(closedPort));
    VersionCheck_SetServer(&refused);
    EXPECT_EQ(check(200, ""), VERSION_CHECK_FAILED);
    refused.enabled = false;
    VersionCheck_SetServer(&refused);
    EXPECT_EQ(check(200, ""), VERSION_CHECK_FAILED);
    EXPECT_EQ(countMain(WM_VERSION_CHECK_DONE), 0);
}

TEST_F(VersionCheckTest, ParserRulesAndArguments) {
    WCHAR out[32];
    EXPECT_FALSE(VersionCheck_ParseVersion(nullptr, "version", out, 32));
    EXPECT_FALSE(VersionCheck_ParseVersion("{}", nullptr, out, 32));
    EXPECT_FALSE(VersionCheck_ParseVersion("{}", "version", nullptr, 32));
    EXPECT_FALSE(VersionCheck_ParseVersion(R"({"version":"1"})", "version", out, 0));
    // Only the first occurrence of the quoted key counts, wherever it stands.
    EXPECT_FALSE(VersionCheck_ParseVersion(R"({"a": "version", "version":"1.2"})", "version", out, 32));
    // Numbers too large for a version part read as the largest part, never as garbage.
    EXPECT_EQ(check(200, R"({"version": "99999999999999999999"})"), VERSION_CHECK_UPDATE_AVAILABLE);
    EXPECT_EQ(check(200, R"({"version": "-99999999999999999999.999"})"), VERSION_CHECK_UP_TO_DATE);
    // Escapes are not interpreted: the value ends at the next quote.
    ASSERT_TRUE(VersionCheck_ParseVersion(R"({"version":"1\"})", "version", out, 32));
    EXPECT_EQ(std::u16string(out), u"1\\");
    char body[8];
    EXPECT_FALSE(VersionCheck_HttpGet(nullptr, 8));
    EXPECT_FALSE(VersionCheck_HttpGet(body, 0));
}

TEST_F(VersionCheckTest, TwoStartsMakeOneRequest) {
    server.reply(200, R"({"version": "0.95.0"})");
    versionCheckStarted = 0;
    VersionCheck_Start(main);
    VersionCheck_Start(main);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (countMain(WM_VERSION_CHECK_DONE) == 0 && std::chrono::steady_clock::now() < deadline) {
        Headless_PumpMessages();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(countMain(WM_VERSION_CHECK_DONE), 1);
    EXPECT_EQ(versionCheckState.load(std::memory_order_acquire), VERSION_CHECK_UPDATE_AVAILABLE);
    EXPECT_EQ(std::u16string(remoteVersion), u"0.95.0");
    EXPECT_EQ(server.requests(), 1);
    VersionCheck_Start(main);
    EXPECT_EQ(server.requests(), 1);
    EXPECT_EQ(versionCheckStarted.load(), 1);
}

// The child process quits once the server holds its request, which is never
// answered and would time out only after ten minutes: the child ends (well
// within the generous limit) only when quitting does not wait for the request.
TEST_F(VersionCheckTest, QuittingWhileARequestWaitsNeitherWaitsNorCrashes) {
#if defined(__SANITIZE_THREAD__)
    // The thread checker cannot run a child forked from a process that has
    // threads once the child starts threads of its own.
    GTEST_SKIP() << "threads in a child forked from a threaded process";
#endif
    server.reply(200, "", /*silent=*/true);
    VersionCheckServer patient = loopback(server.port());
    patient.timeoutMs = 600000;
    VersionCheck_SetServer(&patient);
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    fflush(nullptr);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(go[1]);
        versionCheckStarted = 0;
        VersionCheck_Start(nullptr);
        char byte = 0;
        const ssize_t got = read(go[0], &byte, 1);  // the request is waiting at the server
        std::exit(got == 1 ? 0 : 3);  // static destructors run while the check thread waits in its request
    }
    close(go[0]);
    auto waitFor = [](const std::function<bool()>& done) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done() && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return done();
    };
    const bool asked = waitFor([&] { return server.requests() == 1; });
    EXPECT_TRUE(asked) << "the child's request did not reach the server";
    const char byte = 1;
    EXPECT_EQ(write(go[1], &byte, 1), 1);
    close(go[1]);
    int status = 0;
    pid_t done = 0;
    const bool ended = waitFor([&] { return done != 0 || (done = waitpid(child, &status, WNOHANG)) != 0; });
    if (!ended) kill(child, SIGKILL), waitpid(child, &status, 0);
    ASSERT_TRUE(ended) << "the exit waited for the request";
    ASSERT_EQ(done, child);
    EXPECT_EQ(server.requests(), 1);
    EXPECT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
