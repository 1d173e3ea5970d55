// The setup commands. The key line is checked before it goes into either
// command: only the fixed type, base64 data and our own comment can appear,
// so nothing in it can change what the commands do.
#include "tc/key_commands.hpp"

#include <stdexcept>

#include "tc/pairing/identity.hpp"

namespace tc {
namespace {

// The space at the end is part of the prefix, so the key data starts right at
// key_type_prefix.size(), which is 20.
constexpr std::string_view key_type_prefix = "ecdsa-sha2-nistp256 ";
// The data of a P-256 key in SSH form is 104 bytes: 4 + 19 for the type name, 4 + 8 for the curve
// name and 4 + 65 for the point. Base64 turns that into 35 groups of 4 characters, so 140 for each
// such key.
constexpr std::size_t key_data_length = 140;
constexpr char invalid_public_key[] = "The key helper returned an invalid public key.";

// Checks the alphabet only and decodes nothing. Quotes, spaces and line breaks fall outside it.
bool is_base64_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '=';
}

// With final_line_break a break follows each line, without it breaks stand only between lines: "a"
// and "b" give "a\nb\n" or "a\nb".
std::string join_lines(std::initializer_list<std::string_view> lines, bool final_line_break) {
  std::string text;
  bool first = true;
  for (const std::string_view line : lines) {
    if (!first && !final_line_break) text += '\n';
    text += line;
    if (final_line_break) text += '\n';
    first = false;
  }
  return text;
}

// Runs on the server with the key line on its standard input. Besides
// appending the key it refuses a linked ~/.ssh or authorized_keys (the
// changes would land wherever the link points) and treats a line with the
// same type and key data as present whatever its comment or line ending.
std::string posix_setup_script() {
  // Under set -e a bare test is a gate: a wrong type or empty data ends the script before anything
  // is appended. The here document lets read split the line in the current shell, where a pipe
  // would lose the variables in many shells. awk compares neighbouring fields, so a key with
  // options in front of it is still found. When the last byte of the file is not a line break,
  // tail and wc give 0 and one is written first; otherwise the new key would join the line before
  // it.
  return join_lines(
      {
          "set -eu",
          "set -f",
          "umask 077",
          "ssh_directory=\"$HOME/.ssh\"",
          "authorized_keys=\"$ssh_directory/authorized_keys\"",
          "for path in \"$ssh_directory\" \"$authorized_keys\"; do",
          "    if [ -L \"$path\" ]; then",
          "        printf 'Refusing to change a linked path: %s\\n' \"$path\" >&2",
          "        exit 1",
          "    fi",
          "done",
          "mkdir -p \"$ssh_directory\"",
          "chmod 700 \"$ssh_directory\"",
          "touch \"$authorized_keys\"",
          "chmod 600 \"$authorized_keys\"",
          "IFS= read -r key_line",
          "key_type=",
          "key_data=",
          "key_comment=",
          "IFS=' ' read -r key_type key_data key_comment <<EOF",
          "$key_line",
          "EOF",
          "[ \"$key_type\" = ecdsa-sha2-nistp256 ]",
          "[ -n \"$key_data\" ]",
          "case \"$key_data\" in",
          "    *[!ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=]*) exit 2 ;;",
          "esac",
          "if awk -v type=\"$key_type\" -v key=\"$key_data\" '{ sub(/\\r$/, \"\"); for (i = 1; i < NF; i++) if ($i == "
          "type && $(i + 1) == key) found = 1 } END { exit found ? 0 : 1 }' \"$authorized_keys\"; then",
          "    printf '%s\\n' already-present",
          "else",
          "    if [ -s \"$authorized_keys\" ] && [ \"$(tail -c 1 \"$authorized_keys\" | wc -l | tr -d ' ')\" = 0 ]; then",
          "        printf '\\n' >> \"$authorized_keys\"",
          "    fi",
          "    printf '%s\\n' \"$key_line\" >> \"$authorized_keys\"",
          "    printf '%s\\n' added",
          "fi",
      },
      true);
}

// Both command builders call this before they build any text. generate_key also relies on the
// throw to check the worker's answer.
void require_accepted(std::string_view line) {
  if (!is_accepted_public_key_line(line)) throw std::runtime_error(invalid_public_key);
}

}  // namespace

bool is_accepted_public_key_line(std::string_view line) {
  const std::string_view comment = pairing::kIdentityComment;
  // The exact length comes first, as it keeps each later index in range. The data takes positions
  // 20 to 159, the space is at 160 and the comment starts at 161.
  if (line.size() != key_type_prefix.size() + key_data_length + 1 + comment.size() ||
      line.substr(0, key_type_prefix.size()) != key_type_prefix)
    return false;
  const std::string_view data = line.substr(key_type_prefix.size(), key_data_length);
  for (const char c : data) {
    if (!is_base64_character(c)) return false;
  }
  // Because the length is exact, nothing can follow the comment, not even a line break.
  return line[key_type_prefix.size() + key_data_length] == ' ' &&
         line.substr(key_type_prefix.size() + key_data_length + 1) == comment;
}

// Makes one POSIX shell word. Inside single quotes only the quote itself is special, so each one
// closes the word, adds a quote in double quotes and opens again: it's becomes 'it'"'"'s'. Empty
// text gives two quotes, which is still a word.
std::string shell_quote(std::string_view text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'')
      quoted += "'\"'\"'";
    else
      quoted += c;
  }
  quoted += '\'';
  return quoted;
}

// The script travels as an argument to sh -c, which leaves standard input free for the key line.
// The line break from printf is needed: read fails at the end of input without one, and set -e
// would then stop the script.
std::string key_setup_command_posix(std::string_view public_key_line) {
  require_accepted(public_key_line);
  return "printf '%s\\n' " + shell_quote(public_key_line) + " | sh -c " + shell_quote(posix_setup_script());
}

std::string key_setup_command_powershell(std::string_view public_key_line) {
  require_accepted(public_key_line);
  // The line goes between single quotes without escaping, so this depends on the check above.
  const std::string key_line = "    $key = '" + std::string(public_key_line) + "'";
  // An administrator's token that is not elevated carries the group as deny-only, so the claims
  // are searched as well as the groups; that case stops with a request to elevate. Administrators
  // get the shared file under ProgramData, others their own. Links are refused before anything is
  // created. The new access list inherits nothing and names only the owner, the system and the
  // administrators. The pattern ends in a space or line end, so a differing comment still counts
  // as the same key.
  return join_lines(
      {
          "& {",
          "    $ErrorActionPreference = 'Stop'",
          key_line,
          "    $identity = [Security.Principal.WindowsIdentity]::GetCurrent()",
          "    $principal = [Security.Principal.WindowsPrincipal]::new($identity)",
          "    $administrators = [Security.Principal.SecurityIdentifier]::new('S-1-5-32-544')",
          "    $system = [Security.Principal.SecurityIdentifier]::new('S-1-5-18')",
          "    $isAdministrator = ($identity.Groups.Value -contains $administrators.Value) -or",
          "        [bool]($identity.Claims | Where-Object { $_.Type -eq [Security.Claims.ClaimTypes]::DenyOnlySid -and "
          "$_.Value -eq $administrators.Value })",
          "    if ($isAdministrator -and !$principal.IsInRole($administrators)) {",
          "        throw 'Open PowerShell with Run as administrator, using this same Windows account, and run this "
          "command again.'",
          "    }",
          "    $directory = if ($isAdministrator) { Join-Path $env:ProgramData 'ssh' } else { Join-Path $HOME '.ssh' }",
          "    $filename = if ($isAdministrator) { 'administrators_authorized_keys' } else { 'authorized_keys' }",
          "    $path = Join-Path $directory $filename",
          "    foreach ($item in @($directory, $path)) {",
          "        if ((Test-Path -LiteralPath $item) -and ((Get-Item -Force -LiteralPath $item).Attributes -band "
          "[IO.FileAttributes]::ReparsePoint)) {",
          "            throw \"Refusing to change a linked path: $item\"",
          "        }",
          "    }",
          "    [void][IO.Directory]::CreateDirectory($directory)",
          "    if (!(Test-Path -LiteralPath $path)) { [IO.File]::WriteAllText($path, '') }",
          "    $acl = [Security.AccessControl.FileSecurity]::new()",
          "    $acl.SetAccessRuleProtection($true, $false)",
          "    $owner = if ($isAdministrator) { $administrators } else { $identity.User }",
          "    $acl.SetOwner($owner)",
          "    foreach ($sid in @($owner, $system, $administrators) | Select-Object -Unique) {",
          "        $acl.AddAccessRule([Security.AccessControl.FileSystemAccessRule]::new($sid, 'FullControl', "
          "'Allow'))",
          "    }",
          "    $file = Get-Item -Force -LiteralPath $path",
          "    if ($file.PSObject.Methods['SetAccessControl']) { $file.SetAccessControl($acl) } else { "
          "[IO.FileSystemAclExtensions]::SetAccessControl($file, $acl) }",
          "    $existing = [IO.File]::ReadAllText($path)",
          "    $fields = $key -split ' '",
          "    $pattern = '(?m)^\\s*' + [regex]::Escape($fields[0] + ' ' + $fields[1]) + '(\\s|$)'",
          "    if ($existing -notmatch $pattern) {",
          "        $separator = if ($existing.Length -gt 0 -and !$existing.EndsWith(\"`n\")) { \"`r`n\" } else { '' }",
          "        [IO.File]::AppendAllText($path, $separator + $key + \"`r`n\", [Text.UTF8Encoding]::new($false))",
          "    }",
          "    Write-Output \"Key authorized for $($identity.Name) in $path\"",
          "}",
      },
      false);
}

std::string windows_enable_ssh_script() {
  // Can be run again: it installs only what is absent and updates an existing firewall rule in
  // place. The rule lookup needs SilentlyContinue, since under Stop a missing rule would end the
  // script before the else branch could create it.
  return join_lines(
      {
          "& {",
          "    $ErrorActionPreference = 'Stop'",
          "    $capability = Get-WindowsCapability -Online -Name OpenSSH.Server~~~~0.0.1.0",
          "    if ($capability.State -ne 'Installed') {",
          "        Add-WindowsCapability -Online -Name OpenSSH.Server~~~~0.0.1.0 | Out-Null",
          "    }",
          "    Set-Service -Name sshd -StartupType Automatic",
          "    Start-Service sshd",
          "    $rule = Get-NetFirewallRule -Name OpenSSH-Server-In-TCP -ErrorAction SilentlyContinue",
          "    if ($rule) {",
          "        Set-NetFirewallRule -Name OpenSSH-Server-In-TCP -Enabled True -Direction Inbound -Action Allow "
          "-Profile Private,Domain",
          "    } else {",
          "        New-NetFirewallRule -Name OpenSSH-Server-In-TCP -DisplayName 'OpenSSH Server (sshd)' -Enabled True "
          "-Direction Inbound -Protocol TCP -LocalPort 22 -Action Allow -Profile Private,Domain | Out-Null",
          "    }",
          "}",
      },
      false);
}

}  // namespace tc
