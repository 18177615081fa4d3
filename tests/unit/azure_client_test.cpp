// The agent start (environment, locale, ready line) and the response judgements of AzureClient.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>
#include <syslog.h>

#include "azure_client.h"
#include "fake_agent.h"
#include "syslog_capture.h"
#include "vorn/platform.h"

using VORN::Backup::AzureClient;
using vorntest::FakeAgent;
using vorntest::SyslogCapture;

namespace {

const char *const AGENT_VARIABLES[] = {"AZURE_ACCESS_KEY", "AZURE_SECRET_KEY", "AZURE_SCHEME",
                                       "VORN_USER_AGENT",  "VORN_PROXY_ADDR",  "VORN_PROXY_AUTH"};
const char *const PROXY_VARIABLES[] = {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY",
                                       "LANG"};

class AzureClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char *name : PROXY_VARIABLES) {
            const char *value = getenv(name);
            m_saved.emplace_back(name, value ? value : "\x01");
            unsetenv(name);
        }
        SyslogCapture::clear();
        VLIBCErrSetEx(0, "", 0);
    }
    void TearDown() override {
        for (const auto &saved : m_saved) {
            if (saved.second == "\x01") {
                unsetenv(saved.first.c_str());
            } else {
                setenv(saved.first.c_str(), saved.second.c_str(), 1);
            }
        }
    }

    static void expectNoAgentVariables() {
        for (const char *name : AGENT_VARIABLES) {
            EXPECT_EQ(nullptr, getenv(name)) << name;
        }
    }

    FakeAgent m_fake;
    AzureClient m_client;

private:
    std::vector<std::pair<std::string, std::string>> m_saved;
};

TEST_F(AzureClientTest, HandsSettingsToTheAgentAndRemovesThemAfterwards) {
    setenv("LANG", "de_DE.ISO-8859-1", 1);
    ASSERT_TRUE(m_client.connect("account", "c2VjcmV0", true));
    ASSERT_EQ(1u, m_fake.starts().size());
    const Json::Value env = m_fake.starts()[0];
    EXPECT_EQ("account", env["AZURE_ACCESS_KEY"].asString());
    EXPECT_EQ("c2VjcmV0", env["AZURE_SECRET_KEY"].asString());
    EXPECT_EQ("https", env["AZURE_SCHEME"].asString());
    EXPECT_FALSE(env["VORN_USER_AGENT"].asString().empty());
    EXPECT_EQ("en_US.utf8", env["LANG"].asString());
    EXPECT_FALSE(env.isMember("VORN_PROXY_ADDR"));
    EXPECT_FALSE(env.isMember("VORN_PROXY_AUTH"));
    expectNoAgentVariables();
    EXPECT_STREQ("de_DE.ISO-8859-1", getenv("LANG"));
    EXPECT_TRUE(m_client.isConnected());
}

TEST_F(AzureClientTest, UnsetLangStaysUnsetAlsoWhenTheStartFails) {
    ASSERT_TRUE(m_client.connect("a", "b", false));
    EXPECT_EQ(nullptr, getenv("LANG"));
    m_fake.startLine("boom");
    EXPECT_FALSE(m_client.connect("a", "b", false));
    EXPECT_EQ(nullptr, getenv("LANG"));
    expectNoAgentVariables();
    EXPECT_EQ("http", m_fake.starts()[0]["AZURE_SCHEME"].asString());
}

TEST_F(AzureClientTest, ProxyOfTheSchemeOnlyAndCredentialsOnlyWithIt) {
    setenv("https_proxy", "http://alice:s3cret@proxy.example:3128", 1);
    setenv("http_proxy", "plainproxy.example:8080", 1);
    ASSERT_TRUE(m_client.connect("a", "b", true));
    ASSERT_TRUE(m_client.connect("a", "b", false));
    const auto starts = m_fake.starts();
    ASSERT_EQ(2u, starts.size());
    EXPECT_EQ("proxy.example:3128", starts[0]["VORN_PROXY_ADDR"].asString());
    EXPECT_EQ("alice:s3cret", starts[0]["VORN_PROXY_AUTH"].asString());
    EXPECT_EQ("plainproxy.example:8080", starts[1]["VORN_PROXY_ADDR"].asString());
    EXPECT_FALSE(starts[1].isMember("VORN_PROXY_AUTH"));
    expectNoAgentVariables();
}

TEST_F(AzureClientTest, ReadyLineMustBeExact) {
    m_fake.startLine("start now");
    EXPECT_FALSE(m_client.connect("a", "b", true));
    EXPECT_EQ(0x2A00, VLIBCErrGet());
    const auto line = SyslogCapture::find("agent start failed: start now");
    EXPECT_EQ(LOG_ERR, line.priority);
    EXPECT_EQ(0u, line.text.find("azure_client:"));
    EXPECT_FALSE(m_client.isConnected());
    expectNoAgentVariables();
}

TEST_F(AzureClientTest, MalformedKeyMarkerGivesItsOwnCodeWithoutLogLine) {
    m_fake.startLine("Error: AZURE_SECRET_KEY is not a valid base64 string, really");
    EXPECT_FALSE(m_client.connect("a", "not base64", true));
    EXPECT_EQ(0x300, VLIBCErrGet());
    EXPECT_TRUE(SyslogCapture::lines().empty());
    expectNoAgentVariables();
}

TEST_F(AzureClientTest, SilentOrMissingAgentIsNotReady) {
    m_fake.noStartLine();
    EXPECT_FALSE(m_client.connect("a", "b", true));
    EXPECT_EQ(0x2A00, VLIBCErrGet());
    EXPECT_NE(-1, SyslogCapture::find("could not read ready msg from azure_agent").priority);

    VLIBCErrSetEx(0, "", 0);
    m_fake.removeScript();
    EXPECT_FALSE(m_client.connect("a", "b", true));
    EXPECT_EQ(0x2A00, VLIBCErrGet());
    expectNoAgentVariables();
}

TEST_F(AzureClientTest, CancelledBeforeTheStartTouchesNothing) {
    ASSERT_TRUE(m_client.connect("a", "b", true));
    m_client.setCancelHook([] { return true; });
    VLIBCErrSetEx(0, "", 0);
    EXPECT_FALSE(m_client.connect("a", "b", true));
    EXPECT_EQ(1u, m_fake.starts().size());
    EXPECT_TRUE(m_client.isConnected());
    EXPECT_EQ(0, VLIBCErrGet());
}

TEST_F(AzureClientTest, ConnectReplacesARunningAgent) {
    ASSERT_TRUE(m_client.connect("a", "b", true));
    ASSERT_TRUE(m_client.connect("a", "b", true));
    EXPECT_EQ(2u, m_fake.starts().size());
    EXPECT_TRUE(m_client.isConnected());
}

TEST_F(AzureClientTest, CanceledResponseIsExactlyThreeMembers) {
    Json::Value response(Json::objectValue);
    response["success"] = true;
    response["Properties"]["ETag"] = "\"x\"";
    EXPECT_TRUE(m_client.fillCanceledResponse(response));
    Json::Value expected(Json::objectValue);
    expected["success"] = false;
    expected["error_message"] = "user canceled";
    expected["error_code"] = -3;
    EXPECT_EQ(expected, response);
}

TEST_F(AzureClientTest, SuccessIsTheSuccessMember) {
    Json::Value response(Json::objectValue);
    EXPECT_FALSE(m_client.isSuccessResponse(response));
    response["success"] = true;
    EXPECT_TRUE(m_client.isSuccessResponse(response));
    EXPECT_FALSE(m_client.isSuccessResponse(Json::Value()));
}

// A retried failure is followed by a success, so a retried request is sent twice and then
// succeeds; a failure that is not retried is sent once and stays a failure.
struct RetryCase {
    Json::Value failure;
    bool retried;
};

Json::Value failure(int code) {
    Json::Value response(Json::objectValue);
    response["success"] = false;
    response["error_code"] = code;
    return response;
}

TEST_F(AzureClientTest, RetriesOnlyServerAndNetworkFailures) {
    const RetryCase cases[] = {
        {failure(302), false}, {failure(400), false}, {failure(404), false},
        {failure(499), false}, {failure(500), true},  {failure(503), true},
        {failure(599), true},  {failure(600), false}, {failure(-4), true},
        {failure(-3), false},  {failure(-2), false},  {failure(-5), false},
        {Json::Value(Json::objectValue), false},
    };
    ASSERT_TRUE(m_client.connect("a", "b", true));
    size_t sent = 0;
    for (const RetryCase &c : cases) {
        m_fake.respond(c.failure);
        if (c.retried) {
            m_fake.respondOk();
        }
        Json::Value response;
        const bool ok = m_client.send(&response, "fn", "deleteBlob", "container", "c",
                                      static_cast<char *>(nullptr));
        sent += c.retried ? 2 : 1;
        EXPECT_EQ(c.retried, ok) << c.failure.toStyledString();
        EXPECT_EQ(sent, m_fake.requests().size()) << c.failure.toStyledString();
    }
}

TEST_F(AzureClientTest, GivesUpAfterTenAttempts) {
    Json::Value step(Json::objectValue);
    step["response"] = failure(503);
    m_fake.byDefault(step);
    ASSERT_TRUE(m_client.connect("a", "b", true));
    Json::Value response;
    EXPECT_FALSE(m_client.send(&response, "fn", "getContainerProperties", "container", "c",
                               static_cast<char *>(nullptr)));
    EXPECT_EQ(10u, m_fake.requests().size());
    EXPECT_EQ(503, response["error_code"].asInt());
}

} // namespace
