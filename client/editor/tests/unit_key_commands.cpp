// The setup commands as text: which key lines they take, how they quote, and
// the PowerShell forms (no PowerShell here to run them).
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>

#include "tc/key_commands.hpp"
#include "tc/pairing/identity.hpp"

namespace {

// Checks the command builders purely as strings, without running them. One well-formed key line is
// the base: it is accepted as it is, and small changes to it must be refused by the check and by
// both builders alike. The remaining tests look at how the line and the script are quoted for sh
// and how the PowerShell blocks begin and end. The data is 140 characters, 136 plus 4, and its
// tail brings in lower case, "+", "/" and "=".
const std::string key_data = std::string(136, 'A') + "a+/=";
const std::string comment(tc::pairing::kIdentityComment);
const std::string good_line = "ecdsa-sha2-nistp256 " + key_data + " " + comment;

TEST(KeyLine, OnlyOurOwnLineIsAccepted) {
  // 161 is 20 for the type and its space, 140 for the data and 1 for the space before the comment.
  ASSERT_EQ(good_line.size(), 161u + comment.size());
  EXPECT_TRUE(tc::is_accepted_public_key_line(good_line));
  // Only the first two change the length. The others keep it, so each must be caught by its
  // content: a tab for the space, another comment, a character outside the base64 alphabet, or
  // another type padded to the same 19 characters. The single quote would also end the quoted word
  // in the command.
  const std::string refused[] = {
      good_line.substr(0, good_line.size() - 1),
      good_line + "x",
      "ecdsa-sha2-nistp256\t" + key_data + " " + comment,
      "ecdsa-sha2-nistp256 " + key_data + " " + comment.substr(0, comment.size() - 1) + "_",
      "ecdsa-sha2-nistp256 " + std::string(139, 'A') + "-" + " " + comment,
      "ecdsa-sha2-nistp256 " + std::string(139, 'A') + "_" + " " + comment,
      "ecdsa-sha2-nistp256 " + std::string(139, 'A') + "'" + " " + comment,
      "ssh-ed25519AAAAAAAA " + key_data + " " + comment,
  };
  for (const std::string& line : refused) {
    EXPECT_FALSE(tc::is_accepted_public_key_line(line)) << line;
    for (auto build : {tc::key_setup_command_posix, tc::key_setup_command_powershell}) {
      try {
        build(line);
        ADD_FAILURE() << "accepted: " << line;
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "The key helper returned an invalid public key.");
      }
    }
  }
}

TEST(ShellQuote, SingleQuotesCloseAndReopenTheWord) {
  EXPECT_EQ(tc::shell_quote(""), "''");
  EXPECT_EQ(tc::shell_quote("plain text"), "'plain text'");
  // Reads as three joined pieces: 'it', then a quote inside double quotes, then 's'.
  EXPECT_EQ(tc::shell_quote("it's"), "'it'\"'\"'s'");
  EXPECT_EQ(tc::shell_quote("$HOME `x` \\"), "'$HOME `x` \\'");
}

TEST(PosixSetupCommand, PipesTheQuotedKeyIntoTheQuotedScript) {
  const std::string command = tc::key_setup_command_posix(good_line);
  const std::string head = "printf '%s\\n' '" + good_line + "' | sh -c '";
  ASSERT_EQ(command.substr(0, head.size()), head);
  EXPECT_EQ(command.back(), '\'');
  // Inside the script word every single quote is the five-character sequence.
  const std::string script = command.substr(head.size(), command.size() - head.size() - 1);
  // The sequence holds three single quotes, at offsets 0, 2 and 4. Searching on from at + 5 skips
  // the inner two, which would fail the comparison.
  for (std::size_t at = script.find('\''); at != std::string::npos; at = script.find('\'', at + 5))
    ASSERT_EQ(script.substr(at, 5), "'\"'\"'") << at;
  // With umask 077 a new folder gets mode 0700 and a new file at most 0600.
  EXPECT_NE(script.find("set -eu\nset -f\numask 077\n"), std::string::npos);
  EXPECT_NE(script.find("already-present"), std::string::npos);
  EXPECT_EQ(script.back(), '\n');
}

TEST(PowerShellCommands, KeyLineStandsUnchangedAndNothingFollowsTheBrace) {
  const std::string command = tc::key_setup_command_powershell(good_line);
  EXPECT_EQ(command.substr(0, 4), "& {\n");
  EXPECT_NE(command.find("\n    $key = '" + good_line + "'\n"), std::string::npos);
  // Any text after the brace, even a line feed, would fail here.
  EXPECT_EQ(command.substr(command.size() - 2), "\n}");
  EXPECT_NE(command.find("!$existing.EndsWith(\"`n\")) { \"`r`n\" } else { '' }"), std::string::npos);
  EXPECT_NE(command.find("$key + \"`r`n\", [Text.UTF8Encoding]::new($false))"), std::string::npos);
  EXPECT_NE(command.find("throw \"Refusing to change a linked path: $item\""), std::string::npos);
  // Pins the script at 40 lines, so adding or removing a line means changing this count.
  EXPECT_EQ(std::count(command.begin(), command.end(), '\n'), 39);

  const std::string enable = tc::windows_enable_ssh_script();
  EXPECT_EQ(std::count(enable.begin(), enable.end(), '\n'), 14);
  EXPECT_EQ(enable.substr(0, 4), "& {\n");
  EXPECT_EQ(enable.back(), '}');
  EXPECT_NE(enable.find("\n        Add-WindowsCapability -Online -Name OpenSSH.Server~~~~0.0.1.0 | Out-Null\n"),
            std::string::npos);
}

}  // namespace
