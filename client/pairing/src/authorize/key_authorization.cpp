// Key authorization commands. The key text that goes into the scripts has
// passed the fingerprint check first, so it is a known key type, one space
// and strict base64: nothing in it can end the quoting it sits in.
#include "tc/key_authorization.hpp"

#include <string_view>

#include "tc/pairing/identity.hpp"

namespace tc {
namespace {

constexpr std::string_view kMarker = "tovelcove-key-authorized";

// The SSH entry host of the one hosting provider that takes keys only
// through its own account pages (an authorized_keys line on the server is
// never read there). The name is a placeholder until the provider is named.
constexpr std::string_view kManagedKeyProviderHost = "ssh.keys-managed.example";
constexpr std::string_view kManagedKeyProviderMessage =
    "This provider manages SSH keys outside the server; editing authorized_keys cannot grant access.";

constexpr std::string_view kPowerShell =
    "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe -NoLogo -NoProfile -NonInteractive "
    "-EncodedCommand ";

// Runs under Windows PowerShell 5.1 and later. The key comes on standard
// input, so the script text is the same for every key.
constexpr std::string_view kWindowsScriptBlock = R"ps(& {
  $ErrorActionPreference = 'Stop'
  [Console]::OutputEncoding = New-Object System.Text.UTF8Encoding $false
  $key = [Console]::In.ReadLine()
  if ([string]::IsNullOrWhiteSpace($key)) { throw 'No public key was provided.' }
  $identity = [System.Security.Principal.WindowsIdentity]::GetCurrent()
  $principal = New-Object System.Security.Principal.WindowsPrincipal($identity)
  $adminSid = New-Object System.Security.Principal.SecurityIdentifier('S-1-5-32-544')
  $systemSid = New-Object System.Security.Principal.SecurityIdentifier('S-1-5-18')
  $isAdmin = $false
  foreach ($group in $identity.Groups) {
    if ($group.Value -eq $adminSid.Value) { $isAdmin = $true }
  }
  # An administrator with a filtered token carries the group as deny-only.
  foreach ($claim in $identity.Claims) {
    if ($claim.Type -eq [System.Security.Claims.ClaimTypes]::DenyOnlySid -and $claim.Value -eq $adminSid.Value) { $isAdmin = $true }
  }
  if ($isAdmin -and -not $principal.IsInRole($adminSid)) {
    throw 'This SSH session cannot update administrator keys. Ask the Windows administrator to authorize the public key locally.'
  }
  if ($isAdmin) {
    $folder = Join-Path $env:ProgramData 'ssh'
    $path = Join-Path $folder 'administrators_authorized_keys'
    $owner = $adminSid
  } else {
    $folder = Join-Path $HOME '.ssh'
    $path = Join-Path $folder 'authorized_keys'
    $owner = $identity.User
  }
  foreach ($item in @($folder, $path)) {
    if (Test-Path -LiteralPath $item) {
      if ((Get-Item -LiteralPath $item -Force).Attributes -band [System.IO.FileAttributes]::ReparsePoint) {
        throw "Refusing to change a linked path: $item"
      }
    }
  }
  if (-not (Test-Path -LiteralPath $folder)) { New-Item -ItemType Directory -Path $folder -Force | Out-Null }
  if (-not (Test-Path -LiteralPath $path)) { New-Item -ItemType File -Path $path -Value '' -Force | Out-Null }
  $acl = New-Object System.Security.AccessControl.FileSecurity
  $acl.SetAccessRuleProtection($true, $false)
  $acl.SetOwner($owner)
  $granted = @{}
  foreach ($sid in @($owner, $systemSid, $adminSid)) {
    if (-not $granted.ContainsKey($sid.Value)) {
      $granted[$sid.Value] = $true
      $acl.AddAccessRule((New-Object System.Security.AccessControl.FileSystemAccessRule($sid, 'FullControl', 'Allow')))
    }
  }
  $file = Get-Item -LiteralPath $path -Force
  if ($file.PSObject.Methods.Name -contains 'SetAccessControl') {
    $file.SetAccessControl($acl)
  } else {
    [System.IO.FileSystemAclExtensions]::SetAccessControl($file, $acl)
  }
  $content = [System.IO.File]::ReadAllText($path)
  $fields = $key.Split(' ')
  $pattern = '(?m)^\s*' + [regex]::Escape($fields[0] + ' ' + $fields[1]) + '(\s|$)'
  if (-not [regex]::IsMatch($content, $pattern)) {
    $separator = ''
    if ($content.Length -gt 0 -and -not $content.EndsWith("`n")) { $separator = "`r`n" }
    [System.IO.File]::AppendAllText($path, $separator + $key + "`r`n", (New-Object System.Text.UTF8Encoding $false))
  }
  Write-Output "Key authorized for $($identity.Name) in $path"
})ps";

// Type and blob: the line up to its second space (the whole line when it has fewer).
std::string key_text_of(const std::string& line) {
  const std::size_t first = line.find(' ');
  if (first == std::string::npos) return line;
  return line.substr(0, line.find(' ', first + 1));
}

std::string posix_command(const std::string& key) {
  std::string command = "sh -c 'set -eu; umask 077; d=\"$HOME/.ssh\"; f=\"$d/authorized_keys\"; ";
  // Each test is a command of its own: under set -e a link at either path
  // ends the script before anything is created or changed.
  command += "[ ! -L \"$d\" ]; [ ! -L \"$f\" ]; ";
  command += "mkdir -p \"$d\"; chmod 700 \"$d\"; touch \"$f\"; chmod 600 \"$f\"; if ! grep -Fqx \"";
  command += key;
  command += "\" \"$f\"; then printf \"\\n%s\\n\" \"";
  command += key;
  command += "\" >> \"$f\"; fi; printf \"";
  command += kMarker;
  command += "\\n\"'";
  return command;
}

// PowerShell's -EncodedCommand takes base64 of the UTF-16LE script text.
std::string encode_powershell(std::string_view script) {
  std::string utf16;
  utf16.reserve(script.size() * 2);
  for (const char c : script) {  // the script is ASCII
    utf16.push_back(c);
    utf16.push_back('\0');
  }
  return pairing::base64_encode(utf16.data(), utf16.size(), false);
}

std::string windows_script() {
  std::string script = "$ErrorActionPreference='Stop'\n";
  script += kWindowsScriptBlock;
  script += "\nWrite-Output '";
  script += kMarker;
  script += "'\n";
  return script;
}

}  // namespace

KeyAuthorizationCommand key_authorization_command(const std::string& public_key_line, bool windows_server) {
  (void)pairing::public_key_fingerprint(public_key_line);
  const std::string key = key_text_of(public_key_line);
  if (!windows_server) return {posix_command(key), {}};
  return {std::string(kPowerShell) + encode_powershell(windows_script()), key + "\n"};
}

std::string managed_key_provider_message(std::string host) {
  while (!host.empty() && host.back() == '.') host.pop_back();
  for (char& c : host)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return host == kManagedKeyProviderHost ? std::string(kManagedKeyProviderMessage) : std::string();
}

}  // namespace tc
