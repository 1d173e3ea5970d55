// The server's own public address is guarded like its loopback: a page of
// another site cannot POST through the proxy to an app bound to 0.0.0.0 on
// it. The test runs in a network namespace of its own, whose loopback
// interface also carries a public address, so that nothing of this machine
// changes and no packet leaves it.
#include "http_proxy_testing.hpp"
#include "tc/test/http_proxy.hpp"
#include "web_app.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

namespace {

using http_proxy_testing::ProxiedServer;

constexpr char kInside[] = "TOVELSSH_TEST_IN_NAMESPACE";
constexpr char kOwnAddress[] = "11.22.33.44";
constexpr char kOtherAddress[] = "11.22.33.45";  // public, and nobody's here

// The status line of a cross-site (or same-site) POST through the proxy.
std::string post_status(const ProxiedServer& proxied, const std::string& url, const std::string& origin) {
  const auto posted = tc::test::run_command(
      {"/usr/bin/curl", "-sS", "-o", "/dev/null", "-w", "%{http_code} %{size_download}", "--max-time", "30", "-x",
       proxied.proxy_url(), "--proxy-user", proxied.user() + ":" + proxied.password(), "-H", "Origin: " + origin,
       "-H", "Sec-Fetch-Site: cross-site", "--data-binary", "payload", url});
  return posted.out.substr(0, 3);
}

TEST(ServerOwnAddresses, APublicPageCannotPostToTheServersOwnAddress) {
  if (std::getenv(kInside) == nullptr) {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    if (tc::test::run_command({"/usr/bin/unshare", "--net", "/bin/true"}).exit_code != 0)
      GTEST_SKIP() << "no network namespace here";
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    const auto inside = tc::test::run_command(
        {"/usr/bin/unshare", "--net", "/usr/bin/env", std::string(kInside) + "=1", self,
         "--gtest_filter=ServerOwnAddresses.APublicPageCannotPostToTheServersOwnAddress"},
        {}, std::chrono::seconds(240));
    EXPECT_EQ(inside.exit_code, 0) << inside.out << inside.err;
    return;
  }

  for (const std::vector<std::string>& step :
       {std::vector<std::string>{"/usr/sbin/ip", "link", "set", "lo", "up"},
        std::vector<std::string>{"/usr/sbin/ip", "address", "add", std::string(kOwnAddress) + "/32", "dev", "lo"}}) {
    const auto done = tc::test::run_command(step);
    ASSERT_EQ(done.exit_code, 0) << done.err;
  }
  ASSERT_TRUE(session_testing::agent_cleared);
  TC_REQUIRE_SSHD();
  tc::test::SshServer server;
  web_app::WebApp app("0.0.0.0");
  ASSERT_NE(app.port(), 0);
  ProxiedServer proxied(server);
  ASSERT_TRUE(proxied.ready());
  const std::string port = std::to_string(app.port());
  const std::string attacker = "https://attacker.example";

  // Until the server has listed its addresses every literal is guarded; a
  // public address of another host then gets through to its (missing) app.
  const std::string elsewhere = "http://" + std::string(kOtherAddress) + ":" + port + "/echo";
  EXPECT_TRUE(engine_testing::wait_until([&] { return post_status(proxied, elsewhere, attacker) != "403"; }));

  const std::string own = "http://" + std::string(kOwnAddress) + ":" + port;
  EXPECT_EQ(post_status(proxied, own + "/echo", attacker), "403");
  EXPECT_EQ(post_status(proxied, "http://127.0.0.1:" + port + "/echo", attacker), "403");
  // The app's own pages still reach it.
  EXPECT_EQ(post_status(proxied, own + "/echo", own), "200");
}

}  // namespace
