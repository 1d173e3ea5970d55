// What the home installation runs and uploads: the platform probes, the
// package names that answer them, the POSIX install wrapper, and for
// Windows servers the bootstrap, its install script and the tar archive
// that carries both files.
#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "tc/home_install.hpp"
#include "tc/ssh_command.hpp"
#include "tc/text.hpp"
#include "tovelssh/labels.h"

// The engine's platform probes: the home installation asks the same
// question as the helper installation.
extern "C" {
// Both arrays are turned into std::string below, so they must end in a NUL.
extern const char tovelsshpriv_helper_posix_platform_probe[];
extern const char tovelsshpriv_helper_windows_platform_probe[];
}

namespace tc {

namespace {

constexpr char windows_architecture_message[] = "Tovel Dunes is not packaged for this Windows architecture.";

// The probe text is compared with an answer that is already trimmed and in lower case, so a row
// written with capitals would never match.
struct WindowsPackage {
  const char* probe;
  const char* file;
};
constexpr WindowsPackage windows_packages[] = {
    {"amd64 windows", "tovel-dunes-windows-x64-setup.exe"},
    {"arm64 windows", "tovel-dunes-windows-arm64-setup.exe"},
    {"x86 windows", "tovel-dunes-windows-x86-setup.exe"},
};

// A script for a POSIX shell, whatever the account's login shell is.
std::string shell_command(const std::string& script) { return "/bin/sh -c " + quote_single(script); }

// The search resumes behind the inserted text, so a replacement that contains the placeholder is
// not expanded again. The text to find must not be empty: an empty one is found at every position
// and the loop would not end for a non-empty replacement.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// Base64 of the script's UTF-16LE text, as powershell.exe -EncodedCommand
// takes it. The scripts are ASCII.
std::string encoded_command(std::string_view script) {
  // A zero byte after each character is correct UTF-16LE only below 0x80, so the embedded scripts
  // and the values put into them must stay ASCII. For example, "if" becomes the bytes 69 00 66 00.
  std::string wide;
  wide.reserve(script.size() * 2);
  for (const char c : script) {
    wide += c;
    wide += '\0';
  }
  // Base64 gives four characters for each started group of three bytes, and EVP_EncodeBlock also
  // writes a closing NUL, hence the extra one. The four bytes of "if" need 4 * ((4 + 2) / 3) + 1 =
  // 9.
  std::string out(4 * ((wide.size() + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(wide.data()), static_cast<int>(wide.size()));
  // The returned count leaves out the NUL, so this cuts it off: nine bytes become the eight
  // characters aQBmAA==.
  out.resize(static_cast<std::size_t>(written));
  return out;
}

// The whole input is stored and measured before it is split: with a script of 1000 bytes and an
// archive of 5000, only an upload of exactly 6000 passes. The release is recorded after the
// installer succeeds, through a temporary name and a rename, and failing to record it only warns.
// On Linux the script then polls up to 50 times, 0.1 seconds apart, for the socket. The exit trap
// removes the staging folder on success and failure alike.
constexpr char posix_wrapper[] = R"SH(set -eu
if [ "$(uname -s)" = Darwin ] && ! launchctl print "gui/$(id -u)" >/dev/null 2>&1; then
  echo "Tovel Dunes requires this user to be logged in to the Mac desktop before installation." >&2
  exit 1
fi
staging=$(mktemp -d)
trap 'rm -rf "$staging"' EXIT
script="$staging/install.sh"
archive="$staging/tovel-dunes.archive"
upload="$staging/upload"
cat > "$upload"
size=$(wc -c < "$upload" | tr -d ' ')
if [ "$size" != "$((__SCRIPT_LENGTH__ + __ARCHIVE_LENGTH__))" ]; then
  echo "Tovel Dunes upload was truncated or had unexpected trailing data" >&2
  exit 1
fi
head -c __SCRIPT_LENGTH__ "$upload" > "$script"
tail -c __ARCHIVE_LENGTH__ "$upload" > "$archive"
rm -f "$upload"
TOVELDUNES_INSTALL_ARCHIVE="$archive" sh "$script" < /dev/null
record="${XDG_STATE_HOME:-$HOME/.local/state}/tovelcove"
if ! { mkdir -p "$record" && printf '%s\n' __RELEASE__ > "$record/home-release.new" &&
       mv -f "$record/home-release.new" "$record/home-release"; }; then
  echo "Tovel Dunes installed, but its release could not be recorded." >&2
fi
label=__SERVICE_LABEL__
case "$(uname -s)" in
Darwin)
  if launchctl print "gui/$(id -u)/$label" >/dev/null 2>&1; then
    printf '/launchd/user/%s\n' "$label"
    exit 0
  fi
  echo "Tovel Dunes installed, but its launchd service is not loaded." >&2
  exit 1
  ;;
Linux)
  if [ "$(id -u)" = 0 ]; then
    runtime=/run
  else
    runtime=${XDG_RUNTIME_DIR:-}
    [ -n "$runtime" ] || runtime="/run/user/$(id -u)"
  fi
  ;;
*)
  echo "Unsupported remote operating system" >&2
  exit 1
  ;;
esac
runtime=${runtime%/}
socket="$runtime/$label"
tries=0
while [ "$tries" -lt 50 ]; do
  if [ -S "$socket" ]; then
    printf '%s\n' "$socket"
    exit 0
  fi
  sleep 0.1
  tries=$((tries + 1))
done
echo "Tovel Dunes installed, but $socket did not appear." >&2
exit 1
)SH";

// Unpacks the archive from standard input into a private staging folder and
// runs install.ps1 from it only when it is the script this client embeds.
constexpr char windows_bootstrap[] = R"PS($ErrorActionPreference = 'Stop'
trap { [Console]::Error.WriteLine($_.Exception.Message); exit 1 }
$ProgressPreference = 'SilentlyContinue'
$identity = [Security.Principal.WindowsIdentity]::GetCurrent()
$elevated = ([Security.Principal.WindowsPrincipal]$identity).IsInRole([Security.Principal.WindowsBuiltInRole]::Administrator)
$sid = $identity.User.Value
$trusted = @('S-1-5-18', 'S-1-5-32-544')
if ($elevated) { $base = [Environment]::GetFolderPath('CommonApplicationData') } else { $base = [IO.Path]::GetTempPath() }
$staging = Join-Path $base ('TovelDunes-Setup-{' + [Guid]::NewGuid().ToString().ToUpperInvariant() + '}')
if (Test-Path -LiteralPath $staging) { throw 'Could not create setup staging.' }
if ($elevated) { $userRights = 'GRGX' } else { $userRights = 'FA' }
$security = New-Object Security.AccessControl.DirectorySecurity
$security.SetSecurityDescriptorSddlForm("D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;$userRights;;;$sid)")
$null = [IO.Directory]::CreateDirectory($staging, $security)
try {
  $folder = Get-Item -LiteralPath $staging -Force
  if ([int]$folder.Attributes -band 1024) { throw 'Unsafe setup staging.' }
  if ($elevated) {
    $acl = Get-Acl -LiteralPath $staging
    if ($trusted -notcontains $acl.GetOwner([Security.Principal.SecurityIdentifier]).Value) { throw 'Untrusted setup staging owner.' }
    foreach ($rule in $acl.GetAccessRules($true, $true, [Security.Principal.SecurityIdentifier])) {
      if ($rule.AccessControlType -ne 'Allow' -or $trusted -contains $rule.IdentityReference.Value) { continue }
      if ([int64]$rule.FileSystemRights -band 0xD0156) { throw 'Writable setup staging.' }
    }
  }
  $tar = Join-Path ([Environment]::SystemDirectory) 'tar.exe'
  if (-not (Test-Path -LiteralPath $tar -PathType Leaf)) { throw 'Installing Tovel Dunes requires tar.exe (Windows 10 version 1803 or later).' }
  $start = New-Object Diagnostics.ProcessStartInfo
  $start.FileName = $tar
  $start.Arguments = '-xf - -C "' + $staging + '" install.ps1 setup.exe'
  $start.UseShellExecute = $false
  $unpack = [Diagnostics.Process]::Start($start)
  $unpack.WaitForExit()
  if ($unpack.ExitCode -ne 0) { throw 'Tovel Dunes upload was truncated or corrupt.' }
  $entries = @(Get-ChildItem -LiteralPath $staging -Force)
  foreach ($entry in $entries) { if ([int]$entry.Attributes -band 1040) { throw 'Tovel Dunes upload contained an unexpected entry.' } }
  if ((@($entries | ForEach-Object { $_.Name } | Sort-Object) -join '/') -cne 'install.ps1/setup.exe') { throw 'Tovel Dunes upload did not contain the installer.' }
  $bytes = [IO.File]::ReadAllBytes((Join-Path $staging 'install.ps1'))
  $digest = -join ([Security.Cryptography.SHA256]::Create().ComputeHash($bytes) | ForEach-Object { $_.ToString('x2') })
  if ($digest -cne '__INSTALL_SCRIPT_SHA256__') { throw 'Tovel Dunes installer script does not match this client.' }
  & ([ScriptBlock]::Create([Text.Encoding]::UTF8.GetString($bytes))) $staging $elevated $sid
  try {
    $record = Join-Path ([Environment]::GetFolderPath('LocalApplicationData')) 'TovelCove'
    $null = New-Item -ItemType Directory -Force -Path $record
    Set-Content -LiteralPath (Join-Path $record 'home-release') -Value 'release __RELEASE__' -Encoding Ascii
  } catch {
    [Console]::Error.WriteLine('Tovel Dunes installed, but its release could not be recorded.')
  }
} finally {
  Remove-Item -LiteralPath $staging -Recurse -Force -ErrorAction SilentlyContinue
}
)PS";

// Runs the uploaded setup program when its Authenticode signature is
// trusted, time-stamped and from the expected publisher; as the signed-in
// user when the SSH account is an administrator.
constexpr char windows_install_script[] = R"PS(param([string]$Directory, [bool]$Elevated, [string]$Sid)
$ErrorActionPreference = 'Stop'
$ProgressPreference = 'SilentlyContinue'
$Publisher = '__PUBLISHER__'
if ([string]::IsNullOrEmpty($Publisher)) { throw 'Windows release signing is not configured in this build.' }
Add-Type -TypeDefinition @'
using System;
using System.Runtime.InteropServices;
using System.Security.Cryptography.X509Certificates;
using Microsoft.Win32.SafeHandles;
public static class TovelDunesSetup {
  [DllImport("kernel32.dll", CharSet = CharSet.Unicode, SetLastError = true)]
  public static extern SafeFileHandle CreateFileW(string name, uint access, uint share, IntPtr security, uint disposition, uint flags, IntPtr template);
  [StructLayout(LayoutKind.Sequential, CharSet = CharSet.Unicode)]
  struct FileInfo { public uint Size; public string Path; public IntPtr Handle; public IntPtr Subject; }
  [StructLayout(LayoutKind.Sequential)]
  struct TrustData {
    public uint Size; public IntPtr Policy; public IntPtr SipClient; public uint UiChoice; public uint Revocation;
    public uint UnionChoice; public IntPtr File; public uint StateAction; public IntPtr State; public IntPtr Url;
    public uint ProviderFlags; public uint UiContext; public IntPtr Signature;
  }
  [StructLayout(LayoutKind.Sequential)]
  struct Signer {
    public uint Size; public uint VerifyLow; public uint VerifyHigh; public uint ChainCount; public IntPtr Chain;
    public uint SignerType; public IntPtr SignerInfo; public uint Error; public uint CounterSignerCount;
    public IntPtr CounterSigners; public IntPtr ChainContext;
  }
  [StructLayout(LayoutKind.Sequential)]
  struct ProviderCert { public uint Size; public IntPtr Cert; }
  [DllImport("wintrust.dll")]
  static extern int WinVerifyTrust(IntPtr window, ref Guid action, ref TrustData data);
  [DllImport("wintrust.dll")]
  static extern IntPtr WTHelperProvDataFromStateData(IntPtr state);
  [DllImport("wintrust.dll")]
  static extern IntPtr WTHelperGetProvSignerFromChain(IntPtr provider, uint signer, bool counter, uint counterSigner);
  public static bool Verify(string path, SafeFileHandle file, string publisher) {
    Guid action = new Guid("00AAC56B-CD44-11d0-8CC2-00C04FC295EE");
    FileInfo info = new FileInfo();
    info.Size = (uint)Marshal.SizeOf(typeof(FileInfo));
    info.Path = path;
    info.Handle = file.DangerousGetHandle();
    IntPtr infoMemory = Marshal.AllocHGlobal(Marshal.SizeOf(typeof(FileInfo)));
    Marshal.StructureToPtr(info, infoMemory, false);
    TrustData data = new TrustData();
    data.Size = (uint)Marshal.SizeOf(typeof(TrustData));
    data.UiChoice = 2;
    data.Revocation = 1;
    data.UnionChoice = 1;
    data.File = infoMemory;
    data.StateAction = 1;
    data.ProviderFlags = 0x80;
    try {
      if (WinVerifyTrust(new IntPtr(-1), ref action, ref data) != 0) return false;
      IntPtr provider = WTHelperProvDataFromStateData(data.State);
      if (provider == IntPtr.Zero) return false;
      IntPtr signerMemory = WTHelperGetProvSignerFromChain(provider, 0, false, 0);
      if (signerMemory == IntPtr.Zero) return false;
      Signer signer = (Signer)Marshal.PtrToStructure(signerMemory, typeof(Signer));
      if (signer.ChainCount < 1 || signer.Chain == IntPtr.Zero || signer.CounterSignerCount < 1) return false;
      ProviderCert cert = (ProviderCert)Marshal.PtrToStructure(signer.Chain, typeof(ProviderCert));
      if (cert.Cert == IntPtr.Zero) return false;
      string name = new X509Certificate2(cert.Cert).GetNameInfo(X509NameType.SimpleName, false);
      return name != null && name.Length > 1 && String.Equals(name, publisher, StringComparison.Ordinal);
    } finally {
      data.StateAction = 2;
      WinVerifyTrust(new IntPtr(-1), ref action, ref data);
      Marshal.DestroyStructure(infoMemory, typeof(FileInfo));
      Marshal.FreeHGlobal(infoMemory);
    }
  }
}
'@
$arguments = '/VERYSILENT /SUPPRESSMSGBOXES /NORESTART /SP-'
$setup = Join-Path $Directory 'setup.exe'
$folderLock = [TovelDunesSetup]::CreateFileW($Directory, 0x80000000, 3, [IntPtr]::Zero, 3, 0x02200000, [IntPtr]::Zero)
if ($folderLock.IsInvalid) { throw 'Could not lock setup staging.' }
$file = $null
try {
  $file = [TovelDunesSetup]::CreateFileW($setup, 0x80000000, 1, [IntPtr]::Zero, 3, 0x00200000, [IntPtr]::Zero)
  if ($file.IsInvalid -or ([int](Get-Item -LiteralPath $setup -Force).Attributes -band 1040)) { throw 'Could not lock the uploaded setup file.' }
  if (-not [TovelDunesSetup]::Verify($setup, $file, $Publisher)) { throw 'Tovel Dunes setup does not have a trusted, timestamped signature from the expected publisher.' }
  if ($Elevated) {
    try { $service = New-Object -ComObject 'Schedule.Service'; $service.Connect() } catch { throw 'Could not connect to Task Scheduler for setup.' }
    $root = $service.GetFolder('\')
    $task = $service.NewTask(0)
    $task.Principal.UserId = $Sid
    $task.Principal.LogonType = 3
    $task.Principal.RunLevel = 0
    $task.Settings.DisallowStartIfOnBatteries = $false
    $task.Settings.StopIfGoingOnBatteries = $false
    $task.Settings.ExecutionTimeLimit = 'PT15M'
    $action = $task.Actions.Create(0)
    $action.Path = $setup
    $action.Arguments = $arguments
    $prefix = 'TovelDunes-Setup-'
    $taskName = $prefix + (Split-Path -Leaf $Directory).Substring($prefix.Length)
    try {
      try { $registered = $root.RegisterTaskDefinition($taskName, $task, 2, $Sid, $null, 3) } catch { throw 'Could not register the ordinary-user setup task.' }
      try { $running = $registered.Run($null) } catch { throw 'Sign in to the Windows desktop before installing Tovel Dunes.' }
      $deadline = [DateTime]::UtcNow.AddMinutes(15)
      while ($true) {
        try { $running.Refresh() } catch {
          $inner = $_.Exception
          while ($inner.InnerException) { $inner = $inner.InnerException }
          if ($inner.HResult -eq -2147216629) { break }
          throw 'Could not check Tovel Dunes setup progress.'
        }
        if ($running.State -ne 4 -and $running.State -ne 2) { break }
        if ([DateTime]::UtcNow -gt $deadline) { throw 'Tovel Dunes setup timed out.' }
        Start-Sleep -Milliseconds 200
      }
      if ($root.GetTask($taskName).LastTaskResult -ne 0) { throw 'Tovel Dunes setup failed. Sign in to the Windows desktop and run the installer locally to view its error details.' }
    } finally {
      try { $root.GetTask($taskName).Stop(0) } catch {}
      try { $root.DeleteTask($taskName, 0) } catch {}
    }
  } else {
    $start = New-Object Diagnostics.ProcessStartInfo
    $start.FileName = $setup
    $start.Arguments = $arguments
    $start.WorkingDirectory = $Directory
    $start.UseShellExecute = $false
    $start.CreateNoWindow = $true
    $process = [Diagnostics.Process]::Start($start)
    $process.WaitForExit()
    if ($process.ExitCode -ne 0) { throw 'Tovel Dunes setup failed. Run the installer locally to view its error details.' }
  }
} finally {
  if ($file) { $file.Dispose() }
  $folderLock.Dispose()
}
Write-Output ('\\.\pipe\__HOME_REVERSE_DOMAIN__.toveldunes.' + $Sid.ToLowerInvariant())
)PS";

// One ustar header: name, mode, owner, size, time, checksum, type, magic.
void append_tar_header(std::string& out, std::string_view name, std::uint64_t size) {
  // Starts as all zeros, which supplies the NUL that ends each text field and the blank bytes of
  // the fields left unset.
  std::array<unsigned char, 512> header{};
  // Copies without a bounds check, so each text must fit its field. The name has 100 bytes, and
  // both names used here are short literals.
  auto put = [&header](std::size_t offset, std::string_view text) {
    std::memcpy(header.data() + offset, text.data(), text.size());
  };
  put(0, name);
  // Numbers in a ustar header are octal text. Seven digits fill an eight-byte field and leave its
  // last byte as the NUL.
  put(100, "0000644");
  put(108, "0000000");
  put(116, "0000000");
  char octal[16];
  // Eleven octal digits hold sizes below 8 GiB; a larger one would print more digits and run into
  // the next field. A size of 1000 is written as 00000001750.
  std::snprintf(octal, sizeof octal, "%011llo", static_cast<unsigned long long>(size));
  put(124, octal);
  put(136, "00000000000");
  // The checksum is defined over the header with its own field read as eight spaces, so they must
  // be in place before the bytes are summed.
  put(148, "        ");
  // Type '0' marks a regular file.
  header[156] = '0';
  // The magic is five letters and a NUL, which the zeroed array provides. The version "00" after
  // it has no terminator.
  put(257, "ustar");
  put(263, "00");
  // At most 512 * 255 = 130560, which is 377000 in octal, so six digits are enough. This has to
  // come after the other fields are set, as a later change would make the sum wrong.
  unsigned sum = 0;
  for (const unsigned char byte : header) sum += byte;
  std::snprintf(octal, sizeof octal, "%06o", sum);
  // Only the six digits are copied; the NUL and the space that complete the field follow. A sum of
  // 5000 gives 011610.
  std::memcpy(header.data() + 148, octal, 6);
  header[154] = '\0';
  header[155] = ' ';
  out.append(reinterpret_cast<const char*>(header.data()), header.size());
}

// Rounds up to whole 512-byte tar blocks: 0 stays 0, 1 becomes 512, 512 stays 512 and 513 becomes
// 1024.
std::uint64_t padded(std::uint64_t size) { return (size + 511) / 512 * 512; }

}  // namespace

// The platform probe, then the release the last install recorded (its file
// holds "release <release>"), when there is one.
std::string home_windows_probe_command() {
  // Only the command inside the engine probe's outer quotes is reused: everything up to the first
  // quote and the last character are dropped, and a new cmd.exe line is built around the rest. The
  // probe text must keep that shape, with its closing quote as the very last character.
  std::string probe = tovelsshpriv_helper_windows_platform_probe;
  // cmd keeps the quotes inside the outer pair, which it strips.
  probe.pop_back();
  // A single & runs the second part whatever the probe's exit code was, and without a record file
  // it prints nothing.
  return "C:\\Windows\\System32\\cmd.exe /d /c \"(" + probe.substr(probe.find('"') + 1) +
         ") & if exist \"%LOCALAPPDATA%\\TovelCove\\home-release\" type \"%LOCALAPPDATA%\\TovelCove\\home-release\"\"";
}

// The probe's line, then the release that the install command recorded on
// the server, when there is one.
constexpr char recorded_release_probe[] = R"SH(
record="${XDG_STATE_HOME:-$HOME/.local/state}/tovelcove/home-release"
if [ -f "$record" ]; then
  printf 'release %s\n' "$(head -c 64 "$record" | tr -cd '0-9A-Za-z._+-')"
fi
)SH";

// Both parts run in one shell, so the record is read only if the probe text runs on to its end.
// The POSIX record holds the bare release and the word "release" is added when it is printed,
// while the Windows file already contains it; read_home_probe therefore sees one format from both.
std::string home_posix_probe_command() {
  return shell_command(std::string(tovelsshpriv_helper_posix_platform_probe) + "\n" + recorded_release_probe);
}

// Splits the answer at the first newline. From "x86_64 glibc\nrelease 1.2.3\n" the platform is
// "x86_64 glibc" and, if is_home_release_version accepts it, the recorded release is "1.2.3".
HomeProbe read_home_probe(std::string_view probe_output) {
  HomeProbe probe;
  const std::size_t end = probe_output.find('\n');
  // Without a newline the end is npos and the whole text is taken as the platform. A carriage
  // return before the newline stays in it and is left to the functions that pick the file.
  probe.platform = std::string(probe_output.substr(0, end));
  if (end == std::string_view::npos) return probe;
  // Trimming makes trailing blank lines count as no record. Other text that is not a valid release
  // line is refused below instead of being ignored.
  const std::string rest = trim(std::string(probe_output.substr(end + 1)));
  constexpr std::string_view prefix = "release ";
  if (rest.compare(0, prefix.size(), prefix) == 0 && is_home_release_version(rest.substr(prefix.size())))
    probe.recorded_release = rest.substr(prefix.size());
  else if (!rest.empty())
    throw std::runtime_error("Unrecognized server platform.");
  return probe;
}

// Returns a name from the table and never text sent by the server. For example, "AMD64 Windows\r"
// is trimmed and lowercased to "amd64 windows" and selects the x64 setup.
std::string windows_home_setup_file(std::string_view probe_output) {
  std::size_t begin = 0;
  std::size_t end = probe_output.size();
  // NUL counts as blank here too, along with the usual white space.
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\0'; };
  while (begin < end && blank(probe_output[begin])) ++begin;
  while (end > begin && blank(probe_output[end - 1])) --end;
  const std::string answer = ascii_lowercase(std::string(probe_output.substr(begin, end - begin)));
  // The match is on the whole answer, so an additional word or an unknown architecture falls
  // through to the error.
  for (const WindowsPackage& package : windows_packages)
    if (answer == package.probe) return package.file;
  throw std::runtime_error(windows_architecture_message);
}

std::string posix_home_package_file(std::string_view probe_output) {
  const std::string answer = ascii_lowercase(trim(std::string(probe_output)));
  std::vector<std::string> words;
  // Each round takes one word and moves on to the blank behind it. Runs of blanks are skipped, so
  // they produce no empty words.
  for (std::size_t at = 0; at < answer.size();) {
    const std::size_t start = answer.find_first_not_of(" \t\r\n\v\f", at);
    if (start == std::string::npos) break;
    const std::size_t stop = answer.find_first_of(" \t\r\n\v\f", start);
    words.push_back(answer.substr(start, stop == std::string::npos ? std::string::npos : stop - start));
    at = stop == std::string::npos ? answer.size() : stop;
  }
  if (words.size() > 2) throw std::runtime_error("Unrecognized server platform.");
  // An empty answer becomes an empty architecture and ends in the architecture error below, not in
  // an out-of-range access.
  std::string architecture = words.empty() ? std::string() : words[0];
  // Both spellings of each architecture are folded into one, so the checks and the Linux names
  // below need only x86_64 and aarch64. The macOS name turns aarch64 back into arm64.
  if (architecture == "arm64") architecture = "aarch64";
  if (architecture == "amd64") architecture = "x86_64";
  if (architecture != "x86_64" && architecture != "aarch64")
    throw std::runtime_error("Tovel Dunes is not packaged for this server architecture.");
  // A lone architecture word leaves this empty, matches none of the platforms and reaches the last
  // error.
  const std::string platform = words.size() > 1 ? words[1] : std::string();
  if (platform == "glibc") return "tovel-dunes-linux-" + architecture + ".tar.gz";
  if (platform == "musl") return "tovel-dunes-linux-" + architecture + "-musl.tar.gz";
  if (platform == "darwin")
    return std::string("tovel-dunes-macos-") + (architecture == "aarch64" ? "arm64" : "x86_64") + ".zip";
  throw std::runtime_error("Tovel Dunes is not packaged for this server platform.");
}

// The lengths must be those of the script and package that are sent, in that order, because the
// wrapper cuts the upload by them: 1200 and 50000 make it demand 51200 bytes, then take the first
// 1200 as the script and the last 50000 as the archive.
std::string posix_home_install_command(std::uint64_t script_length, std::uint64_t archive_length,
                                       const std::string& release) {
  // The release is placed in the shell script without quotes, so it has to pass this check before
  // any text is replaced.
  if (!is_home_release_version(release)) throw std::runtime_error("Tovel Dunes release manifest is malformed.");
  std::string script = posix_wrapper;
  replace_all(script, "__RELEASE__", release);
  replace_all(script, "__SCRIPT_LENGTH__", std::to_string(script_length));
  replace_all(script, "__ARCHIVE_LENGTH__", std::to_string(archive_length));
  // The label serves as the launchd service name on macOS and as the socket's file name in the
  // runtime folder on Linux, so it has to agree with what the installed application uses.
  replace_all(script, "__SERVICE_LABEL__", TOVELSSH_HOME_SERVICE_LABEL);
  // Quoting comes last, so that it covers the inserted values as well as the wrapper's own single
  // quotes.
  return shell_command(script);
}

// The publisher must equal the simple name in the signing certificate, case included. An empty one
// still yields a script, but that script stops with an error on the server before it looks at the
// setup file.
std::string windows_home_install_script(std::string_view publisher) {
  // The publisher sits inside a single-quoted PowerShell string.
  std::string quoted;
  for (const char c : publisher) {
    // A doubled quote is how PowerShell writes one inside a single-quoted string: A'B is inserted
    // as A''B.
    if (c == '\'') quoted += '\'';
    quoted += c;
  }
  // The script holds its handles on the folder and on setup.exe from before the signature check
  // until setup has ended; closing them earlier would let the file change between the check and
  // the run. For an elevated account, setup runs through a temporary scheduled task for the same
  // user, which is polled for up to 15 minutes and deleted afterwards. Otherwise it is started
  // directly.
  std::string script = windows_install_script;
  replace_all(script, "__PUBLISHER__", quoted);
  // Completes the pipe name that the script prints at the end, made of this domain, ".toveldunes."
  // and the user's SID in lower case.
  replace_all(script, "__HOME_REVERSE_DOMAIN__", TOVELSSH_HOME_REVERSE_DOMAIN);
  return script;
}

// Only the bootstrap travels on the command line. The install script must be the exact text given
// to windows_home_archive, since a difference of one byte changes the digest and the bootstrap
// stops.
std::string windows_home_install_command(std::string_view install_script, const std::string& release) {
  if (!is_home_release_version(release)) throw std::runtime_error("Tovel Dunes release manifest is malformed.");
  // Any error in the bootstrap goes to standard error with exit code 1, which run_install_command
  // turns into the message shown. Failing to record the release is the exception: it prints a note
  // and the installation still counts as done.
  std::string bootstrap = windows_bootstrap;
  replace_all(bootstrap, "__RELEASE__", release);
  // The bootstrap hashes the unpacked bytes and then runs the script from those same bytes in
  // memory, without reading the file again.
  replace_all(bootstrap, "__INSTALL_SCRIPT_SHA256__", sha256_hex(install_script));
  // Base64 contains no quotes or spaces, so the bootstrap needs no further escaping in the remote
  // command line.
  return "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe -NoLogo -NoProfile -NonInteractive "
         "-OutputFormat Text -EncodedCommand " +
         encoded_command(bootstrap);
}

// Builds a two-file tar in memory. The names must stay as they are: the bootstrap asks tar for
// exactly these two and refuses a folder that holds anything else.
std::string windows_home_archive(std::string_view install_script, std::string_view setup) {
  // Allocated once at its final size.
  const std::uint64_t total = 512 + padded(install_script.size()) + 512 + padded(setup.size()) + 1024;
  std::string archive;
  // For a script of 1000 bytes and a setup of 3000 the total is 512 + 1024 + 512 + 3072 + 1024 =
  // 6144.
  archive.reserve(total);
  append_tar_header(archive, "install.ps1", install_script.size());
  archive.append(install_script);
  // Fills the script's last block with zeros so that the next header starts on a block boundary,
  // at 1536 in that example.
  archive.resize(512 + padded(install_script.size()), '\0');
  append_tar_header(archive, "setup.exe", setup.size());
  archive.append(setup);
  // One resize adds both the padding after the setup and the two zero blocks of 512 bytes that
  // mark the end of a tar archive.
  archive.resize(total, '\0');
  return archive;
}

}  // namespace tc
