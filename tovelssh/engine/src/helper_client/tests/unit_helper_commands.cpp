/*
 * Checks the builders of the command lines that start, install and remove the helper on POSIX and
 * Windows hosts, and the parser that finds an installed helper's path in the installer's output.
 * The commands are compared as text and not run. Nearly every call goes through BUILD, which hands
 * the result to take; that frees it, checks the reported length and turns a refusal into "<null>",
 * so a refusal and an empty result stay distinct. PowerShell commands are first turned back into
 * their script by decode_powershell. The tests share only two constants, the PowerShell command
 * prefix and a sample install id, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/crypto_util.h"
#include "helper_client/helper_commands.h"

namespace {

using namespace std::string_literals;

// Takes ownership of a builder's result; "<null>" for NULL. The reported
// length must match the text.
std::string take(char* text, size_t length) {
  // NULL means the builder refused its input. The length must then be 0, and because BUILD starts
  // it at 77, a builder that returns NULL without writing the length fails here.
  if (text == nullptr) {
    EXPECT_EQ(length, 0u);
    return "<null>";
  }
  // This copy stops at the first NUL, so equal sizes show both that the text ends where the
  // builder says and that no NUL lies inside it.
  std::string out(text);
  EXPECT_EQ(out.size(), length);
  std::free(text);
  return out;
}

// Runs one builder call and passes its result to take. The call must name built_length as its
// length output, since that variable exists only inside the lambda. The result goes into a
// variable first because the order in which function arguments are evaluated is not fixed: with
// the call written directly inside take(...), the length could be read before the builder has set
// it.
#define BUILD(call_with_length)                   \
  ([&] {                                          \
    size_t built_length = 77;                     \
    char* built = call_with_length;               \
    return take(built, built_length);             \
  }())

// What stands before the base64 text in an encoded command. decode_powershell strips it by its
// size, and the EncodedCommands test pins that size to 128, so a change of a builder's options
// must be repeated here.
const std::string prefix =
    "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe -NoLogo -NoProfile "
    "-NonInteractive -OutputFormat Text -EncodedCommand ";

// The script inside an encoded command, back in UTF-8.
std::string decode_powershell(const std::string& command) {
  // rfind with position 0 can match only at the start, so this is a "starts with" test. The marker
  // texts returned here and below equal no expected script, so a wrong command shows up as a
  // failed comparison.
  if (command.rfind(prefix, 0) != 0) return "<not encoded>";
  const std::string base64 = command.substr(prefix.size());
  unsigned char* bytes = nullptr;
  size_t length = 0;
  // On success the decoder hands over a malloc-style buffer, which is freed below once its bytes
  // have been copied into wide.
  if (tovelsshpriv_base64_decode(base64.data(), base64.size(), &bytes, &length) != 0) return "<bad>";
  std::u16string wide;
  // The script is UTF-16 with the low byte first: the bytes 65 00 give U+0065, an "e". The bound i
  // + 1 keeps the high byte inside the buffer when the length is odd.
  for (size_t i = 0; i + 1 < length; i += 2)
    wide += static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8));
  std::free(bytes);
  std::string out;
  for (size_t i = 0; i < wide.size(); ++i) {
    uint32_t c = wide[i];
    // Joins a surrogate pair into one character and steps over its second half. D83D DE00 gives
    // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A high surrogate at the very end has no partner
    // and is encoded alone as three bytes.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < wide.size())
      c = 0x10000 + ((c - 0xD800) << 10) + (wide[++i] - 0xDC00);
    // Writes UTF-8, where the lead byte tells the length and each further byte carries six bits.
    // U+00E9 becomes C3 A9, U+20AC becomes E2 82 AC and U+1F600 becomes F0 9F 98 80, the same
    // bytes that the EncodedCommands test puts in.
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// An install id in the form the POSIX path checks expect: exactly 64 lowercase hex digits. The
// refused paths further down are built by cutting, lengthening or replacing it.
const std::string id = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(HelperQuoting, ShellWordsAndPowerShellStrings) {
  struct Case {
    std::string in, shell, powershell;
  };
  // In a shell word a quote closes the string, adds \' and opens it again; PowerShell doubles it.
  // Two quotes alone therefore take 1 + 4 + 4 + 1 = 10 characters for the shell and 1 + 2 + 2 + 1
  // = 6 for PowerShell. The last row shows that dollar signs, backquotes, double quotes and
  // backslashes stay as they are, since single quotes make them literal in both.
  for (const Case& c : std::vector<Case>{
           {"", "''", "''"},
           {"/run/app.sock", "'/run/app.sock'", "'/run/app.sock'"},
           {"it's", "'it'\\''s'", "'it''s'"},
           {"''", "''\\'''\\'''", "''''''"},
           {"$(reboot) `x` \"y\" \\n", "'$(reboot) `x` \"y\" \\n'", "'$(reboot) `x` \"y\" \\n'"},
       }) {
    EXPECT_EQ(BUILD(tovelsshpriv_shell_quote(c.in.data(), c.in.size(), &built_length)), c.shell);
    EXPECT_EQ(BUILD(tovelsshpriv_powershell_quote(c.in.data(), c.in.size(), &built_length)),
              c.powershell);
  }
  // The length 3 counts the NUL in the middle. A command is a C string and would be cut there, so
  // such input is refused and not shortened. NULL text is refused even with length 0, unlike the
  // empty string above, which gives a pair of quotes.
  EXPECT_EQ(BUILD(tovelsshpriv_shell_quote("a\0b", 3, &built_length)), "<null>");
  EXPECT_EQ(BUILD(tovelsshpriv_powershell_quote("a\0b", 3, &built_length)), "<null>");
  EXPECT_EQ(BUILD(tovelsshpriv_shell_quote(nullptr, 0, &built_length)), "<null>");
}

TEST(HelperQuoting, EncodedCommands) {
  EXPECT_EQ(prefix.size(), 128u);
  // Six characters become 12 bytes of UTF-16 and so 16 base64 characters without padding.
  EXPECT_EQ(BUILD(tovelsshpriv_powershell_encoded_command("exit 0", 6, &built_length)),
            prefix + "ZQB4AGkAdAAgADAA");
  // Two bytes per character below U+10000, a surrogate pair above.
  const std::string text = "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80";
  const std::string command =
      BUILD(tovelsshpriv_powershell_encoded_command(text.data(), text.size(), &built_length));
  EXPECT_EQ(decode_powershell(command), text);
  EXPECT_EQ(command.size(), prefix.size() + 24);  // 7 units and a pair: 18 bytes
  // Each entry is malformed UTF-8 for its own reason: overlong forms (C0 80 and E0 80 80), an
  // encoded surrogate (ED A0 80), a value above U+10FFFF (F4 90 80 80 would be 0x110000), a
  // sequence cut short, a lone continuation byte, a byte that UTF-8 never uses, and a cut sequence
  // after valid text. The whole text is refused; nothing is replaced.
  for (const std::string& bad : std::vector<std::string>{"\xC0\x80"s, "\xE0\x80\x80"s, "\xED\xA0\x80"s, "\xF4\x90\x80\x80"s,
                                "\xE2\x82"s, "\x80"s, "\xFF"s, "a\xC3"s}) {
    EXPECT_EQ(BUILD(tovelsshpriv_powershell_encoded_command(bad.data(), bad.size(), &built_length)),
              "<null>");
  }
}

TEST(HelperCommands, AllowlistArguments) {
  // This builder reports no length, so BUILD does not fit and the result is copied and freed here.
  // Both returns must be std::string for the lambda to have one return type, hence the s suffix on
  // the marker.
  auto arguments = [](const std::vector<TovelSSHAllowlistPath>& paths) {
    char* text = tovelsshpriv_helper_allowlist_arguments(paths.data(), paths.size());
    if (text == nullptr) return "<null>"s;
    std::string out(text);
    std::free(text);
    return out;
  };
  // No paths is a valid request and gives empty text. Otherwise each option starts with a space,
  // so that the result can be put straight behind the quoted helper path, as the bridge tests
  // below do.
  EXPECT_EQ(arguments({}), "");
  EXPECT_EQ(arguments({{"/etc/tovelssh/http-unix.allow", 29, true},
                       {"%h/.config/it's.allow", 21, false},
                       {"%c/x", 4, false}}),
            " --system-allowlist '/etc/tovelssh/http-unix.allow' --user-allowlist "
            "'%h/.config/it'\\''s.allow' --user-allowlist '%c/x'");
  // A path starting with %h is accepted for a user allowlist but not for a system one. One bad
  // entry refuses the whole list, even after a good one, so a caller never gets a list with
  // entries silently left out.
  EXPECT_EQ(arguments({{"%h/x", 4, true}}), "<null>");
  EXPECT_EQ(arguments({{"/ok", 3, true}, {"relative", 8, false}}), "<null>");
  EXPECT_EQ(arguments({{"", 0, false}}), "<null>");
  EXPECT_EQ(arguments({{"/a\0b", 4, false}}), "<null>");
  EXPECT_EQ(tovelsshpriv_helper_allowlist_arguments(nullptr, 1), nullptr);
}

TEST(HelperCommands, PosixBridgeAndServiceCommands) {
  const std::string helper = "/run/user/1000/tovelssh-helper/" + id + "/tovelssh-helper";
  const std::string socket = "/srv/it's here.sock";
  const std::string quoted_helper = "'" + helper + "'";
  // Allowlist arguments go between the helper and its subcommand exactly as given, already quoted
  // by their own builder. An empty string and NULL both mean none.
  EXPECT_EQ(BUILD(tovelsshpriv_helper_bridge_command(helper.data(), helper.size(), "",
                                                     socket.data(), socket.size(), &built_length)),
            quoted_helper + " bridge --socket '/srv/it'\\''s here.sock'");
  EXPECT_EQ(BUILD(tovelsshpriv_helper_bridge_command(helper.data(), helper.size(), nullptr, "/a", 2,
                                                     &built_length)),
            quoted_helper + " bridge --socket '/a'");
  EXPECT_EQ(BUILD(tovelsshpriv_helper_bridge_command(helper.data(), helper.size(),
                                                     " --user-allowlist '%h/a'", "/a", 2,
                                                     &built_length)),
            quoted_helper + " --user-allowlist '%h/a' bridge --socket '/a'");
  EXPECT_EQ(BUILD(tovelsshpriv_helper_service_command(helper.data(), helper.size(),
                                                      " --system-allowlist '/etc/a'", &built_length)),
            "exec " + quoted_helper + " --system-allowlist '/etc/a' service");

  // Both sudo variants must end up running this same command, so it is built once and appended to
  // each expected script.
  const std::string inner = quoted_helper + " bridge --socket '/a'";
  // With a password, the first line of standard input is the password and the rest belongs to the
  // bridge. When sudo needs none, that line must still be read and dropped, or the helper would
  // receive it as data. Otherwise the password is checked first, and a wrong one ends with status
  // 1. If sudo then remembers it, the bridge runs with plain standard input; if not, the password
  // is piped in once more and cat passes on everything after it.
  EXPECT_EQ(BUILD(tovelsshpriv_helper_bridge_sudo_command(helper.data(), helper.size(), "", "/a", 2,
                                                          true, &built_length)),
            "if sudo -n true 2>/dev/null; then\n"
            "  IFS= read -r discarded_password || :\n"
            "  unset discarded_password\n"
            "  exec sudo -n " + inner + "\n"
            "fi\n"
            "IFS= read -r sudo_password || :\n"
            "if ! printf '%s\\n' \"$sudo_password\" | sudo -S -p '' -v 2>/dev/null; then\n"
            "  unset sudo_password\n"
            "  echo 'The sudo password was not accepted.' >&2\n"
            "  exit 1\n"
            "fi\n"
            "if sudo -n true 2>/dev/null; then\n"
            "  unset sudo_password\n"
            "  sudo -n " + inner + "\n"
            "  exit\n"
            "fi\n"
            "{ printf '%s\\n' \"$sudo_password\"; exec cat; } | sudo -S -p '' " + inner);
  // Without a password nothing may be read from standard input, as its first line already belongs
  // to the bridge. The script only tests sudo and gives up with status 1 if it would have to ask.
  EXPECT_EQ(BUILD(tovelsshpriv_helper_bridge_sudo_command(helper.data(), helper.size(), "", "/a", 2,
                                                          false, &built_length)),
            "if ! sudo -n true 2>/dev/null; then\n"
            "  echo 'A sudo password is required to start the socket bridge.' >&2\n"
            "  exit 1\n"
            "fi\n"
            "exec sudo -n " + inner);

  // Missing or NUL-holding arguments, and sudo for a Windows helper.
  EXPECT_EQ(BUILD(tovelsshpriv_helper_bridge_command(helper.data(), helper.size(), "", "/a\0b", 4,
                                                     &built_length)),
            "<null>");
  EXPECT_EQ(BUILD(tovelsshpriv_helper_bridge_command(helper.data(), helper.size(), "", nullptr, 0,
                                                     &built_length)),
            "<null>");
  EXPECT_EQ(BUILD(tovelsshpriv_helper_bridge_command(nullptr, 0, "", "/a", 2, &built_length)),
            "<null>");
  EXPECT_EQ(BUILD(tovelsshpriv_helper_service_command("/a\0b", 4, "", &built_length)), "<null>");
  EXPECT_EQ(BUILD(tovelsshpriv_helper_bridge_sudo_command("C:\\h.exe", 8, "", "\\\\.\\pipe\\a", 10,
                                                          false, &built_length)),
            "<null>");
}

TEST(HelperCommands, WindowsCommands) {
  const std::string pipe = "\\\\.\\pipe\\my-app_1.0";
  const std::string plain = "C:\\ProgramData\\TovelSSH-Helper-" + id + "\\tovelssh-helper.exe";
  // This path has no spaces or quotes, so the command is written bare, without PowerShell.
  // Allowlist arguments are left out for a Windows helper, which the text " --ignored" makes
  // visible.
  EXPECT_EQ(BUILD(tovelsshpriv_helper_bridge_command(plain.data(), plain.size(), " --ignored",
                                                     pipe.data(), pipe.size(), &built_length)),
            plain + " bridge --socket " + pipe);
  EXPECT_EQ(BUILD(tovelsshpriv_helper_service_command(plain.data(), plain.size(), " --ignored",
                                                      &built_length)),
            plain + " service");

  const std::string spaced = "C:\\Users\\Jo's PC\\AppData\\Local\\TovelSSH-Helper-x\\tovelssh-helper.exe";
  // A path with a space and an apostrophe goes through an encoded script. The call operator & runs
  // the quoted path, and the final exit hands the helper's own exit code on as PowerShell's.
  const std::string encoded = BUILD(tovelsshpriv_helper_windows_command(
      spaced.data(), spaced.size(), pipe.data(), pipe.size(), &built_length));
  EXPECT_EQ(decode_powershell(encoded),
            "& 'C:\\Users\\Jo''s PC\\AppData\\Local\\TovelSSH-Helper-x\\tovelssh-helper.exe' bridge "
            "--socket '\\\\.\\pipe\\my-app_1.0'; exit $LASTEXITCODE");
  // No socket selects the service subcommand in place of the bridge.
  EXPECT_EQ(decode_powershell(BUILD(tovelsshpriv_helper_windows_command(
                spaced.data(), spaced.size(), nullptr, 0, &built_length))),
            "& 'C:\\Users\\Jo''s PC\\AppData\\Local\\TovelSSH-Helper-x\\tovelssh-helper.exe' "
            "service; exit $LASTEXITCODE");

  // This constant stands in the place of a helper path and makes the same two builders return a
  // launcher script, which finds the executable itself.
  const std::string marker = TOVELSSH_HELPER_WINDOWS_INSTALLED;
  const std::string launcher = decode_powershell(BUILD(tovelsshpriv_helper_bridge_command(
      marker.data(), marker.size(), "", pipe.data(), pipe.size(), &built_length)));
  // Only the first line depends on the request. It puts the arguments into a variable, and the
  // comparison further down shows that the rest is identical for bridge and service.
  EXPECT_EQ(launcher.substr(0, launcher.find('\n')),
            "$tovelBridgeArguments='bridge --socket \\\\.\\pipe\\my-app_1.0'");
  for (const std::string part :
       {"$ErrorActionPreference='Stop'", "'S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464'",
        "throw 'Unsafe bridge path'", "throw 'Untrusted bridge owner'",
        "throw 'Writable elevated bridge path'", "'current.txt'", "throw 'Invalid bridge version'",
        "'versions'", "'tovelssh-helper.exe'", "exit $p.ExitCode"}) {
    EXPECT_NE(launcher.find(part), std::string::npos) << part;
  }
  const std::string service = decode_powershell(BUILD(tovelsshpriv_helper_service_command(
      marker.data(), marker.size(), "", &built_length)));
  EXPECT_EQ(service.substr(0, service.find('\n')), "$tovelBridgeArguments='service'");
  EXPECT_EQ(service.substr(service.find('\n')), launcher.substr(launcher.find('\n')));

  for (const std::string& bad : std::vector<std::string>{"\\\\.\\pipe\\"s, "\\\\.\\pipe\\" + std::string(102, 'a'),
                                "\\\\.\\pipe\\App"s, "\\\\.\\pipe\\a b"s, "\\\\.\\pipe\\a'b"s,
                                "//./pipe/app"s}) {
    EXPECT_EQ(BUILD(tovelsshpriv_helper_windows_command(plain.data(), plain.size(), bad.data(),
                                                        bad.size(), &built_length)),
              "<null>")
        << bad;
  }
  // The upper limit itself: 9 characters of prefix and 101 of name, 110 in all. The helper path is
  // the one used in the refused cases, so those failed because of the pipe name.
  const std::string longest = "\\\\.\\pipe\\" + std::string(101, 'a');
  EXPECT_NE(BUILD(tovelsshpriv_helper_windows_command(plain.data(), plain.size(), longest.data(),
                                                      longest.size(), &built_length)),
            "<null>");
}

TEST(HelperCommands, InstallCommandsAsText) {
  const std::string unprivileged =
      BUILD(tovelsshpriv_helper_install_command(id.data(), id.size(), &built_length));
  EXPECT_EQ(unprivileged.rfind("set -eu\ninstall_id='" + id + "'\n", 0), 0u);
  // The POSIX installer quotes an odd id and does not refuse it. Position 8 is right after "set
  // -eu" and its line break, so the assignment is the script's second line.
  EXPECT_EQ(BUILD(tovelsshpriv_helper_install_command("a'b", 3, &built_length))
                .find("install_id='a'\\''b'\n"),
            8u);

  for (const bool password : {true, false}) {
    const std::string sudo =
        BUILD(tovelsshpriv_helper_install_sudo_command(id.data(), id.size(), password, &built_length));
    // The user id is read before sudo starts, because inside sudo the same command would report
    // root. It travels behind the script: sh becomes $0, the user id $1 and the install id $2.
    // Only the option for reading a password from standard input differs between the variants.
    const std::string head = password ? "uid=\"$(id -u)\"; sudo -S -p '' sh -c 'set -eu\n"
                                      : "uid=\"$(id -u)\"; sudo -n sh -c 'set -eu\n";
    EXPECT_EQ(sudo.rfind(head, 0), 0u);
    const std::string tail = "' sh \"$uid\" '" + id + "'";
    EXPECT_EQ(sudo.substr(sudo.size() - tail.size()), tail);
    EXPECT_NE(sudo.find("runtime_parent=/run\n"), std::string::npos);
    EXPECT_NE(sudo.find("legacy_helper=/usr/local/libexec/tovelssh-helper\n"), std::string::npos);
    EXPECT_NE(sudo.find("legacy_sudoers=/etc/sudoers.d/tovelssh-helper\n"), std::string::npos);
  }
  EXPECT_EQ(BUILD(tovelsshpriv_helper_install_command("a\0", 2, &built_length)), "<null>");
  // The id is the valid one used above, so it is the folder with a space in it that gets refused.
  EXPECT_EQ(BUILD(tovelsshpriv_helper_install_sudo_command_in("/tmp/x y", id.data(), id.size(), false,
                                                              &built_length)),
            "<null>");

  // The Windows id may hold letters, digits, underscore and hyphen, 1 to 128 of them. Unlike the
  // POSIX installer, this one refuses a quote.
  const std::string windows = decode_powershell(
      BUILD(tovelsshpriv_helper_install_windows_command("Ab_9-z", 6, &built_length)));
  EXPECT_EQ(windows.rfind("$ErrorActionPreference='Stop'\n$installId='Ab_9-z'\n", 0), 0u);
  // Only the presence of each fragment is checked, not the order of the steps, so moving a check
  // within the script would go unnoticed here.
  for (const std::string part :
       {"'TovelSSH-Helper-'+$installId", "throw 'Bridge staging already exists'",
        "'D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)'", "'(A;OICI;FA;;;'+$i.User.Value+')'",
        "throw 'Unsafe bridge staging'", "throw 'Untrusted elevated bridge owner'", "0xD0156",
        "throw 'Writable elevated bridge staging'",
        "throw 'tovelssh-helper install requires tar.exe (Windows 10 version 1803 or later)'",
        "'-xzf - -C \"'+$s+'\" tovelssh-helper.exe'", "throw 'tovelssh-helper upload was truncated or corrupt'",
        "throw 'tovelssh-helper upload did not contain the bridge executable'",
        "'TOVELSSH_HELPER_EXECUTABLE='", "New-Object Text.UTF8Encoding($false)"}) {
    EXPECT_NE(windows.find(part), std::string::npos) << part;
  }
  for (const std::string& bad : std::vector<std::string>{""s, "a b"s, "a.b"s, "a'b"s, std::string(129, 'a')}) {
    EXPECT_EQ(BUILD(tovelsshpriv_helper_install_windows_command(bad.data(), bad.size(), &built_length)),
              "<null>")
        << bad;
  }
  EXPECT_NE(BUILD(tovelsshpriv_helper_install_windows_command(std::string(128, 'a').data(), 128,
                                                              &built_length)),
            "<null>");
}

TEST(HelperCommands, RemovalTakesOnlyInstalledShapes) {
  // The shape that removal through sudo accepts: the fixed folder below /run, a numeric user id,
  // the 64-digit install id and the executable's name.
  const std::string sudo_path = "/run/tovelssh-helper/1000/" + id + "/tovelssh-helper";
  const std::string sudo = BUILD(tovelsshpriv_helper_remove_sudo_command(sudo_path.data(),
                                                                         sudo_path.size(), &built_length));
  EXPECT_EQ(sudo.rfind("sudo -n sh -c 'set -eu\nruntime_dir=/run/tovelssh-helper\n", 0), 0u);
  // The path is passed as an argument behind the script, where it becomes $1; the script text
  // itself stays free of it.
  const std::string sudo_tail = "' sh '" + sudo_path + "'";
  EXPECT_EQ(sudo.substr(sudo.size() - sudo_tail.size()), sudo_tail);

  const std::string user_path = "/run/user/1000/tovelssh-helper/" + id + "/tovelssh-helper";
  EXPECT_EQ(BUILD(tovelsshpriv_helper_remove_command(user_path.data(), user_path.size(), &built_length))
                .rfind("set -eu\nexecutable_path='" + user_path + "'\n", 0),
            0u);

  const std::string windows_path = "C:\\Users\\Jo's\\AppData\\Local\\TovelSSH-Helper-" + id +
                                   "\\tovelssh-helper.exe";
  const std::string windows = decode_powershell(BUILD(tovelsshpriv_helper_remove_command(
      windows_path.data(), windows_path.size(), &built_length)));
  EXPECT_EQ(windows.substr(0, windows.find('\n')),
            "$ErrorActionPreference='Stop'; $path='C:\\Users\\Jo''s\\AppData\\Local\\TovelSSH-Helper-" +
                id + "\\tovelssh-helper.exe'");
  EXPECT_NE(windows.find("throw 'Invalid bridge cleanup path'"), std::string::npos);
  // \A and \z tie the pattern to the whole folder name. In .NET a $ at the end would also match
  // before a final line break.
  EXPECT_NE(windows.find("'\\ATovelSSH-Helper-[A-Za-z0-9_-]+\\z'"), std::string::npos);

  // Since removal runs as root, every part of the path is checked. These break one rule or more:
  // dot-dot parts, a user id that is empty, not numeric or followed by another folder, an install
  // id one digit short or in capitals, something after the executable, or another root folder.
  for (const std::string& bad : std::vector<std::string>{
           "/run/tovelssh-helper/1000/" + id + "/../../../../etc/tovelssh-helper",
           "/run/tovelssh-helper/../../../etc/" + id + "/tovelssh-helper",
           "/run/tovelssh-helper/10x0/" + id + "/tovelssh-helper",
           "/run/tovelssh-helper//" + id + "/tovelssh-helper",
           "/run/tovelssh-helper/1000/2/" + id + "/tovelssh-helper",
           "/run/tovelssh-helper/1000/" + id.substr(1) + "/tovelssh-helper",
           "/run/tovelssh-helper/1000/" + std::string(64, 'A') + "/tovelssh-helper",
           "/run/tovelssh-helper/1000/" + id + "/tovelssh-helper/x",
           "/run/other/1000/" + id + "/tovelssh-helper",
           "/var/tmp/tovelssh-helper/1000/" + id + "/tovelssh-helper",  // where others may create folders
           "/run/tovelssh-helper/1000/" + id + "/tovelssh-helperx",
       }) {
    EXPECT_EQ(BUILD(tovelsshpriv_helper_remove_sudo_command(bad.data(), bad.size(), &built_length)),
              "<null>")
        << bad;
  }
  // Without sudo the base folder is free, but the path must be absolute, have no "." or ".." part,
  // and have some folder above tovelssh-helper. The Windows folder needs its prefix and a plain
  // id. The constant for the installed launcher is refused too, although the bridge and service
  // builders take it.
  for (const std::string& bad : std::vector<std::string>{
           "/home/u/../../etc/tovelssh-helper/" + id + "/tovelssh-helper",
           "/home/u/./tovelssh-helper/" + id + "/tovelssh-helper",
           "/tovelssh-helper/" + id + "/tovelssh-helper",
           "/home/u/other/" + id + "/tovelssh-helper",
           "/home/u/tovelssh-helper/" + id + "/tovelssh-helper/..",
           "relative/tovelssh-helper/" + id + "/tovelssh-helper",
           "C:\\ProgramData\\TovelSSH-Helper-" + id + "\\..\\tovelssh-helper.exe",
           "C:\\ProgramData\\Other-" + id + "\\tovelssh-helper.exe",
           "C:\\ProgramData\\TovelSSH-Helper-a b\\tovelssh-helper.exe"s,
           std::string(TOVELSSH_HELPER_WINDOWS_INSTALLED),
       }) {
    EXPECT_EQ(BUILD(tovelsshpriv_helper_remove_command(bad.data(), bad.size(), &built_length)), "<null>")
        << bad;
  }
}

TEST(HelperCommands, ReportedPaths) {
  const std::string user_path = "/run/user/1000/tovelssh-helper/" + id + "/tovelssh-helper";
  const std::string sudo_path = "/run/tovelssh-helper/1000/" + id + "/tovelssh-helper";
  const std::string windows_path = "C:\\ProgramData\\TovelSSH-Helper-" + id + "\\tovelssh-helper.exe";
  struct Case {
    std::string output;
    bool sudo;
    std::string path;  // empty: refused
  };
  const std::string line = "TOVELSSH_HELPER_EXECUTABLE=";
  // The report must start its line, and spaces and a carriage return around the path are trimmed.
  // The last report decides even when it is bad: a good path followed by "/bad" is refused, with
  // no return to the earlier one. The id in the path must be the requested one, so one more
  // character before or after it is enough to refuse. The s suffix on the last entry keeps its NUL
  // in the string.
  const std::vector<Case> cases = {
      {line + user_path + "\ntovelssh-helper 1.0\n", false, user_path},
      {"noise\n" + line + "  " + user_path + " \r\ntovelssh-helper 1.0", false, user_path},
      {line + "/old/tovelssh-helper/" + id + "/tovelssh-helper\n" + line + user_path + "\n", false,
       user_path},
      {line + user_path + "\n" + line + "/bad\n", false, ""},  // the last report counts
      {line + user_path, true, ""},                             // sudo reports only below its own folder
      {line + sudo_path + "\n", true, sudo_path},
      {line + sudo_path + "\n", false, ""},  // not the shape of the unprivileged installer
      {line + "/run/tovelssh-helper/1000/../../../../" + id + "/tovelssh-helper", true, ""},
      {line + "/run/tovelssh-helper/../1000/" + id + "/tovelssh-helper", true, ""},
      {line + "/run/tovelssh-helper/x/" + id + "/tovelssh-helper", true, ""},
      {line + "/home/u/../../etc/tovelssh-helper/" + id + "/tovelssh-helper", false, ""},
      {line + "/home/u/./tovelssh-helper/" + id + "/tovelssh-helper", false, ""},
      {line + "/run/user/1000/tovelssh-helper/" + id + "0/tovelssh-helper", false, ""},
      {line + "/run/user/1000/tovelssh-helper/x" + id + "/tovelssh-helper", false, ""},
      {line + windows_path + "\r\n", false, windows_path},
      {line + windows_path, true, ""},
      {line + "C:\\ProgramData\\TovelSSH-Helper-" + id + "\\..\\tovelssh-helper.exe", false, ""},
      {line + "C:\\ProgramData\\Other-" + id + "\\tovelssh-helper.exe", false, ""},
      {line + TOVELSSH_HELPER_WINDOWS_INSTALLED, false, ""},
      {line, false, ""},
      {"tovelssh-helper 1.0\n", false, ""},
      {" " + line + user_path, false, ""},
      {line + user_path + "\0x"s, false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BUILD(tovelsshpriv_helper_reported_path(c.output.data(), c.output.size(), id.data(),
                                                      id.size(), c.sudo, &built_length)),
              c.path.empty() ? "<null>" : c.path)
        << c.output;
  }
}

TEST(HelperCommands, Probes) {
  EXPECT_STREQ(tovelsshpriv_helper_sudo_probe, "sudo -n true");
  // Windows sets PROCESSOR_ARCHITEW6432 only in a 32-bit process on a 64-bit system, where
  // PROCESSOR_ARCHITECTURE would name the process's architecture and not the machine's. It is
  // therefore asked first: a 32-bit shell on an x64 machine prints "AMD64 windows" and not "x86
  // windows".
  EXPECT_STREQ(tovelsshpriv_helper_windows_platform_probe,
               "C:\\Windows\\System32\\cmd.exe /d /c \"if defined PROCESSOR_ARCHITEW6432 "
               "(echo %PROCESSOR_ARCHITEW6432% windows) else (echo %PROCESSOR_ARCHITECTURE% windows)\"");
  EXPECT_EQ(std::strlen(tovelsshpriv_helper_windows_platform_probe), 154u);
}

}  // namespace
