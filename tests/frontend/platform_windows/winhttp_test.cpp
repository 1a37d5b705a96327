// The WinHTTP subset against a loopback server run by the test.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/windows.h"

namespace {

// Answers each connection by its request path; remembers the last request.
class LoopbackServer {
public:
    // The port stays 0 in the address, so the system picks a free one and getsockname reads it
    // back. Listening starts before the thread does, so a client may connect at once and wait in
    // the queue until serve accepts it.
    LoopbackServer() {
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
    ~LoopbackServer() {
        stop_ = true;
        // Wakes a serve that is blocked in accept, which then fails and ends the loop; without
        // this the join below could wait forever.
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        thread_.join();
    }
    INTERNET_PORT port() const { return port_; }
    std::string lastRequest;

private:
    // Connections are served one after another on a single thread, so a slow reply delays the next
    // request.
    void serve() {
        while (!stop_) {
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            std::string req;
            char buf[1024];
            // A recv may deliver only part of the request, so reading goes on to the blank line
            // that ends the headers, or until the client closes.
            while (req.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = recv(c, buf, sizeof(buf), 0);
                if (n <= 0) break;
                req.append(buf, static_cast<size_t>(n));
            }
            // Stored before the reply goes out, so it already holds the request when get returns
            // with an answer.
            lastRequest = req;
            std::string status = "200 OK", body = "{\"version\": \"0.95.0\"}";
            if (req.rfind("GET /missing", 0) == 0) status = "404 Not Found", body = "no";
            if (req.rfind("GET /big", 0) == 0) body.assign(WINHTTP_BODY_CAP + 10, 'x');
            if (req.rfind("GET /slow", 0) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(800));
            std::string reply = "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\nConnection: close\r\n\r\n" + body;
            // A client that timed out has closed its end by now; without MSG_NOSIGNAL the write
            // could raise SIGPIPE and end the whole test process.
            send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
            close(c);
        }
    }
    int fd_;
    INTERNET_PORT port_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// When ok is false only error is set; status and body are filled after a response has arrived,
// whatever its status code.
struct Result {
    bool ok = false;
    DWORD error = 0;
    DWORD status = 0;
    std::string body;
};

Result get(const char16_t* host, INTERNET_PORT port, const char16_t* path, DWORD flags, int timeoutMs = 3000) {
    Result out;
    HINTERNET session = WinHttpOpen(u"Tamborix UpdateChecker/1.0", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                    WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    WinHttpSetTimeouts(session, timeoutMs, timeoutMs, timeoutMs, timeoutMs);
    HINTERNET conn = WinHttpConnect(session, host, port, 0);
    // A failed connect leaves req null too, so the request is skipped and the else branch picks up
    // the error.
    HINTERNET req = conn ? WinHttpOpenRequest(conn, u"GET", path, nullptr, WINHTTP_NO_REFERER,
                                              WINHTTP_DEFAULT_ACCEPT_TYPES, flags)
                         : nullptr;
    if (req && WinHttpSendRequest(req, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0) &&
        WinHttpReceiveResponse(req, nullptr)) {
        DWORD size = sizeof(out.status);
        WinHttpQueryHeaders(req, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                            &out.status, &size, WINHTTP_NO_HEADER_INDEX);
        DWORD avail = 0;
        // Zero bytes available marks the end of the body; each chunk is cut to what was really
        // read.
        while (WinHttpQueryDataAvailable(req, &avail) && avail > 0) {
            std::string chunk(avail, '\0');
            DWORD read = 0;
            if (!WinHttpReadData(req, chunk.data(), avail, &read) || read == 0) break;
            out.body.append(chunk.data(), read);
        }
        out.ok = true;
    } else {
        // Read before the handles are closed, since those calls may overwrite the last error.
        out.error = GetLastError();
    }
    if (req) WinHttpCloseHandle(req);
    if (conn) WinHttpCloseHandle(conn);
    WinHttpCloseHandle(session);
    return out;
}

}  // namespace

TEST(WinHttp, GetsStatusAndBodyFromALoopbackServer) {
    LoopbackServer server;
    Result ok = get(u"127.0.0.1", server.port(), u"/releases/version.json", 0);
    ASSERT_TRUE(ok.ok) << ok.error;
    EXPECT_EQ(ok.status, 200u);
    EXPECT_EQ(ok.body, "{\"version\": \"0.95.0\"}");
    EXPECT_NE(server.lastRequest.find("User-Agent: Tamborix UpdateChecker/1.0"), std::string::npos);
    Result missing = get(u"127.0.0.1", server.port(), u"/missing", 0);
    // A 404 is still a completed exchange: ok is true and only the status tells.
    ASSERT_TRUE(missing.ok);
    EXPECT_EQ(missing.status, 404u);
}

TEST(WinHttp, TimeoutsSizeCapAndPlainHttpRules) {
    LoopbackServer server;
    // The server sleeps 800 ms before it answers, well past the 200 ms allowed here.
    Result slow = get(u"127.0.0.1", server.port(), u"/slow", 0, 200);
    EXPECT_FALSE(slow.ok);
    EXPECT_EQ(slow.error, ERROR_WINHTTP_TIMEOUT);
    // The server may still be sleeping for the slow request, so this one can wait about 600 ms for
    // its turn; the default 3000 ms leaves room. Its body is 10 bytes over the cap, and ok is
    // false only if sending or receiving fails, so the refusal must come before get's read loop.
    Result big = get(u"127.0.0.1", server.port(), u"/big", 0);
    EXPECT_FALSE(big.ok);
    EXPECT_EQ(big.error, ERROR_WINHTTP_RESPONSE_TOO_LARGE);
    // Plain HTTP leaves this machine never; and a secure request to a server
    // without TLS fails instead of falling back.
    Result remote = get(u"example.org", 80, u"/", 0);
    EXPECT_FALSE(remote.ok);
    EXPECT_EQ(remote.error, ERROR_ACCESS_DENIED);
    // Only the failure is checked, not its code. The short timeout bounds the wait, as the server
    // stays silent until it sees a blank line or the client closes.
    Result tls = get(u"127.0.0.1", server.port(), u"/", WINHTTP_FLAG_SECURE, 300);
    EXPECT_FALSE(tls.ok);
    // The host must be a bare name: a slash or question mark in it is refused, not taken as part
    // of the path.
    Result injected = get(u"127.0.0.1/evil?", server.port(), u"/", 0);
    EXPECT_EQ(injected.error, ERROR_WINHTTP_INVALID_URL);
}
