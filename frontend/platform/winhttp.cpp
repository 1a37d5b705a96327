// The WinHTTP subset over libcurl. A request runs whole inside
// WinHttpSendRequest; the body is then read from memory.

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>

#include "platform/system.h"
#include "platform/text_convert.h"
#include "platform/winhttp.h"

namespace {

// Offers HTTP GET through three kinds of handle: a session gives its agent and timeouts to a
// connection, which passes them with host and port to a request. Sending a request performs the
// whole curl transfer and leaves the status and body in the handle, where the later calls read
// them without touching the network. Live handles are kept in a set guarded by a mutex, against
// which a caller's handle is checked before it is used. A request can be sent once, and a status
// of 0 means that it has no response.
enum class Kind { Session, Connection, Request };

// Milliseconds; 0 and -1 add nothing to the limits worked out in WinHttpSendRequest.
struct Timeouts {
    int resolveMs = 0;
    int connectMs = 60000;
    int sendMs = 30000;
    int receiveMs = 30000;
};

// One structure serves the three kinds: a session uses only agent and timeouts, a connection adds
// host and port, and the rest belongs to requests.
struct InternetHandle {
    explicit InternetHandle(Kind k) : kind(k) {}
    Kind kind;
    std::string agent;
    Timeouts timeouts;
    std::string host;
    INTERNET_PORT port = 0;
    std::string path;
    bool secure = false;
    bool sent = false;
    long status = 0;
    std::string body;
    // Bytes of the body already handed out; never more than its size, as the body is filled by a
    // single send.
    size_t readPos = 0;
};

std::mutex g_mutex;
std::set<InternetHandle*> g_handles;
std::string g_caFile;

InternetHandle* lookup(HINTERNET h, Kind kind) {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto* p = static_cast<InternetHandle*>(h);
    // The set is searched by pointer value before anything is read through the pointer, so a
    // closed or foreign handle is refused without being dereferenced.
    if (!g_handles.count(p)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (p->kind != kind) {
        SetLastError(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
        return nullptr;
    }
    return p;
}

HINTERNET track(InternetHandle* h) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_handles.insert(h);
    return h;
}

std::string narrow(LPCWSTR s) { return s ? platform::ToUtf8(std::u16string_view(s, platform::WideLength(s))) : ""; }

// Plain HTTP is only for this machine's own addresses (tests); the rest must be HTTPS.
bool isLoopback(const std::string& host) {
    return host == "localhost" || host == "::1" || host == "[::1]" || host.rfind("127.", 0) == 0;
}

// Keeps the body up to the cap; a larger body fails the transfer.
size_t collect(char* data, size_t size, size_t count, void* user) {
    auto* req = static_cast<InternetHandle*>(user);
    size_t n = size * count;
    // Returning less than was offered makes curl stop with CURLE_WRITE_ERROR, which errorFor turns
    // into the too-large error.
    if (req->body.size() + n > WINHTTP_BODY_CAP) return 0;
    req->body.append(data, n);
    return n;
}

// Maps curl's result to the nearest WinHTTP code; results without a case of their own are reported
// as a connection error.
DWORD errorFor(CURLcode code, bool tooLarge) {
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return ERROR_WINHTTP_TIMEOUT;
    case CURLE_COULDNT_RESOLVE_HOST: return ERROR_WINHTTP_NAME_NOT_RESOLVED;
    case CURLE_COULDNT_CONNECT: return ERROR_WINHTTP_CANNOT_CONNECT;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL: return ERROR_WINHTTP_INVALID_URL;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE: return ERROR_WINHTTP_SECURE_FAILURE;
    case CURLE_WRITE_ERROR: return tooLarge ? ERROR_WINHTTP_RESPONSE_TOO_LARGE : ERROR_WINHTTP_CONNECTION_ERROR;
    case CURLE_WEIRD_SERVER_REPLY: return ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
    default: return ERROR_WINHTTP_CONNECTION_ERROR;
    }
}

}  // namespace

HINTERNET WinHttpOpen(LPCWSTR userAgent, DWORD, LPCWSTR, LPCWSTR, DWORD) {
    static std::once_flag once;
    // curl's global setup must come before its other calls and run once, even if several threads
    // open sessions together.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    auto* h = new InternetHandle(Kind::Session);
    h->agent = narrow(userAgent);
    return track(h);
}

// Accepts a handle of any kind, but the values are copied when a connection or request is created.
// A change on a session therefore reaches only connections made after it.
BOOL WinHttpSetTimeouts(HINTERNET handle, int resolveMs, int connectMs, int sendMs, int receiveMs) {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto* h = static_cast<InternetHandle*>(handle);
    if (!g_handles.count(h) || resolveMs < -1 || connectMs < -1 || sendMs < -1 || receiveMs < -1) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    h->timeouts = Timeouts{resolveMs, connectMs, sendMs, receiveMs};
    return TRUE;
}

HINTERNET WinHttpConnect(HINTERNET session, LPCWSTR server, INTERNET_PORT port, DWORD) {
    InternetHandle* s = lookup(session, Kind::Session);
    if (!s) return nullptr;
    std::string host = narrow(server);
    // A host name, not a URL: nothing that could change what is fetched.
    if (host.empty() || host.find_first_of("/?#@ \t\r\n") != std::string::npos) {
        SetLastError(ERROR_WINHTTP_INVALID_URL);
        return nullptr;
    }
    auto* c = new InternetHandle(Kind::Connection);
    // Copied rather than linked, so the connection does not depend on the session staying open.
    c->agent = s->agent;
    c->timeouts = s->timeouts;
    c->host = host;
    c->port = port;
    return track(c);
}

HINTERNET WinHttpOpenRequest(HINTERNET connection, LPCWSTR verb, LPCWSTR objectName, LPCWSTR, LPCWSTR, LPCWSTR*,
                             DWORD flags) {
    InternetHandle* c = lookup(connection, Kind::Connection);
    if (!c) return nullptr;
    // A null verb means GET and a null object name means "/", but an empty object name is refused.
    std::string method = verb ? narrow(verb) : "GET";
    std::string path = objectName ? narrow(objectName) : "/";
    bool secure = (flags & WINHTTP_FLAG_SECURE) != 0;
    // The path goes into the URL unchanged, so it must start with a slash and contain no spaces or
    // line breaks.
    if (method != "GET" || path.empty() || path[0] != '/' || path.find_first_of(" \t\r\n") != std::string::npos) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (!secure && !isLoopback(c->host)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    auto* r = new InternetHandle(Kind::Request);
    r->agent = c->agent;
    r->timeouts = c->timeouts;
    r->host = c->host;
    r->port = c->port;
    r->path = path;
    r->secure = secure;
    return track(r);
}

BOOL WinHttpSendRequest(HINTERNET request, LPCWSTR, DWORD, LPVOID, DWORD, DWORD, DWORD_PTR) {
    InternetHandle* r = lookup(request, Kind::Request);
    if (!r) return FALSE;
    if (r->sent) {
        SetLastError(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
        return FALSE;
    }
    std::string host = r->host.find(':') != std::string::npos && r->host[0] != '[' ? "[" + r->host + "]" : r->host;
    INTERNET_PORT port = r->port ? r->port : (r->secure ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT);
    std::string url = std::string(r->secure ? "https://" : "http://") + host + ":" + std::to_string(port) + r->path;

    CURL* curl = curl_easy_init();
    if (!curl) {
        SetLastError(ERROR_WINHTTP_INTERNAL_ERROR);
        return FALSE;
    }
    auto positive = [](int ms) { return ms > 0 ? static_cast<long>(ms) : 0L; };
    // curl has one limit for connecting, which includes name resolution, and one for the whole
    // transfer, so the four values are added up. The defaults 0, 60000, 30000 and 30000 give 60000
    // ms to connect and 120000 ms in total.
    long connectMs = positive(r->timeouts.resolveMs) + positive(r->timeouts.connectMs);
    long totalMs = connectMs + positive(r->timeouts.sendMs) + positive(r->timeouts.receiveMs);
    std::string caFile;
    {
        // Copied under the lock so that the transfer can run without holding it.
        std::lock_guard<std::mutex> lock(g_mutex);
        caFile = g_caFile;
    }
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, r->agent.c_str());
    // Keeps curl from using signals for timeouts, which would be unsafe with several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // A redirect is not followed; the caller gets its 3xx status and decides.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, r->secure ? "https" : "http");
    // The certificate chain must verify and, with the value 2 below, the certificate must match
    // the host name.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
    // A sum of 0 sets no limit here and leaves curl's own default in place.
    if (connectMs > 0) curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, connectMs);
    if (totalMs > 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, totalMs);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, r);
    r->body.clear();
    CURLcode code = curl_easy_perform(curl);
    // collect is the only writer and comes up short only at the cap, so a write error means that
    // the body was too large.
    bool tooLarge = code == CURLE_WRITE_ERROR;
    if (code == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r->status);
    curl_easy_cleanup(curl);
    // Set on failure too: a failed request cannot be retried, and the caller has to open a new
    // one.
    r->sent = true;
    if (code != CURLE_OK) {
        // Discards a partial body, so that a failed transfer leaves nothing to read.
        r->body.clear();
        r->status = 0;
        SetLastError(errorFor(code, tooLarge));
        return FALSE;
    }
    return TRUE;
}

// Waits for nothing, as the response is already in memory; it only confirms that the send
// succeeded.
BOOL WinHttpReceiveResponse(HINTERNET request, LPVOID) {
    InternetHandle* r = lookup(request, Kind::Request);
    if (!r) return FALSE;
    if (!r->sent || r->status == 0) {
        SetLastError(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
        return FALSE;
    }
    return TRUE;
}

BOOL WinHttpQueryHeaders(HINTERNET request, DWORD infoLevel, LPCWSTR, LPVOID buffer, DWORD* bufferLength, DWORD*) {
    InternetHandle* r = lookup(request, Kind::Request);
    if (!r) return FALSE;
    if (r->status == 0) {
        SetLastError(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
        return FALSE;
    }
    // The low 16 bits name the header and the higher ones hold flags. The status code is the only
    // header that can be queried.
    if ((infoLevel & 0xFFFF) != WINHTTP_QUERY_STATUS_CODE || !bufferLength) {
        SetLastError(ERROR_WINHTTP_HEADER_NOT_FOUND);
        return FALSE;
    }
    if (infoLevel & WINHTTP_QUERY_FLAG_NUMBER) {
        if (!buffer || *bufferLength < sizeof(DWORD)) {
            *bufferLength = sizeof(DWORD);
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return FALSE;
        }
        *static_cast<DWORD*>(buffer) = static_cast<DWORD>(r->status);
        *bufferLength = sizeof(DWORD);
        return TRUE;
    }
    std::u16string text = platform::ToUtf16(std::to_string(r->status));
    // Lengths are in bytes. For status 200 the buffer needs (3 + 1) * 2 = 8 bytes, while the
    // length reported on success is 6, without the terminator.
    DWORD bytes = static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR));
    if (!buffer || *bufferLength < bytes) {
        *bufferLength = bytes;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(buffer, text.c_str(), bytes);
    *bufferLength = bytes - sizeof(WCHAR);
    return TRUE;
}

BOOL WinHttpQueryDataAvailable(HINTERNET request, DWORD* available) {
    InternetHandle* r = lookup(request, Kind::Request);
    if (!r || !available) return FALSE;
    if (r->status == 0) {
        SetLastError(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
        return FALSE;
    }
    *available = static_cast<DWORD>(r->body.size() - r->readPos);
    return TRUE;
}

BOOL WinHttpReadData(HINTERNET request, LPVOID buffer, DWORD toRead, DWORD* read) {
    InternetHandle* r = lookup(request, Kind::Request);
    if (!r || !read || (!buffer && toRead)) return FALSE;
    // Gives at most what is left: reading a 1000-byte body 400 bytes at a time returns 400, 400,
    // 200 and then 0, which marks the end.
    size_t n = std::min<size_t>(toRead, r->body.size() - r->readPos);
    if (n) std::memcpy(buffer, r->body.data() + r->readPos, n);
    r->readPos += n;
    *read = static_cast<DWORD>(n);
    return TRUE;
}

BOOL WinHttpCloseHandle(HINTERNET handle) {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto* h = static_cast<InternetHandle*>(handle);
    // Leaving the set comes before the delete, so closing the same handle twice fails here instead
    // of freeing it again. Handles opened from this one stay valid, since they hold their own
    // copies.
    if (!g_handles.erase(h)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    delete h;
    return TRUE;
}

// Applies to requests sent afterwards; null or an empty path goes back to curl's default
// certificates.
void Platform_SetHttpCaFile(const char* path) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_caFile = path ? path : "";
}
