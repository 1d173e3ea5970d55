// Key authorization commands (their text and encoding) and the provider check.
// The shell form is run for real in system_key_authorization.cpp.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "tc/key_authorization.hpp"
#include "tc/pairing/identity.hpp"
#include "tc/test/errors.hpp"

namespace {

using tc::test::error_of;

const std::string kKeyText = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIAClrk9mmc8I5+ODrdJI3r9pK0yjQP6tgyRk7Ml0k21f";
const std::string kKeyLine = kKeyText + " alice@laptop";
const std::string kMarker = "tovelcove-key-authorized";
const std::string kPowerShell =
    "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe -NoLogo -NoProfile -NonInteractive "
    "-EncodedCommand ";

std::string ssh_string(const std::string& bytes) {
  const auto n = static_cast<std::uint32_t>(bytes.size());
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
  return out + bytes;
}

std::string base64(const std::string& bytes) { return tc::pairing::base64_encode(bytes.data(), bytes.size(), false); }

// Standard base64 with padding, or "<invalid>" for anything else.
std::string strict_base64_decode(const std::string& text) {
  if (text.empty() || text.size() % 4 != 0) return "<invalid>";
  std::vector<unsigned char> out(text.size() / 4 * 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return "<invalid>";
  std::size_t size = static_cast<std::size_t>(n);
  if (text.ends_with("==")) size -= 2;
  else if (text.ends_with("=")) size -= 1;
  return {reinterpret_cast<const char*>(out.data()), size};
}

TEST(KeyAuthorization, ShellCommandIsTheFixedScriptAroundTheKeyWithoutItsComment) {
  const tc::KeyAuthorizationCommand built = tc::key_authorization_command(kKeyLine, false);
  EXPECT_EQ(built.input, "");
  EXPECT_EQ(built.command,
            "sh -c 'set -eu; umask 077; d=\"$HOME/.ssh\"; f=\"$d/authorized_keys\"; [ ! -L \"$d\" ]; "
            "[ ! -L \"$f\" ]; mkdir -p \"$d\"; chmod 700 \"$d\"; touch \"$f\"; chmod 600 \"$f\"; "
            "if ! grep -Fqx \"" + kKeyText + "\" \"$f\"; then printf \"\\n%s\\n\" \"" + kKeyText +
            "\" >> \"$f\"; fi; printf \"tovelcove-key-authorized\\n\"'");
  // A line without a comment is used whole.
  EXPECT_EQ(tc::key_authorization_command(kKeyText, false).command, built.command);
}

TEST(KeyAuthorization, WindowsCommandIsAnEncodedScriptThatReadsTheKeyFromInput) {
  const tc::KeyAuthorizationCommand built = tc::key_authorization_command(kKeyLine, true);
  EXPECT_EQ(built.input, kKeyText + "\n");
  ASSERT_TRUE(built.command.starts_with(kPowerShell));
  const std::string encoded = built.command.substr(kPowerShell.size());
  EXPECT_EQ(encoded.find_first_of(" \r\n"), std::string::npos);

  const std::string utf16 = strict_base64_decode(encoded);
  ASSERT_NE(utf16, "<invalid>");
  ASSERT_EQ(utf16.size() % 2, 0u);
  std::string script;
  for (std::size_t i = 0; i < utf16.size(); i += 2) {
    ASSERT_EQ(utf16[i + 1], '\0') << "not UTF-16LE of ASCII at " << i;
    script.push_back(utf16[i]);
  }
  EXPECT_TRUE(script.starts_with("$ErrorActionPreference='Stop'\n& {\n")) << script;
  EXPECT_TRUE(script.ends_with("\n}\nWrite-Output '" + kMarker + "'\n")) << script;
  // The key never travels in the command, only on standard input.
  EXPECT_EQ(script.find("AAAAC3Nza"), std::string::npos);
  for (const std::string& part :
       {std::string("throw 'No public key was provided.'"),
        std::string("'This SSH session cannot update administrator keys. Ask the Windows administrator to authorize "
                    "the public key locally.'"),
        std::string("\"Refusing to change a linked path: $item\""), std::string("'S-1-5-32-544'"),
        std::string("'S-1-5-18'"), std::string("'administrators_authorized_keys'"),
        std::string("'(?m)^\\s*' + [regex]::Escape($fields[0] + ' ' + $fields[1]) + '(\\s|$)'")})
    EXPECT_NE(script.find(part), std::string::npos) << part;
  // The same script serves every key.
  EXPECT_EQ(tc::key_authorization_command(tc::pairing::create_identity().public_key, true).command, built.command);
}

TEST(KeyAuthorization, KeyLinesTheFingerprintCheckRefusesBuildNothing) {
  const std::string invalid = "The pairing message is invalid.";
  // A P-256 point of the right form that is not on the curve.
  const std::string off_curve_blob =
      ssh_string("ecdsa-sha2-nistp256") + ssh_string("nistp256") + ssh_string("\x04" + std::string(64, '\x01'));
  const struct {
    std::string line;
    std::string error;
  } cases[] = {
      {"", invalid},
      {"ssh-ed25519", invalid},
      {"ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAAAgQC7", invalid},
      {"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIAClrk9mmc8I5+ODrdJI3r9pK0yjQP6tgyRk7Ml0k21f';touch ~/x;'", invalid},
      {"ssh-ed25519 \"$(id)\" comment", invalid},
      {"ssh-ed25519  " + kKeyText.substr(12), invalid},
      {kKeyText + "\nssh-ed25519 AAAA", invalid},
      {"ecdsa-sha2-nistp256 " + base64(off_curve_blob), "The requesting device's public key is invalid."},
  };
  for (const auto& c : cases)
    for (const bool windows : {false, true})
      EXPECT_EQ(error_of([&] { tc::key_authorization_command(c.line, windows); }), c.error) << c.line;
}

TEST(KeyAuthorization, ProviderCheckIgnoresLetterCaseAndTrailingDotsOnly) {
  const std::string message =
      "This provider manages SSH keys outside the server; editing authorized_keys cannot grant access.";
  const struct {
    std::string host;
    bool managed;
  } cases[] = {
      {"ssh.keys-managed.example", true},
      {"SSH.Keys-Managed.EXAMPLE", true},
      {"ssh.keys-managed.example...", true},
      {"", false},
      {".", false},
      {"keys-managed.example", false},
      {"x.ssh.keys-managed.example", false},
      {"ssh.keys-managed.example.example", false},
      {" ssh.keys-managed.example", false},
      {"example.com", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tc::managed_key_provider_message(c.host), c.managed ? message : "") << c.host;
}

}  // namespace
