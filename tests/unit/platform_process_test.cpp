// Platform library: child processes and proxy settings.
#include <cerrno>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "scratch_env.h"
#include "vorn/platform.h"

namespace {

std::string readAll(int fd) {
    std::string out;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) {
        out.append(buffer, static_cast<size_t>(n));
    }
    return out;
}

bool isReaped(pid_t pid) {
    int status;
    return waitpid(pid, &status, WNOHANG) < 0 && errno == ECHILD;
}

TEST(PipeOpen, ExchangesLinesWithAScriptFoundBelowTheSysroot) {
    vorntest::ScratchDir dir;
    vorntest::writeFile(dir.path("root/opt/vorn/echo.py"),
                        "import sys\nprint(' '.join(sys.argv[1:]))\n"
                        "for l in sys.stdin: print(l.strip().upper())\n");
    vorntest::ScopedEnv env;
    env.set("VORN_SYSROOT", dir.path("root"));
    VORN_PROCESS process{-1};
    // The script exists only below the sysroot; the other argument does not and stays as given.
    VORN_PIPE *pipe = VORNPipeOpen(&process, "/usr/bin/python", "/opt/vorn/echo.py",
                                   "/opt/vorn/absent", "relative", nullptr);
    ASSERT_NE(pipe, nullptr);
    EXPECT_EQ(process.pid, pipe->pid);
    ASSERT_EQ(write(pipe->toChild, "abc\n", 4), 4);
    close(pipe->toChild);
    pipe->toChild = -1;
    EXPECT_EQ(readAll(pipe->fromChild), "/opt/vorn/absent relative\nABC\n");
    const pid_t pid = pipe->pid;
    const int status = VORNPipeClose(pipe, 2000);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(isReaped(pid));
}

TEST(PipeOpen, MissingProgramGivesNullAndSpawnError) {
    VLIBCErrSetEx(VLIBC_ERR_NONE, "", 0);
    VORN_PROCESS process{-1};
    EXPECT_EQ(VORNPipeOpen(&process, "/nonexistent/vorn/program", "arg", nullptr), nullptr);
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_SPAWN);
    // The failed child has been reaped as well.
    int status;
    EXPECT_LE(waitpid(-1, &status, WNOHANG), 0);
}

TEST(PipeClose, KillsAndReapsAChildThatIgnoresItsEndAndSigterm) {
    VORN_PROCESS process{-1};
    VORN_PIPE *pipe = VORNPipeOpen(
        &process, "/usr/bin/python", "-c",
        "import signal, sys, time\nsignal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
        "print('ready', flush=True)\ntime.sleep(60)",
        nullptr);
    ASSERT_NE(pipe, nullptr);
    char c = 0;
    while (c != '\n' && read(pipe->fromChild, &c, 1) == 1) {
    } // SIGTERM is ignored from here on
    const pid_t pid = pipe->pid;
    EXPECT_EQ(VORNPipeClose(pipe, 0), -1);
    EXPECT_TRUE(isReaped(pid));
}

TEST(Proxy, ParsesTheConfiguredProxy) {
    const struct {
        const char *name, *https, *http;
        int flag, addrResult;
        const char *addr;
        int authResult;
        const char *auth;
    } cases[] = {
        {"none", nullptr, nullptr, 1, 0, "", 0, ""},
        {"url", "http://u:p@127.0.0.1:3128/", nullptr, 1, 1, "127.0.0.1:3128", 1, "u:p"},
        {"bare", "127.0.0.1:8080", nullptr, 1, 1, "127.0.0.1:8080", 0, ""},
        {"decoded", "http://us%40r:p%3Ass@proxy:1/", nullptr, 1, 1, "proxy:1", 1, "us@r:p:ss"},
        {"scheme", "https-proxy:1", "http://a:b@http-proxy:2", 0, 1, "http-proxy:2", 1, "a:b"},
        {"credentialsOfTheScheme", "http://a:b@https-proxy:1", "http-proxy:2", 0, 1,
         "http-proxy:2", 0, ""},
        {"httpsOnly", nullptr, "http-proxy:2", 1, 0, "", 0, ""},
        {"empty", "", nullptr, 1, 0, "", 0, ""},
    };
    for (const auto &c : cases) {
        vorntest::ScopedEnv env;
        env.unset("https_proxy").unset("HTTPS_PROXY").unset("http_proxy").unset("HTTP_PROXY");
        if (c.https) {
            env.set("HTTPS_PROXY", c.https);
        }
        if (c.http) {
            env.set("http_proxy", c.http);
        }
        char addr[2048] = {0}, auth[2048] = {0};
        EXPECT_EQ(VORNProxyGetAddr(c.flag, addr, sizeof addr), c.addrResult) << c.name;
        EXPECT_STREQ(addr, c.addr) << c.name;
        EXPECT_EQ(VORNProxyGetAuth(auth, sizeof auth), c.authResult) << c.name;
        EXPECT_STREQ(auth, c.auth) << c.name;
    }
}

} // namespace
