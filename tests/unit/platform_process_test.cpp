// Platform library: child processes and proxy settings.
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "scratch_env.h"
#include "vorn/platform.h"

using vorntest::isReaped;

namespace {

TEST(PipeOpen, ExchangesLinesWithAScriptFoundBelowTheSysroot) {
    vorntest::ScratchDir dir;
    vorntest::writeFile(dir.path("root/opt/vorn/echo.py"),
                        "import sys\nprint(' '.join(sys.argv[1:]))\n"
                        "for l in sys.stdin: print(l.strip().upper())\n");
    vorntest::ScopedEnv env;
    env.set("VORN_SYSROOT", dir.path("root"));
    VORN_PROCESS process{-1};
    // The script exists only below the sysroot; a path whose directory is not there stays as
    // given.
    VORN_PIPE *pipe = VORNPipeOpen(&process, "/usr/bin/python", "/opt/vorn/echo.py",
                                   "/opt/elsewhere/absent", "relative", nullptr);
    ASSERT_NE(pipe, nullptr);
    EXPECT_EQ(process.pid, pipe->pid);
    ASSERT_EQ(write(pipe->toChild, "abc\n", 4), 4);
    close(pipe->toChild);
    pipe->toChild = -1;
    // Read to the end through the descriptor's own path.
    EXPECT_EQ(vorntest::readFile("/dev/fd/" + std::to_string(pipe->fromChild)),
              "/opt/elsewhere/absent relative\nABC\n");
    const pid_t pid = pipe->pid;
    const int status = VORNPipeClose(pipe, 2000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0 && isReaped(pid));
}

// A program missing from its directory below the sysroot is missing, even when the machine has
// one at that path: a test never runs what happens to be installed.
TEST(PipeOpen, MissingProgramGivesNullAndSpawnError) {
    vorntest::ScratchDir dir;
    vorntest::writeFile(dir.path("root/bin/other"), "");
    for (const char *program : {"/nonexistent/vorn/program", "/bin/sh"}) {
        vorntest::ScopedEnv env;
        env.set("VORN_SYSROOT", dir.path("root"));
        VLIBCErrSetEx(VLIBC_ERR_NONE, "", 0);
        VORN_PROCESS process{-1};
        EXPECT_EQ(VORNPipeOpen(&process, program, "-c", "exit 0", nullptr), nullptr) << program;
        EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_SPAWN) << program;
        // The failed child has been reaped as well.
        int status;
        EXPECT_LE(waitpid(-1, &status, WNOHANG), 0);
    }
}

TEST(PipeClose, KillsAndReapsAChildThatIgnoresItsEndAndSigterm) {
    VORN_PROCESS process{-1};
    const char *const code = "import signal, time\nsignal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
                             "print('ready', flush=True)\ntime.sleep(60)";
    VORN_PIPE *pipe = VORNPipeOpen(&process, "/usr/bin/python", "-c", code, nullptr);
    ASSERT_NE(pipe, nullptr);
    // Once the line is read, SIGTERM is ignored.
    for (char c = 0; c != '\n' && read(pipe->fromChild, &c, 1) == 1;) {
    }
    const pid_t pid = pipe->pid;
    EXPECT_EQ(VORNPipeClose(pipe, 0), -1);
    EXPECT_TRUE(isReaped(pid));
}

// Which scheme's proxy and credentials the agent gets is proven with the agent's start.
TEST(Proxy, ParsesTheConfiguredProxy) {
    const struct {
        const char *name, *https, *http;
        int flag, addrResult; const char *addr;
        int authResult; const char *auth;
    } cases[] = {
        {"url", "http://u:p@127.0.0.1:3128/", nullptr, 1, 1, "127.0.0.1:3128", 1, "u:p"},
        {"bare", "127.0.0.1:8080", nullptr, 1, 1, "127.0.0.1:8080", 0, ""},
        {"decoded", "http://us%40r:p%3Ass@proxy:1/", nullptr, 1, 1, "proxy:1", 1, "us@r:p:ss"},
        {"httpsOnly", nullptr, "http-proxy:2", 1, 0, "", 0, ""},
        {"empty", "", nullptr, 1, 0, "", 0, ""},
    };
    for (const auto &c : cases) {
        vorntest::ScopedEnv env;
        env.unset("https_proxy").unset("HTTPS_PROXY").unset("http_proxy").unset("HTTP_PROXY");
        if (c.https) env.set("HTTPS_PROXY", c.https);
        if (c.http) env.set("http_proxy", c.http);
        char addr[2048] = {0}, auth[2048] = {0};
        EXPECT_EQ(VORNProxyGetAddr(c.flag, addr, sizeof addr), c.addrResult) << c.name;
        EXPECT_STREQ(addr, c.addr) << c.name;
        EXPECT_EQ(VORNProxyGetAuth(auth, sizeof auth), c.authResult) << c.name;
        EXPECT_STREQ(auth, c.auth) << c.name;
    }
}

} // namespace
