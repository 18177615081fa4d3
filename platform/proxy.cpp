// The proxy configured in the environment: its address and its credentials.
#include "vorn/platform.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct ProxyUrl {
    std::string address;     // "host:port"
    std::string credentials; // "user:password", percent-decoded
};

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percentDecode(const std::string &text) {
    std::string out;
    for (std::string::size_type i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
            hexValue(text[i + 2]) >= 0) {
            out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Accepts "scheme://user:pass@host:port/..." as well as a bare "host:port".
bool parseProxyUrl(const char *value, ProxyUrl &url) {
    if (!value || !*value) {
        return false;
    }
    std::string rest(value);
    const std::string::size_type scheme = rest.find("://");
    if (scheme != std::string::npos) {
        rest.erase(0, scheme + 3);
    }
    rest = rest.substr(0, rest.find_first_of("/?#"));
    const std::string::size_type at = rest.rfind('@');
    url.credentials.clear();
    if (at != std::string::npos) {
        url.credentials = percentDecode(rest.substr(0, at));
        rest.erase(0, at + 1);
    }
    url.address = rest;
    return !url.address.empty();
}

// Lower case first, as most tools read them.
bool proxyFor(int https, ProxyUrl &url) {
    const char *lower = getenv(https ? "https_proxy" : "http_proxy");
    const char *upper = getenv(https ? "HTTPS_PROXY" : "HTTP_PROXY");
    return parseProxyUrl(lower && *lower ? lower : upper, url);
}

int copyOut(const std::string &text, char *buffer, size_t size) {
    if (!buffer || text.empty() || text.size() >= size) {
        return 0;
    }
    memcpy(buffer, text.c_str(), text.size() + 1);
    return 1;
}

} // namespace

extern "C" {

// The scheme of this thread's last address query, so that the credentials belong to the
// proxy that was handed out.
static thread_local int g_lastScheme = -1;

int VORNProxyGetAddr(int https, char *buffer, size_t size) {
    ProxyUrl url;
    g_lastScheme = -1;
    if (!proxyFor(https, url) || !copyOut(url.address, buffer, size)) {
        return 0;
    }
    g_lastScheme = https;
    return 1;
}

int VORNProxyGetAuth(char *buffer, size_t size) {
    ProxyUrl url;
    if (g_lastScheme < 0 || !proxyFor(g_lastScheme, url)) {
        return 0;
    }
    return copyOut(url.credentials, buffer, size);
}

} // extern "C"
