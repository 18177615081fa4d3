// The agent start (environment, locale, ready line) and the response judgements of AzureClient.
#include <cstdlib>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "azure_client.h"
#include "fake_agent.h"
#include "scratch_env.h"
#include "vorn/platform.h"

using VORN::Backup::AzureClient;
using vorntest::failure;
using vorntest::FakeAgent;
using vorntest::json;

namespace {

class AzureClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_env.unset("https_proxy").unset("HTTPS_PROXY").unset("http_proxy").unset("HTTP_PROXY")
            .unset("LANG");
    }

    // The agent's variables never stay in the host's environment; LANG is unset as it was.
    static void expectNoAgentVariables() {
        for (const char *name : {"LANG", "AZURE_ACCESS_KEY", "AZURE_SECRET_KEY", "AZURE_SAS_TOKEN",
                                 "AZURE_USE_ENTRA_ID", "AZURE_SCHEME", "VORN_USER_AGENT",
                                 "VORN_PROXY_ADDR", "VORN_PROXY_AUTH"}) {
            EXPECT_EQ(nullptr, getenv(name)) << name;
        }
    }

    vorntest::ScopedEnv m_env;
    FakeAgent m_fake;
    AzureClient m_client;
};

// The agent gets account, key, scheme, a UTF-8 locale and the proxy of its scheme (credentials
// only from that one); none of it stays in the host's environment, and LANG is as it was.
TEST_F(AzureClientTest, HandsSettingsToTheAgentAndRemovesThemAfterwards) {
    setenv("LANG", "de_DE.ISO-8859-1", 1);
    setenv("https_proxy", "http://alice:s3cret@proxy.example:3128", 1);
    setenv("http_proxy", "plainproxy.example:8080", 1);
    ASSERT_TRUE(m_client.connect("account", "c2VjcmV0", true));
    EXPECT_STREQ("de_DE.ISO-8859-1", getenv("LANG"));
    unsetenv("LANG");
    ASSERT_TRUE(m_client.connect("a", "b", false)); // replaces the running agent
    expectNoAgentVariables();

    const auto starts = m_fake.starts();
    ASSERT_EQ(2u, starts.size());
    Json::Value env = starts[0];
    EXPECT_FALSE(env["VORN_USER_AGENT"].asString().empty());
    env.removeMember("VORN_USER_AGENT");
    EXPECT_EQ(json(R"({"AZURE_ACCESS_KEY": "account", "AZURE_SECRET_KEY": "c2VjcmV0",
                       "AZURE_SCHEME": "https", "LANG": "en_US.utf8",
                       "VORN_PROXY_ADDR": "proxy.example:3128",
                       "VORN_PROXY_AUTH": "alice:s3cret"})"), env);
    EXPECT_EQ("http", starts[1]["AZURE_SCHEME"].asString());
    EXPECT_EQ("plainproxy.example:8080", starts[1]["VORN_PROXY_ADDR"].asString());
    EXPECT_FALSE(starts[1].isMember("VORN_PROXY_AUTH"));
}

// Every failed start leaves no agent, no agent variable and LANG as it was (unset here).
TEST_F(AzureClientTest, FailedStartsSetTheirCodeAndCleanUp) {
    // The agent's first line; null: none at all, empty: no agent script.
    const struct { const char *startLine; int code; } cases[] = {
        {"start now", 0x2A00}, {"Error: AZURE_SECRET_KEY is not a valid base64 string, x", 0x300},
        {nullptr, 0x2A00}, {"", 0x2A00}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.startLine ? c.startLine : "silent");
        VLIBCErrSetEx(0, "", 0);
        !c.startLine   ? (void)m_fake.noStartLine()
        : *c.startLine ? (void)m_fake.startLine(c.startLine) : m_fake.removeScript();
        EXPECT_FALSE(m_client.connect("a", "b", true));
        EXPECT_EQ(c.code, VLIBCErrGet());
        EXPECT_FALSE(m_client.isConnected());
        expectNoAgentVariables();
    }
}

// A retried failure is followed by a success, so it is sent twice and succeeds; any other is
// sent once and stays a failure. Ten attempts at most, with waits that double up to a cap.
TEST_F(AzureClientTest, RetriesOnlyServerAndNetworkFailures) {
    const struct { Json::Value failure; bool retried; } cases[] = {
        {failure(400), false}, {failure(499), false}, {failure(500), true},  {failure(599), true},
        {failure(600), false}, {failure(-4), true},   {failure(-3), false},  {failure(-2), false},
        {failure(-5), false},  {Json::Value(Json::objectValue), false}};
    ASSERT_TRUE(m_client.connect("a", "b", true));
    EXPECT_FALSE(m_fake.starts()[0].isMember("VORN_PROXY_ADDR")); // none configured
    size_t sent = 0;
    Json::Value response;
    for (const auto &c : cases) {
        c.retried ? (void)m_fake.respond(c.failure).respondOk() : (void)m_fake.respond(c.failure);
        const bool ok = m_client.send(&response, "fn", "deleteBlob", static_cast<char *>(nullptr));
        sent += c.retried ? 2 : 1;
        EXPECT_EQ(c.retried, ok) << c.failure.toStyledString();
        EXPECT_EQ(sent, m_fake.requests().size()) << c.failure.toStyledString();
    }
    m_fake.byDefault(vorntest::answer(failure(503)));
    EXPECT_FALSE(m_client.send(&response, "fn", "deleteBlob", static_cast<char *>(nullptr)));
    EXPECT_EQ(sent + 10, m_fake.requests().size()); // gives up after ten attempts
    EXPECT_EQ(503, response["error_code"].asInt());

    // With the real base wait of 500 ms the doubling reaches the 5 s cap at the fifth retry.
    const int cap = AzureClient::RETRY_MAX_DELAY_SECONDS;
    const std::pair<int, int> waits[] = {{1, 500}, {2, 1000}, {4, 4000}, {5, 5000}, {9, 5000}};
    for (const auto &[attempt, ms] : waits) {
        EXPECT_EQ(ms, AzureClient::retryDelayMs(attempt, 500, cap)) << attempt;
    }
}

} // namespace
