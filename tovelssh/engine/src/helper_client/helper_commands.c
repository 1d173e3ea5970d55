/* Remote helper command lines and scripts. Everything that comes from outside
 * the engine (paths reported by a server, socket paths from the browser,
 * allowlist paths from the settings) reaches a shell only as a quoted word. */
#include "helper_commands.h"

#include <limits.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "crypto/crypto_util.h"

#if defined(__GNUC__)
/* Lets GCC and Clang compare the arguments with the format string at compile time. Both indexes
   count parameters from 1, so format_text, whose format is its second parameter, uses (2, 3). */
#define TOVELSSH_PRINTF(format_index, first) __attribute__((format(printf, format_index, first)))
#else
/* Other compilers get an empty expansion, so the declaration still builds but its arguments go
   unchecked. */
#define TOVELSSH_PRINTF(format_index, first)
#endif

/* ---- fixed texts ------------------------------------------------------------ */

const char tovelsshpriv_helper_sudo_probe[] = "sudo -n true";

/* The credential the check leaves is dropped again: where sudo shares it
 * beyond this command's shell, the installer's own "sudo -S" would otherwise
 * take no password line and hand it to the upload. */
const char tovelsshpriv_helper_sudo_password_check[] = "sudo -S -p '' -v && sudo -k";

/* Prints one line, "<arch> <platform>". The byte at offset 4 of an ELF file is its class, and 1
   means 32-bit, so a 64-bit kernel with a 32-bit /bin/sh is reported by the programs it can run:
   aarch64 becomes armv8l and x86_64 becomes i686. A glibc system of the first kind prints "armv8l
   glibc". The musl test accepts either the loader file or the text of ldd, which may go to stderr,
   hence the 2>&1. */
const char tovelsshpriv_helper_posix_platform_probe[] =
    "machine_arch=\"$(uname -m)\"\n"
    "case \"$(uname -s)\" in\n"
    "  Darwin) platform=darwin ;;\n"
    "  Linux)\n"
    "    if [ \"$(od -An -tu1 -j4 -N1 /bin/sh 2>/dev/null | tr -d ' ')\" = 1 ]; then\n"
    "      case \"$machine_arch\" in\n"
    "        aarch64|arm64) machine_arch=armv8l ;;\n"
    "        x86_64|amd64) machine_arch=i686 ;;\n"
    "      esac\n"
    "    fi\n"
    "    if ls /lib/ld-musl-*.so.1 >/dev/null 2>&1 || ldd --version 2>&1 | grep -qi musl; then\n"
    "      platform=musl\n"
    "    else\n"
    "      platform=glibc\n"
    "    fi\n"
    "    ;;\n"
    "  *)\n"
    "    echo 'Unsupported remote operating system' >&2\n"
    "    exit 1\n"
    "    ;;\n"
    "esac\n"
    "printf '%s %s\\n' \"$machine_arch\" \"$platform\"";

/* A 32-bit cmd.exe on 64-bit Windows sees its own architecture in PROCESSOR_ARCHITECTURE and the
   machine's in PROCESSOR_ARCHITEW6432, so the second is preferred when it is defined. The output
   has the same two-word form as the POSIX probe, for example "AMD64 windows". */
const char tovelsshpriv_helper_windows_platform_probe[] =
    "C:\\Windows\\System32\\cmd.exe /d /c \"if defined PROCESSOR_ARCHITEW6432 "
    "(echo %PROCESSOR_ARCHITEW6432% windows) else (echo %PROCESSOR_ARCHITECTURE% windows)\"";

/* The trailing space must stay: tovelsshpriv_powershell_encoded_command writes the base64 text
   directly behind this prefix. -NonInteractive makes a prompt fail instead of waiting for an
   answer on the channel. */
static const char powershell_prefix[] =
    "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe -NoLogo -NoProfile "
    "-NonInteractive -OutputFormat Text -EncodedCommand ";

/* Shared parts of the POSIX installers. */
static const char install_id_check[] =
    "case $install_id in\n"
    "  ''|.|..|*[!ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-]*)\n"
    "    echo 'invalid install id for tovelssh-helper install' >&2\n"
    "    exit 1\n"
    "    ;;\n"
    "esac\n";

/* Unpacks the rest of standard input into a temporary file, which the EXIT trap deletes however
   the script ends. gzip fails on a stream that stops early or has a wrong checksum, so a broken
   upload ends the script here. The step has to run before those that read $upload, and nothing
   ahead of it may consume the upload's bytes. */
static const char install_upload[] =
    "if ! command -v gzip >/dev/null 2>&1; then\n"
    "  echo 'tovelssh-helper install requires gzip on the server' >&2\n"
    "  exit 1\n"
    "fi\n"
    "upload=$(mktemp)\n"
    "trap 'rm -f \"$upload\"' EXIT\n"
    "if ! gzip -dc >\"$upload\"; then\n"
    "  echo 'tovelssh-helper upload was truncated or corrupt' >&2\n"
    "  exit 1\n"
    "fi\n";

/* Runs the installed file once. The "|| status=$?" keeps "set -e" from ending the script at a
   failed start, which would skip the removal of the folder and the message. Output that does not
   begin with "tovelssh-helper" counts as failure too, even with exit status 0. */
static const char install_verify[] =
    "status=0\n"
    "version=$(\"$executable_path\" --version 2>&1) || status=$?\n"
    "if [ \"$status\" -ne 0 ]; then\n"
    "  rm -rf \"$install_dir\"\n"
    "  echo \"tovelssh-helper failed to execute at $executable_path: $version\" >&2\n"
    "  exit \"$status\"\n"
    "fi\n"
    "case $version in\n"
    "  tovelssh-helper*) ;;\n"
    "  *)\n"
    "    rm -rf \"$install_dir\"\n"
    "    echo \"tovelssh-helper is not current at $executable_path\" >&2\n"
    "    exit 1\n"
    "    ;;\n"
    "esac\n";

/* Comes after the verification, so a path is reported only for a helper that has run. The key in
   front of the path has to agree with TOVELSSH_HELPER_REPORT_PREFIX, which
   tovelsshpriv_helper_reported_path_in searches for in the output. */
static const char install_report[] =
    "printf 'TOVELSSH_HELPER_EXECUTABLE=%s\\n' \"$executable_path\"\n"
    "\"$executable_path\" --version\n";

/* Picks the base folder: the per-user temporary directory on macOS, XDG_RUNTIME_DIR on Linux, and
   $HOME/.cache when that gives nothing and HOME is absolute. The loop strips trailing slashes but
   needs a character before the slash, so "/run/user/1000/" becomes "/run/user/1000" while "/"
   stays and is then refused by "/?*". The paths below would otherwise contain "//", or start from
   a relative folder. $install_id must be checked before this part runs. */
static const char install_user_folders[] =
    "case $(uname -s) in\n"
    "  Darwin) base_root=$(getconf DARWIN_USER_TEMP_DIR 2>/dev/null || :) ;;\n"
    "  Linux) base_root=${XDG_RUNTIME_DIR:-} ;;\n"
    "  *)\n"
    "    echo 'Unsupported bridge platform' >&2\n"
    "    exit 1\n"
    "    ;;\n"
    "esac\n"
    "if [ -z \"$base_root\" ]; then\n"
    "  case ${HOME:-} in\n"
    "    /*) base_root=$HOME/.cache ;;\n"
    "  esac\n"
    "fi\n"
    "while :; do\n"
    "  case $base_root in\n"
    "    ?*/) base_root=${base_root%/} ;;\n"
    "    *) break ;;\n"
    "  esac\n"
    "done\n"
    "case $base_root in\n"
    "  /?*) ;;\n"
    "  *)\n"
    "    echo 'could not resolve an absolute user runtime directory for tovelssh-helper' >&2\n"
    "    exit 1\n"
    "    ;;\n"
    "esac\n"
    "base_dir=$base_root/tovelssh-helper\n"
    "install_dir=$base_dir/$install_id\n"
    "executable_path=$install_dir/tovelssh-helper\n";

/* Clears a leftover folder of the same id first, so the new one holds nothing but this upload.
   Mode 0700 keeps other accounts out of the folder, although the executable itself is 0755. */
static const char install_user_place[] =
    "rm -rf \"$install_dir\"\n"
    "install -d -m 0700 \"$install_dir\"\n"
    "install -m 0755 \"$upload\" \"$executable_path\"\n";

/* The sudo installer runs as root and writes below /run, where only root may
 * create entries (below a folder every user may write to, anyone could block
 * the installation for good by creating its folder first). Each folder is
 * made with mkdir (which never follows or reuses a link) and then used only
 * when it is a real directory owned by root and closed to everyone else; an
 * entry someone else placed there is refused, never adopted or repaired. The
 * lock file beside the executable makes the installation remove itself when
 * the last helper running from it ends. */
static const char install_sudo_start[] =
    "invoking_uid=$1\n"
    "install_id=$2\n"
    "case $invoking_uid in\n"
    "  ''|*[!0123456789]*)\n"
    "    echo 'invalid invoking uid for tovelssh-helper install' >&2\n"
    "    exit 1\n"
    "    ;;\n"
    "esac\n";

/* Only the group name for "install -g" depends on the system here, since group 0 is called wheel
   on macOS and root on Linux. Other systems stop before the upload is read. */
static const char install_sudo_platform[] =
    "case $(uname -s) in\n"
    "  Darwin) root_group=wheel ;;\n"
    "  Linux) root_group=root ;;\n"
    "  *)\n"
    "    echo 'Unsupported bridge platform' >&2\n"
    "    exit 1\n"
    "    ;;\n"
    "esac\n";

/* stat is tried in its GNU form, then in its BSD form. The parent's last two octal digits must be
   0, 1, 4 or 5, which means no write bit for group or others: 755 passes, 775 and 1777 do not, and
   an unreadable mode counts as shared. prepare_dir tests for links before and after mkdir because
   the entry may change in between. After five retries the loop gives up, and the last prepare_dir
   either makes the folder or prints the reason. The lock file is created once the executable is in
   place. */
static const char install_sudo_folders[] =
    "chmod 0755 \"$upload\"\n"
    "runtime_dir=$runtime_parent/tovelssh-helper\n"
    "base_dir=$runtime_dir/$invoking_uid\n"
    "install_dir=$base_dir/$install_id\n"
    "executable_path=$install_dir/tovelssh-helper\n"
    "owner_of() {\n"
    "  stat -c %u \"$1\" 2>/dev/null || stat -f %u \"$1\" 2>/dev/null\n"
    "}\n"
    "mode_of() {\n"
    "  stat -c %a \"$1\" 2>/dev/null || stat -f %Lp \"$1\" 2>/dev/null\n"
    "}\n"
    "parent_mode=$(mode_of \"$runtime_parent\") || parent_mode=\n"
    "case $parent_mode in\n"
    "  *[01234567][0145][0145]) parent_shared=no ;;\n"
    "  *) parent_shared=yes ;;\n"
    "esac\n"
    "if [ ! -d \"$runtime_parent\" ] || [ -L \"$runtime_parent\" ] ||\n"
    "  [ \"$(owner_of \"$runtime_parent\")\" != 0 ] || [ \"$parent_shared\" = yes ]; then\n"
    "  echo \"tovelssh-helper runtime parent is unsafe: $runtime_parent\" >&2\n"
    "  exit 1\n"
    "fi\n"
    "prepare_dir() {\n"
    "  dir=$1\n"
    "  if [ -L \"$dir\" ] || { [ -e \"$dir\" ] && [ ! -d \"$dir\" ]; }; then\n"
    "    echo \"tovelssh-helper runtime path is not a directory: $dir\" >&2\n"
    "    exit 1\n"
    "  fi\n"
    "  mkdir -m 0700 \"$dir\" 2>/dev/null || :\n"
    "  if [ -L \"$dir\" ] || [ ! -d \"$dir\" ]; then\n"
    "    echo \"tovelssh-helper runtime path is invalid: $dir\" >&2\n"
    "    exit 1\n"
    "  fi\n"
    "  if [ \"$(owner_of \"$dir\")\" != 0 ]; then\n"
    "    echo \"tovelssh-helper runtime path is not root-owned: $dir\" >&2\n"
    "    exit 1\n"
    "  fi\n"
    "  if [ \"$(mode_of \"$dir\")\" != 700 ]; then\n"
    "    echo \"tovelssh-helper runtime path is open to other users: $dir\" >&2\n"
    "    exit 1\n"
    "  fi\n"
    "}\n"
    /* Another installation of the same account that is being removed takes
     * the shared folders away once they are empty: make them again then. */
    "attempt=0\n"
    "while :; do\n"
    "  prepare_dir \"$runtime_dir\"\n"
    "  prepare_dir \"$base_dir\"\n"
    "  rm -rf \"$install_dir\"\n"
    "  if mkdir -m 0700 \"$install_dir\" 2>/dev/null || [ \"$attempt\" -ge 5 ]; then\n"
    "    break\n"
    "  fi\n"
    "  attempt=$((attempt + 1))\n"
    "done\n"
    "prepare_dir \"$install_dir\"\n"
    "install -o root -g \"$root_group\" -m 0755 \"$upload\" \"$executable_path\"\n"
    ": > \"$install_dir/tovelssh-helper.lock\"\n";

/* Placed after the verification, so an installation that fails leaves both of these files alone.
   "rm -f" makes their absence no error, which matters under "set -e". */
static const char install_sudo_legacy[] = "rm -f \"$legacy_helper\" \"$legacy_sudoers\"\n";

/* Removal deletes with rm -rf, as root for the sudo installation, so it takes
 * only the exact path its installer creates: no "." or ".." can move it. The
 * shared folders above it stay (empty, in /run): taking them away would race
 * with installations of the same account being made at the same time. */
static const char remove_sudo_body[] =
    "executable_path=$1\n"
    "rest=${executable_path#\"$runtime_dir\"/}\n"
    "invoking_uid=${rest%%/*}\n"
    "rest=${rest#*/}\n"
    "install_id=${rest%%/*}\n"
    "case $invoking_uid in\n"
    "  ''|*[!0123456789]*) exit 1 ;;\n"
    "esac\n"
    "case $install_id in\n"
    "  ''|*[!0123456789abcdef]*) exit 1 ;;\n"
    "esac\n"
    "[ \"${#install_id}\" -eq 64 ] || exit 1\n"
    "install_dir=$runtime_dir/$invoking_uid/$install_id\n"
    "[ \"$executable_path\" = \"$install_dir/tovelssh-helper\" ] || exit 1\n"
    "for dir in \"$runtime_dir\" \"$runtime_dir/$invoking_uid\" \"$install_dir\"; do\n"
    "  if [ -L \"$dir\" ] || [ ! -d \"$dir\" ]; then\n"
    "    exit 1\n"
    "  fi\n"
    "  owner=$(stat -c %u \"$dir\" 2>/dev/null || stat -f %u \"$dir\" 2>/dev/null) || owner=\n"
    "  [ \"$owner\" = 0 ] || exit 1\n"
    "done\n"
    "rm -rf \"$install_dir\"";

/* Expects executable_path to be set by the text in front. In a case pattern "*" also matches "/",
   so the first test is only rough, and the path is then taken apart:
   /run/user/1000/tovelssh-helper/<id>/tovelssh-helper gives the id and a base_dir ending in
   tovelssh-helper. The slash added to $base_dir lets the dot patterns catch a last segment as
   well. rmdir fails while other ids remain in the shared folder, and that failure is ignored. */
static const char remove_user_body[] =
    "case $executable_path in\n"
    "  /?*/tovelssh-helper/*/tovelssh-helper) ;;\n"
    "  *) exit 1 ;;\n"
    "esac\n"
    "install_dir=${executable_path%/tovelssh-helper}\n"
    "install_id=${install_dir##*/}\n"
    "base_dir=${install_dir%/*}\n"
    "case $install_id in\n"
    "  ''|*[!0123456789abcdef]*) exit 1 ;;\n"
    "esac\n"
    "[ \"${#install_id}\" -eq 64 ] || exit 1\n"
    "case $base_dir/ in\n"
    "  */./*|*/../*) exit 1 ;;\n"
    "esac\n"
    "[ \"${base_dir##*/}\" = tovelssh-helper ] || exit 1\n"
    "rm -rf \"$install_dir\"\n"
    "rmdir \"$base_dir\" 2>/dev/null || :";

/* Windows scripts (PowerShell, sent encoded). */
static const char powershell_identity[] =
    "$i=[Security.Principal.WindowsIdentity]::GetCurrent()\n"
    "$a=([Security.Principal.WindowsPrincipal]$i).IsInRole("
    "[Security.Principal.WindowsBuiltInRole]::Administrator)\n";

/* Needs $tovelBridgeArguments set by the text in front. Test-TovelPath takes the path, whether it
   must be a directory, and whether the smaller set of forbidden rights is enough, as for the drive
   root and the common data folder. Owner and access rules are examined only in an elevated
   session. The chain is checked from the top down before current.txt is read, and that file names
   the 64-digit version folder to start from. The helper's exit code becomes the script's own. */
static const char launcher_body[] =
    "$ErrorActionPreference='Stop'\n"
    "$i=[Security.Principal.WindowsIdentity]::GetCurrent()\n"
    "$a=([Security.Principal.WindowsPrincipal]$i).IsInRole("
    "[Security.Principal.WindowsBuiltInRole]::Administrator)\n"
    "$t=@('S-1-5-18','S-1-5-32-544',"
    "'S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464')\n"
    "function Test-TovelPath($p,$d,$c){"
    "$o=Get-Item -LiteralPath $p -Force;"
    "if($o.PSIsContainer -ne $d -or ($o.Attributes -band 1024)){throw 'Unsafe bridge path'};"
    "if($a){"
    "$s=$o.GetAccessControl();"
    "if($t -notcontains $s.GetOwner([Security.Principal.SecurityIdentifier]).Value)"
    "{throw 'Untrusted bridge owner'};"
    "$m=0xD0040;if(-not $c){$m=$m -bor 0x116};"
    "foreach($r in $s.GetAccessRules($true,$true,[Security.Principal.SecurityIdentifier])){"
    "if($r.AccessControlType -eq 'Allow' -and -not ($r.PropagationFlags -band 2) -and "
    "$t -notcontains $r.IdentityReference.Value -and ([int]$r.FileSystemRights -band $m))"
    "{throw 'Writable elevated bridge path'}}};"
    "$o}\n"
    "if($a){"
    "$b=[Environment]::GetFolderPath('CommonApplicationData');"
    "[void](Test-TovelPath ([IO.Path]::GetPathRoot($b)) $true $true);"
    "[void](Test-TovelPath $b $true $true);"
    "$b=Join-Path $b 'TovelSSH';[void](Test-TovelPath $b $true $false);"
    "$b=Join-Path $b 'Users';[void](Test-TovelPath $b $true $false);"
    "$b=Join-Path $b $i.User.Value;[void](Test-TovelPath $b $true $false)"
    "}else{"
    "$b=Join-Path ([Environment]::GetFolderPath('LocalApplicationData')) 'TovelSSH';"
    "[void](Test-TovelPath $b $true $false)}\n"
    "$v=(Get-Content -LiteralPath (Test-TovelPath (Join-Path $b 'current.txt') $false $false)"
    ".FullName -Raw).Trim()\n"
    "if($v -cnotmatch '\\A[0-9a-f]{64}\\z'){throw 'Invalid bridge version'}\n"
    "$b=Join-Path $b 'versions'\n"
    "[void](Test-TovelPath $b $true $false)\n"
    "$b=Join-Path $b $v\n"
    "[void](Test-TovelPath $b $true $false)\n"
    "$e=(Test-TovelPath (Join-Path $b 'tovelssh-helper.exe') $false $false).FullName\n"
    "$p=Start-Process -FilePath $e -ArgumentList $tovelBridgeArguments -NoNewWindow -Wait -PassThru\n"
    "exit $p.ExitCode\n";

/* Needs $installId, and $a and $i from powershell_identity. The folder gets its access list in the
   same call that creates it, so there is no moment with inherited rights; "P" in the SDDL blocks
   inheritance. CreateDirectory also succeeds on a folder that already exists, so an elevated
   session reads owner and rules back. tar.exe takes the archive from standard input, and exactly
   one file may result. The report goes out as UTF-8 bytes, since the console's code page could
   change a user name in the path. */
static const char windows_install_body[] =
    "if($a){$r=[Environment]::GetFolderPath('CommonApplicationData')}"
    "else{$r=[Environment]::GetFolderPath('LocalApplicationData')}\n"
    "$s=Join-Path $r ('TovelSSH-Helper-'+$installId)\n"
    "if(Test-Path -LiteralPath $s){throw 'Bridge staging already exists'}\n"
    "$d='D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)'\n"
    "if(-not $a){$d+='(A;OICI;FA;;;'+$i.User.Value+')'}\n"
    "$c=New-Object Security.AccessControl.DirectorySecurity\n"
    "$c.SetSecurityDescriptorSddlForm($d)\n"
    "$o=[IO.Directory]::CreateDirectory($s,$c)\n"
    "if($o.Attributes -band 1024){throw 'Unsafe bridge staging'}\n"
    "if($a){"
    "$g=$o.GetAccessControl();"
    "$w=$g.GetOwner([Security.Principal.SecurityIdentifier]).Value;"
    "if($w -ne 'S-1-5-18' -and $w -ne 'S-1-5-32-544'){throw 'Untrusted elevated bridge owner'};"
    "foreach($e in $g.GetAccessRules($true,$true,[Security.Principal.SecurityIdentifier])){"
    "if($e.AccessControlType -eq 'Allow' -and $e.IdentityReference.Value -ne 'S-1-5-18' -and "
    "$e.IdentityReference.Value -ne 'S-1-5-32-544' -and ([int]$e.FileSystemRights -band 0xD0156))"
    "{throw 'Writable elevated bridge staging'}}}\n"
    "$x=Join-Path ([Environment]::SystemDirectory) 'tar.exe'\n"
    "if(-not (Test-Path -LiteralPath $x -PathType Leaf))"
    "{throw 'tovelssh-helper install requires tar.exe (Windows 10 version 1803 or later)'}\n"
    "$p=Start-Process -FilePath $x -ArgumentList ('-xzf - -C \"'+$s+'\" tovelssh-helper.exe') "
    "-NoNewWindow -Wait -PassThru\n"
    "if($p.ExitCode -ne 0){throw 'tovelssh-helper upload was truncated or corrupt'}\n"
    "$f=@(Get-ChildItem -LiteralPath $s -Force)\n"
    "if($f.Count -ne 1 -or $f[0].PSIsContainer -or $f[0].Name -cne 'tovelssh-helper.exe')"
    "{throw 'tovelssh-helper upload did not contain the bridge executable'}\n"
    "$u=New-Object Text.UTF8Encoding($false)\n"
    "$n=$u.GetBytes('TOVELSSH_HELPER_EXECUTABLE='+$f[0].FullName+\"`n\")\n"
    "$out=[Console]::OpenStandardOutput()\n"
    "$out.Write($n,0,$n.Length)\n"
    "$out.Flush()\n";

/* Rebuilds the installer's rule from the other side: the file name, then a TovelSSH-Helper-<id>
   folder, then the data folder that fits this session. A helper installed with elevation therefore
   has to be removed with elevation, because $r differs otherwise. "\z" is used since "$" would
   also match before a final line break. */
static const char windows_remove_body[] =
    "if($a){$r=[Environment]::GetFolderPath('CommonApplicationData')}"
    "else{$r=[Environment]::GetFolderPath('LocalApplicationData')}\n"
    "$s=Split-Path -Parent $path\n"
    "if((Split-Path -Leaf $path) -cne 'tovelssh-helper.exe' -or (Split-Path -Parent $s) -ne $r -or "
    "(Split-Path -Leaf $s) -cnotmatch '\\ATovelSSH-Helper-[A-Za-z0-9_-]+\\z')"
    "{throw 'Invalid bridge cleanup path'}\n"
    "Remove-Item -LiteralPath $s -Recurse -Force\n";

/* ---- text helpers ---------------------------------------------------------- */

static void clear_length(size_t *out_length)
{
    /* The length is optional for the callers. Clearing it on entry means that a function returning
       NULL leaves 0 behind and not an old value. */
    if (out_length != NULL)
        *out_length = 0;
}

/* printf in two passes: measure, then write; NULL when they disagree. */
static char *format_text(size_t *out_length, const char *format, ...) TOVELSSH_PRINTF(2, 3);

/* The result belongs to the caller, who frees it. Script bodies must be passed as "%s" arguments
   and not as part of the format, because they contain percent signs of their own, as in
   "${base_root%/}". */
static char *format_text(size_t *out_length, const char *format, ...)
{
    clear_length(out_length);
    va_list args;
    va_start(args, format);
    int measured = vsnprintf(NULL, 0, format, args);
    va_end(args);
    /* vsnprintf returns a negative value for an encoding error or a result longer than INT_MAX. */
    if (measured < 0)
        return NULL;
    char *text = malloc((size_t)measured + 1);
    if (text == NULL)
        return NULL;
    /* The first vsnprintf has used up the argument list, so it must be started again for the
       second pass. */
    va_start(args, format);
    int written = vsnprintf(text, (size_t)measured + 1, format, args);
    va_end(args);
    /* A different count means that the text is cut or shorter than measured. Half a script must
       not reach a shell, so it is thrown away. */
    if (written != measured) {
        free(text);
        return NULL;
    }
    if (out_length != NULL)
        *out_length = (size_t)measured;
    return text;
}

static bool has_nul(const char *text, size_t length)
{
    /* Testing the length first allows a NULL text of length 0, for which memchr must not be
       called. */
    return length > 0 && memchr(text, '\0', length) != NULL;
}

/* A counted text fit for "%.*s": present, no NUL, length within int. */
static bool usable(const char *text, size_t length)
{
    return text != NULL && length <= INT_MAX && !has_nul(text, length);
}

/* Makes one single-quoted shell word, inside which nothing is special except the quote itself. A
   quote closes the word, adds an escaped quote and opens it again: it's becomes 'it'\''s'. An
   empty text gives '', which is still a word. The caller frees the result. */
char *tovelsshpriv_shell_quote(const char *text, size_t length, size_t *out_length)
{
    clear_length(out_length);
    /* A NUL is refused because the command is a C string and would end there, losing the closing
       quote and whatever follows. */
    if (text == NULL || length >= ((size_t)1 << 62) / 4 || has_nul(text, length))
        return NULL;
    size_t quotes = 0;
    for (size_t i = 0; i < length; i++)
        quotes += text[i] == '\'';
    /* A quote grows from one byte to four, hence three extra for each, plus the outer pair. For
       it's that is 4 + 3 + 2 = 9, and the allocation adds the terminator. */
    size_t total = length + 3 * quotes + 2;
    char *out = malloc(total + 1);
    if (out == NULL)
        return NULL;
    size_t n = 0;
    out[n++] = '\'';
    for (size_t i = 0; i < length; i++) {
        if (text[i] == '\'') {
            memcpy(out + n, "'\\''", 4);
            n += 4;
        } else {
            out[n++] = text[i];
        }
    }
    out[n++] = '\'';
    out[n] = '\0';
    if (out_length != NULL)
        *out_length = n;
    return out;
}

/* Makes a PowerShell literal in single quotes, where a quote is written twice and "$" and the
   backtick have no effect: it's becomes 'it''s'. The caller frees the result. */
char *tovelsshpriv_powershell_quote(const char *text, size_t length, size_t *out_length)
{
    clear_length(out_length);
    if (text == NULL || length >= SIZE_MAX / 4 || has_nul(text, length))
        return NULL;
    size_t quotes = 0;
    for (size_t i = 0; i < length; i++)
        quotes += text[i] == '\'';
    /* One more byte for each quote, two for the outer pair and one for the terminator: it's needs
       4 + 1 + 3 = 8. */
    char *out = malloc(length + quotes + 3);
    if (out == NULL)
        return NULL;
    size_t n = 0;
    out[n++] = '\'';
    for (size_t i = 0; i < length; i++) {
        out[n++] = text[i];
        if (text[i] == '\'')
            out[n++] = '\'';
    }
    out[n++] = '\'';
    out[n] = '\0';
    if (out_length != NULL)
        *out_length = n;
    return out;
}

/* Strict UTF-8 to UTF-16LE; false for overlong forms, surrogates, values
 * above U+10FFFF and truncated sequences. out holds 4 bytes per input byte. */
static bool utf16le(const unsigned char *s, size_t length, unsigned char *out, size_t *out_length)
{
    size_t n = 0;
    for (size_t i = 0; i < length;) {
        uint32_t c = s[i];
        size_t extra;
        uint32_t minimum;
        /* The lead byte decides how many continuation bytes follow and which bits of it belong to
           the value. minimum is the smallest value that needs this length; anything below it is an
           overlong form. */
        if (c < 0x80) {
            extra = 0;
            minimum = 0;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1;
            minimum = 0x80;
            c &= 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            minimum = 0x800;
            c &= 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            minimum = 0x10000;
            c &= 0x07;
        } else {
            /* Reached by a continuation byte without a lead byte (0x80 to 0xBF) and by 0xF8 and
               above. */
            return false;
        }
        /* i is below length here, so the subtraction cannot wrap. The test must come before the
           loop, which reads extra bytes beyond s[i]. */
        if (length - i - 1 < extra)
            return false;
        for (size_t k = 1; k <= extra; k++) {
            if ((s[i + k] & 0xC0) != 0x80)
                return false;
            c = (c << 6) | (s[i + k] & 0x3F);
        }
        /* Runs after the whole value is assembled. The bytes C0 80, for example, give 0, which is
           below the minimum of 0x80 and so refused. */
        if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            return false;
        i += extra + 1;
        /* Values beyond 16 bits become a surrogate pair. U+1F600 minus 0x10000 is 0xF600; its
           upper ten bits give 0xD83D and its lower ten 0xDE00, written low byte first as 3D D8 00
           DE. */
        if (c >= 0x10000) {
            c -= 0x10000;
            uint32_t high = 0xD800 | (c >> 10), low = 0xDC00 | (c & 0x3FF);
            out[n++] = (unsigned char)(high & 0xFF);
            out[n++] = (unsigned char)(high >> 8);
            out[n++] = (unsigned char)(low & 0xFF);
            out[n++] = (unsigned char)(low >> 8);
        } else {
            out[n++] = (unsigned char)(c & 0xFF);
            out[n++] = (unsigned char)(c >> 8);
        }
    }
    *out_length = n;
    return true;
}

/* -EncodedCommand takes the base64 form of UTF-16LE text. The script thus crosses the server's
   login shell as one word of letters, digits and a few signs, with no second layer of quoting. A
   script that is not valid UTF-8 gives NULL. The caller frees the result. */
char *tovelsshpriv_powershell_encoded_command(const char *script, size_t length,
                                              size_t *out_length)
{
    clear_length(out_length);
    /* The bound keeps both later sizes from wrapping: 2 * length + 2 for the wide text, and about
       8/3 of length plus the prefix for the command. */
    if (script == NULL || length > (SIZE_MAX - 64) / 8)
        return NULL;
    /* Two bytes for each input byte are enough: sequences of one, two or three bytes yield two
       bytes, and one of four yields four. The extra two keep the request above zero for an empty
       script. */
    unsigned char *wide = malloc(2 * length + 2);
    if (wide == NULL)
        return NULL;
    size_t wide_length = 0;
    if (!utf16le((const unsigned char *)script, length, wide, &wide_length)) {
        free(wide);
        return NULL;
    }
    size_t prefix = sizeof powershell_prefix - 1;
    /* Base64 turns each started group of three bytes into four characters. A one-letter script is
       2 bytes wide, and 4 * ((2 + 2) / 3) is 4. */
    size_t encoded = 4 * ((wide_length + 2) / 3);
    char *out = malloc(prefix + encoded + 1);
    if (out == NULL) {
        free(wide);
        return NULL;
    }
    memcpy(out, powershell_prefix, prefix);
    size_t n = tovelsshpriv_base64_encode(wide, wide_length, true, out + prefix);
    free(wide);
    if (out_length != NULL)
        *out_length = prefix + n;
    return out;
}

/* ---- paths ------------------------------------------------------------------ */

static bool is_windows_path(const char *path, size_t length)
{
    /* Needs a drive letter, a colon, a backslash and at least one character more, so "C:\" alone
       does not count, nor does "C:/x". The length test comes first because the later ones read
       path[0] to path[2]. */
    return length >= 4 && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
           path[1] == ':' && path[2] == '\\';
}

/* The marker takes the place of a path and must match as a whole. It selects the launcher script,
   which finds the executable on the server by itself. */
static bool is_windows_marker(const char *path, size_t length)
{
    return length == sizeof TOVELSSH_HELPER_WINDOWS_INSTALLED - 1 &&
           memcmp(path, TOVELSSH_HELPER_WINDOWS_INSTALLED, length) == 0;
}

/* This test decides between PowerShell and POSIX shell commands in the builders below. The form of
   the helper path is the only sign they use. */
static bool is_windows_helper(const char *path, size_t length)
{
    return is_windows_path(path, length) || is_windows_marker(path, length);
}

/* Accepts a local pipe name of lower-case letters, digits, "-", "." and "_". With no space or
   quote possible, the name can stand unquoted in a command line and inside the launcher's
   single-quoted argument string. */
static bool is_pipe_path(const char *pipe, size_t length)
{
    /* The fixed start is 9 characters long, so a total of 10 to 110 leaves 1 to 101 for the name.
       The length test must precede the memcmp of 9 bytes. */
    if (pipe == NULL || length < 10 || length > 110 || memcmp(pipe, "\\\\.\\pipe\\", 9) != 0)
        return false;
    for (size_t i = 9; i < length; i++) {
        char c = pipe[i];
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_'))
            return false;
    }
    return true;
}

/* Letters, digits, '-', '.', ':', '\' and '_': a path PowerShell need not quote. */
static bool is_plain_windows_path(const char *path, size_t length)
{
    if (length < 4)
        return false;
    for (size_t i = 0; i < length; i++) {
        char c = path[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == ':' || c == '\\' || c == '_'))
            return false;
    }
    return true;
}

/* The same form that the POSIX removal scripts demand on the server, upper-case digits excluded. A
   change here has to be made in remove_sudo_body and remove_user_body too. */
static bool is_hex_id(const char *id, size_t length)
{
    if (length != 64)
        return false;
    for (size_t i = 0; i < length; i++) {
        if (!((id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'f')))
            return false;
    }
    return true;
}

/* Checks the uid folder of a sudo installation as text. Nothing is converted, so a long number
   cannot overflow, and a "/" among the digits makes it fail. */
static bool is_digits(const char *text, size_t length)
{
    if (length == 0)
        return false;
    for (size_t i = 0; i < length; i++) {
        if (text[i] < '0' || text[i] > '9')
            return false;
    }
    return true;
}

/* A root for the system paths: empty, or an absolute plain path. */
static bool is_plain_root(const char *root)
{
    if (root == NULL)
        return false;
    if (root[0] == '\0')
        return true;
    /* The root goes into the scripts without quotes, as in "runtime_parent=%s/run". The characters
       admitted below are therefore those that a shell takes literally, with no space among them. */
    if (root[0] != '/' || strlen(root) > 1024)
        return false;
    for (const char *c = root; *c != '\0'; c++) {
        if (!((*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') ||
              *c == '/' || *c == '.' || *c == '_' || *c == '-'))
            return false;
    }
    return true;
}

/* No "." or ".." segment between separators (either slash). */
static bool has_dot_segment(const char *path, size_t length)
{
    /* Returns true when such a segment is found, so callers must refuse on true. */
    size_t start = 0;
    /* Running up to i == length closes the last segment, which has no separator behind it. In
       "/a/../b" the third segment starts at 3 and ends at 5, has length 2 and is "..". A name such
       as "..x" has length 3 and passes. */
    for (size_t i = 0; i <= length; i++) {
        if (i == length || path[i] == '/' || path[i] == '\\') {
            size_t n = i - start;
            if ((n == 1 && path[start] == '.') || (n == 2 && path[start] == '.' && path[start + 1] == '.'))
                return true;
            start = i + 1;
        }
    }
    return false;
}

/* ---- allowlists and helper commands ----------------------------------------- */

static bool allowlist_path_valid(const TovelSSHAllowlistPath *path)
{
    if (path->path == NULL || path->length == 0 || has_nul(path->path, path->length))
        return false;
    if (path->path[0] == '/')
        return true;
    /* The two percent prefixes are accepted for user entries only; a system entry must be
       absolute. The length test guards the three-byte comparisons. */
    return !path->system && path->length >= 3 &&
           (memcmp(path->path, "%h/", 3) == 0 || memcmp(path->path, "%c/", 3) == 0);
}

/* Works in two passes: check and quote each path while adding up the space, then join. One bad
   path makes the whole result NULL, so an entry is not dropped silently. No paths give an empty
   string, not NULL. The text begins with a space so that it can follow the helper's path directly,
   for example " --user-allowlist '%h/a'". The caller frees it. */
char *tovelsshpriv_helper_allowlist_arguments(const TovelSSHAllowlistPath *paths, size_t count)
{
    if (count > 0 && paths == NULL)
        return NULL;
    size_t total = 0;
    /* calloc sets the entries to NULL, so the clean-up loop can free all of them even when quoting
       stopped halfway. */
    char **words = count > 0 ? calloc(count, sizeof *words) : NULL;
    if (count > 0 && words == NULL)
        return NULL;
    char *text = NULL;
    bool ok = true;
    for (size_t i = 0; i < count && ok; i++) {
        size_t n = 0;
        ok = allowlist_path_valid(&paths[i]) &&
             (words[i] = tovelsshpriv_shell_quote(paths[i].path, paths[i].length, &n)) != NULL;
        total += n + 20; /* " --system-allowlist " is the longer option */
    }
    /* With ok false the allocation is not tried, text stays NULL, and control still passes through
       the clean-up below. */
    if (ok && (text = malloc(total + 1)) != NULL) {
        size_t n = 0;
        for (size_t i = 0; i < count; i++) {
            const char *option = paths[i].system ? " --system-allowlist " : " --user-allowlist ";
            size_t option_length = strlen(option), word_length = strlen(words[i]);
            memcpy(text + n, option, option_length);
            memcpy(text + n + option_length, words[i], word_length);
            n += option_length + word_length;
        }
        text[n] = '\0';
    }
    for (size_t i = 0; i < count; i++)
        free(words[i]);
    free(words);
    return text;
}

/* Builds a bridge command for a pipe, or the service command when pipe is NULL, in one of three
   forms: the launcher script for the marker, a bare command line for a plain path, and an encoded
   "&" call for other paths. The caller frees the result. */
char *tovelsshpriv_helper_windows_command(const char *helper, size_t helper_length,
                                          const char *pipe, size_t pipe_length, size_t *out_length)
{
    clear_length(out_length);
    if (!usable(helper, helper_length) || (pipe != NULL && !is_pipe_path(pipe, pipe_length)))
        return NULL;
    /* Both casts are for "%.*s", which takes an int. usable has limited the helper to INT_MAX, and
       is_pipe_path has limited a pipe to 110; without a pipe its number is not used. */
    int pipe_int = (int)pipe_length, helper_int = (int)helper_length;
    if (is_windows_marker(helper, helper_length)) {
        size_t n = 0;
        char *script =
            pipe != NULL
                ? format_text(&n, "$tovelBridgeArguments='bridge --socket %.*s'\n%s", pipe_int, pipe,
                              launcher_body)
                : format_text(&n, "$tovelBridgeArguments='service'\n%s", launcher_body);
        if (script == NULL)
            return NULL;
        char *command = tovelsshpriv_powershell_encoded_command(script, n, out_length);
        free(script);
        return command;
    }
    /* With no character that needs quoting, the line means the same in cmd.exe and in PowerShell,
       so neither encoding nor a second process is needed. */
    if (is_plain_windows_path(helper, helper_length)) {
        return pipe != NULL ? format_text(out_length, "%.*s bridge --socket %.*s", helper_int, helper,
                                          pipe_int, pipe)
                            : format_text(out_length, "%.*s service", helper_int, helper);
    }
    char *quoted = tovelsshpriv_powershell_quote(helper, helper_length, NULL);
    char *quoted_pipe = pipe != NULL ? tovelsshpriv_powershell_quote(pipe, pipe_length, NULL) : NULL;
    char *script = NULL, *command = NULL;
    size_t n = 0;
    /* "&" is needed because PowerShell would treat a quoted path by itself as a string to print.
       "exit $LASTEXITCODE" hands the helper's status on; without it the caller would not see the
       helper's own code. */
    if (quoted != NULL && (pipe == NULL || quoted_pipe != NULL))
        script = pipe != NULL ? format_text(&n, "& %s bridge --socket %s; exit $LASTEXITCODE", quoted,
                                            quoted_pipe)
                              : format_text(&n, "& %s service; exit $LASTEXITCODE", quoted);
    if (script != NULL)
        command = tovelsshpriv_powershell_encoded_command(script, n, out_length);
    free(quoted);
    free(quoted_pipe);
    free(script);
    return command;
}

/* The POSIX bridge command without "exec": helper, allowlist, socket. */
static char *posix_bridge(const char *helper, size_t helper_length, const char *allowlist,
                          const char *socket, size_t socket_length, size_t *out_length)
{
    /* allowlist is finished text from tovelsshpriv_helper_allowlist_arguments, already quoted and
       starting with a space, so it is inserted as it is. NULL means no entries. The result looks
       like '/x/tovelssh-helper' --user-allowlist '%h/a' bridge --socket '/run/s'. */
    clear_length(out_length);
    char *quoted = tovelsshpriv_shell_quote(helper, helper_length, NULL);
    char *quoted_socket = tovelsshpriv_shell_quote(socket, socket_length, NULL);
    char *command = NULL;
    if (quoted != NULL && quoted_socket != NULL)
        command = format_text(out_length, "%s%s bridge --socket %s", quoted,
                              allowlist != NULL ? allowlist : "", quoted_socket);
    free(quoted);
    free(quoted_socket);
    return command;
}

char *tovelsshpriv_helper_bridge_command(const char *helper, size_t helper_length,
                                         const char *allowlist, const char *socket,
                                         size_t socket_length, size_t *out_length)
{
    clear_length(out_length);
    if (!usable(helper, helper_length) || socket == NULL)
        return NULL;
    /* For a Windows helper, socket must be a pipe name, or the result is NULL. The allowlist has
       no part in that command. */
    if (is_windows_helper(helper, helper_length))
        return tovelsshpriv_helper_windows_command(helper, helper_length, socket, socket_length,
                                                   out_length);
    return posix_bridge(helper, helper_length, allowlist, socket, socket_length, out_length);
}

/* With password_on_stdin the first input line must be the password, even if sudo needs none: the
   first branch reads and discards it, so that the helper's input starts with the first frame in
   either case. The shell's read takes no bytes past the line break. Without a password, a probe
   turns sudo's refusal into a clear message. Windows helpers are refused, since there is no sudo
   form for them. */
char *tovelsshpriv_helper_bridge_sudo_command(const char *helper, size_t helper_length,
                                              const char *allowlist, const char *socket,
                                              size_t socket_length, bool password_on_stdin,
                                              size_t *out_length)
{
    clear_length(out_length);
    if (!usable(helper, helper_length) || socket == NULL || is_windows_helper(helper, helper_length))
        return NULL;
    /* inner carries no "exec" because it is put behind sudo. Its words are already quoted, and the
       password form uses it three times, once for each way of starting the helper. */
    char *inner = posix_bridge(helper, helper_length, allowlist, socket, socket_length, NULL);
    if (inner == NULL)
        return NULL;
    /* With a password, it is checked by a sudo of its own whose input ends
     * after the line: a wrong one fails at once instead of leaving sudo to
     * read the frames that follow as further attempts. The command then runs
     * on the credential that check left for this shell (so not through exec,
     * which would give sudo another parent), or, where sudo keeps none, with
     * the checked password in front of the input. */
    char *command = password_on_stdin
                        ? format_text(out_length,
                                      "if sudo -n true 2>/dev/null; then\n"
                                      "  IFS= read -r discarded_password || :\n"
                                      "  unset discarded_password\n"
                                      "  exec sudo -n %s\n"
                                      "fi\n"
                                      "IFS= read -r sudo_password || :\n"
                                      "if ! printf '%%s\\n' \"$sudo_password\" | sudo -S -p '' -v 2>/dev/null; then\n"
                                      "  unset sudo_password\n"
                                      "  echo '" TOVELSSH_HELPER_SUDO_PASSWORD_REFUSED "' >&2\n"
                                      "  exit 1\n"
                                      "fi\n"
                                      "if sudo -n true 2>/dev/null; then\n"
                                      "  unset sudo_password\n"
                                      "  sudo -n %s\n"
                                      "  exit\n"
                                      "fi\n"
                                      "{ printf '%%s\\n' \"$sudo_password\"; exec cat; } | sudo -S -p '' %s",
                                      inner, inner, inner)
                        : format_text(out_length,
                                      "if ! sudo -n true 2>/dev/null; then\n"
                                      "  echo 'A sudo password is required to start the socket bridge.' >&2\n"
                                      "  exit 1\n"
                                      "fi\n"
                                      "exec sudo -n %s",
                                      inner);
    free(inner);
    return command;
}

/* On POSIX "exec" replaces the shell by the helper, so no shell stays between the channel and the
   service. A Windows helper takes the pipe-less form of tovelsshpriv_helper_windows_command,
   without the allowlist. */
char *tovelsshpriv_helper_service_command(const char *helper, size_t helper_length,
                                          const char *allowlist, size_t *out_length)
{
    clear_length(out_length);
    if (!usable(helper, helper_length))
        return NULL;
    if (is_windows_helper(helper, helper_length))
        return tovelsshpriv_helper_windows_command(helper, helper_length, NULL, 0, out_length);
    char *quoted = tovelsshpriv_shell_quote(helper, helper_length, NULL);
    if (quoted == NULL)
        return NULL;
    char *command =
        format_text(out_length, "exec %s%s service", quoted, allowlist != NULL ? allowlist : "");
    free(quoted);
    return command;
}

/* ---- the reported path -------------------------------------------------------- */

static bool is_white(char c)
{
    /* A fixed set of characters, so the result does not depend on the locale, and bytes above
       0x7F, which may be negative as char, need no care. */
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

/* The length test comes first; without it a short text would make the pointer fall before its
   start. */
static bool ends_with(const char *text, size_t length, const char *suffix)
{
    size_t n = strlen(suffix);
    return length >= n && memcmp(text + length - n, suffix, n) == 0;
}

/* Whether id (1 to 128 letters, digits, '_' and '-') names a Windows staging
 * folder; with want, it must be exactly want. */
static bool windows_id_ok(const char *id, size_t length, const char *want, size_t want_length)
{
    /* An expected id is compared as a whole and the character rules are skipped. They matter for
       removal, where the id is not known beforehand. */
    if (want != NULL)
        return length == want_length && memcmp(id, want, length) == 0;
    if (length < 1 || length > 128)
        return false;
    for (size_t i = 0; i < length; i++) {
        char c = id[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
              c == '-'))
            return false;
    }
    return true;
}

/* The Windows installer's path: <folder>\TovelSSH-Helper-<id>\tovelssh-helper.exe. */
static bool windows_install_path_ok(const char *path, size_t length, const char *id,
                                    size_t id_length)
{
    static const char ending[] = "\\tovelssh-helper.exe";
    static const char folder[] = "\\TovelSSH-Helper-";
    size_t ending_length = sizeof ending - 1, folder_length = sizeof folder - 1;
    if (!is_windows_path(path, length) || has_dot_segment(path, length) ||
        !ends_with(path, length, ending))
        return false;
    /* Walks back from the ending to the start of the folder name. In
       C:\T\TovelSSH-Helper-ab\tovelssh-helper.exe, start is 5 and end is 23. */
    size_t end = length - ending_length, start = end;
    while (start > 0 && path[start - 1] != '\\' && path[start - 1] != '/')
        start--;
    /* folder includes the backslash in front of the name, so the comparison begins at start - 1,
       and start must be at least 1. A "/" at that place fails here although the loop stops at it.
       In the example the id begins at 5 - 1 + 17 = 21 and is the two characters "ab". */
    if (end - start < folder_length - 1 || start < 1 ||
        memcmp(path + start - 1, folder, folder_length) != 0)
        return false;
    return windows_id_ok(path + start - 1 + folder_length, end - (start - 1 + folder_length), id,
                         id_length);
}

/* The POSIX installers' paths, and nothing else:
 *   <base>/tovelssh-helper/<id>/tovelssh-helper, base absolute (unprivileged);
 *   <root>/run/tovelssh-helper/<uid>/<id>/tovelssh-helper (sudo).
 * No "." or ".." segment; the id is exactly want when given, else 64
 * lower-case hexadecimal digits (what the engine's pools make). */
static bool posix_install_path_ok(const char *root, const char *path, size_t length, bool sudo,
                                  const char *want, size_t want_length)
{
    static const char ending[] = "/tovelssh-helper";
    size_t ending_length = sizeof ending - 1;
    /* The length test protects path[0]. Dot segments are refused before the path is split, so the
       pieces found below are the folders the server would really use. */
    if (length < 1 || path[0] != '/' || has_nul(path, length) || has_dot_segment(path, length) ||
        !ends_with(path, length, ending))
        return false;
    /* id_end is the slash before the file name, and the loop moves id_start back to the character
       after the slash before it. The piece between them is the id folder. */
    size_t id_end = length - ending_length, id_start = id_end;
    while (id_start > 0 && path[id_start - 1] != '/')
        id_start--;
    if (id_start == 0)
        return false;
    const char *id = path + id_start;
    size_t id_length = id_end - id_start;
    if (want != NULL ? (id_length != want_length || memcmp(id, want, id_length) != 0)
                     : !is_hex_id(id, id_length))
        return false;
    /* For the user form, /x/tovelssh-helper/<id>/tovelssh-helper has folder_end 18, which is just
       the 16 + 2 required. /tovelssh-helper/<id>/tovelssh-helper has 16 and is refused. */
    size_t folder_end = id_start - 1; /* the '/' before the id */
    if (sudo) {
        static const char runtime[] = TOVELSSH_HELPER_SUDO_RUNTIME_DIR "/";
        size_t root_length = strlen(root), runtime_length = sizeof runtime - 1;
        /* The path must start with the root and then the runtime folder including its slash. The
           length is tested first, since both comparisons read that many bytes. */
        if (length < root_length + runtime_length || memcmp(path, root, root_length) != 0 ||
            memcmp(path + root_length, runtime, runtime_length) != 0)
            return false;
        /* With an empty root, /run/tovelssh-helper/1000/<id>/tovelssh-helper has uid_at 21 and
           folder_end 25, which leaves the digits "1000". The comparison with folder_end also keeps
           the subtraction from wrapping when the uid is absent. */
        size_t uid_at = root_length + runtime_length;
        return folder_end > uid_at && is_digits(path + uid_at, folder_end - uid_at);
    }
    /* At least "/x" in front of the helper folder. */
    return folder_end >= ending_length + 2 &&
           memcmp(path + folder_end - ending_length, ending, ending_length) == 0;
}

/* Finds the path in an installer's output and accepts it only in the place where the installer for
   this id puts it. The output comes from the server, so a path of another shape or with another id
   gives NULL rather than a command that runs it. The result is a copy that the caller frees. */
char *tovelsshpriv_helper_reported_path_in(const char *root, const char *output, size_t length,
                                           const char *install_id, size_t id_length, bool sudo,
                                           size_t *out_length)
{
    clear_length(out_length);
    static const char prefix[] = TOVELSSH_HELPER_REPORT_PREFIX;
    const size_t prefix_length = sizeof prefix - 1;
    if (!is_plain_root(root) || output == NULL || install_id == NULL || id_length == 0 ||
        has_nul(install_id, id_length))
        return NULL;

    /* The last line that carries the report. */
    const char *value = NULL;
    size_t value_length = 0;
    /* "start <= length" lets output that ends in a line break have one empty last round, in which
       memchr searches zero bytes and the loop ends. Empty output takes the same way. */
    for (size_t start = 0; start <= length;) {
        const char *newline = memchr(output + start, '\n', length - start);
        size_t end = newline != NULL ? (size_t)(newline - output) : length;
        /* A later match replaces an earlier one, so lines printed by login scripts before the
           installer's own report do no harm. */
        if (end - start >= prefix_length && memcmp(output + start, prefix, prefix_length) == 0) {
            value = output + start + prefix_length;
            value_length = end - start - prefix_length;
        }
        if (newline == NULL)
            break;
        start = end + 1;
    }
    if (value == NULL)
        return NULL;
    /* Trimming both ends also removes the carriage return that a CRLF line end leaves behind. */
    while (value_length > 0 && is_white(value[0])) {
        value++;
        value_length--;
    }
    while (value_length > 0 && is_white(value[value_length - 1]))
        value_length--;
    if (value_length < 4 || has_nul(value, value_length))
        return NULL;
    /* The form of the path selects the check. A Windows path is refused for a sudo installation,
       which exists on POSIX systems only. */
    bool ok = is_windows_path(value, value_length)
                  ? !sudo && windows_install_path_ok(value, value_length, install_id, id_length)
                  : posix_install_path_ok(root, value, value_length, sudo, install_id, id_length);
    if (!ok)
        return NULL;
    char *path = malloc(value_length + 1);
    if (path == NULL)
        return NULL;
    memcpy(path, value, value_length);
    path[value_length] = '\0';
    if (out_length != NULL)
        *out_length = value_length;
    return path;
}

/* ---- installation and removal ---------------------------------------------- */

char *tovelsshpriv_helper_install_command(const char *install_id, size_t id_length,
                                          size_t *out_length)
{
    clear_length(out_length);
    if (!usable(install_id, id_length))
        return NULL;
    char *quoted = tovelsshpriv_shell_quote(install_id, id_length, NULL);
    if (quoted == NULL)
        return NULL;
    /* The order matters under "set -eu": the id is checked before it becomes part of a path, the
       upload is unpacked before the old folder is deleted, and the path is reported last. The
       result is a whole script for the login shell, with the gzip upload on its standard input. */
    char *script = format_text(out_length, "set -eu\ninstall_id=%s\n%s%s%s%s%s%s", quoted,
                               install_id_check, install_user_folders, install_upload,
                               install_user_place, install_verify, install_report);
    free(quoted);
    return script;
}

/* Builds the root installer as "sh -c <script> sh <uid> <id>", where the second sh fills $0 and
   the uid and id become $1 and $2. root is put in front of the system paths, and an empty one
   means the real ones. The caller frees the result. */
char *tovelsshpriv_helper_install_sudo_command_in(const char *root, const char *install_id,
                                                  size_t id_length, bool password_on_stdin,
                                                  size_t *out_length)
{
    clear_length(out_length);
    if (!is_plain_root(root) || !usable(install_id, id_length))
        return NULL;
    /* "umask 077" stands first so that the temporary file and the lock file are closed to others
       from the start. The argument checks precede the upload, and the folder part needs both
       $upload and $root_group, so it follows them. */
    char *script = format_text(NULL,
                               "set -eu\n"
                               "umask 077\n"
                               "runtime_parent=%s/run\n"
                               "legacy_helper=%s/usr/local/libexec/tovelssh-helper\n"
                               "legacy_sudoers=%s/etc/sudoers.d/tovelssh-helper\n"
                               "%s%s%s%s%s%s%s%s",
                               root, root, root, install_sudo_start, install_id_check,
                               install_sudo_platform, install_upload, install_sudo_folders,
                               install_verify, install_sudo_legacy, install_report);
    char *quoted_script = script != NULL ? tovelsshpriv_shell_quote(script, strlen(script), NULL) : NULL;
    char *quoted_id = tovelsshpriv_shell_quote(install_id, id_length, NULL);
    char *command = NULL;
    /* The uid is taken before sudo starts, because "id -u" inside it would print 0 and the folders
       would be filed under root. With -S, sudo takes the password from the first input line and
       the gzip data must follow it; with -n, sudo fails at once if it needs a password. */
    if (quoted_script != NULL && quoted_id != NULL)
        command = format_text(out_length, "uid=\"$(id -u)\"; sudo %s sh -c %s sh \"$uid\" %s",
                              password_on_stdin ? "-S -p ''" : "-n", quoted_script, quoted_id);
    free(script);
    free(quoted_script);
    free(quoted_id);
    return command;
}

char *tovelsshpriv_helper_install_sudo_command(const char *install_id, size_t id_length,
                                               bool password_on_stdin, size_t *out_length)
{
    return tovelsshpriv_helper_install_sudo_command_in("", install_id, id_length, password_on_stdin,
                                                       out_length);
}

char *tovelsshpriv_helper_install_windows_command(const char *install_id, size_t id_length,
                                                  size_t *out_length)
{
    clear_length(out_length);
    /* The id goes into a single-quoted literal and a folder name without escaping, so anything but
       letters, digits, "_" and "-" is refused. windows_id_ok applies the same rule at removal, and
       the two must stay equal or an installed helper could not be removed. */
    if (install_id == NULL || id_length < 1 || id_length > 128)
        return NULL;
    for (size_t i = 0; i < id_length; i++) {
        char c = install_id[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
              c == '-'))
            return NULL;
    }
    size_t n = 0;
    /* The limit of 128 above makes the cast to int exact. powershell_identity has to come before
       the body, which uses its $a and $i. */
    char *script = format_text(&n, "$ErrorActionPreference='Stop'\n$installId='%.*s'\n%s%s",
                               (int)id_length, install_id, powershell_identity, windows_install_body);
    if (script == NULL)
        return NULL;
    char *command = tovelsshpriv_powershell_encoded_command(script, n, out_length);
    free(script);
    return command;
}

/* Builds the removal command for an unprivileged or a Windows installation. The path is checked
   here and again by the script on the server, since a recursive delete follows. The caller frees
   the result. */
char *tovelsshpriv_helper_remove_command(const char *path, size_t length, size_t *out_length)
{
    clear_length(out_length);
    if (!usable(path, length))
        return NULL;
    if (is_windows_helper(path, length)) {
        /* With no expected id, a well-formed one is enough; the script then compares the parent
           folder with the one that belongs to the session. */
        if (!windows_install_path_ok(path, length, NULL, 0))
            return NULL;
        char *quoted = tovelsshpriv_powershell_quote(path, length, NULL);
        if (quoted == NULL)
            return NULL;
        size_t n = 0;
        char *script = format_text(&n, "$ErrorActionPreference='Stop'; $path=%s\n%s%s", quoted,
                                   powershell_identity, windows_remove_body);
        free(quoted);
        if (script == NULL)
            return NULL;
        char *command = tovelsshpriv_powershell_encoded_command(script, n, out_length);
        free(script);
        return command;
    }
    /* Only ids of 64 hexadecimal digits are accepted here, although the installer admits others. A
       sudo path such as /run/tovelssh-helper/1000/<id>/tovelssh-helper is refused as well, because
       the folder above its id is the uid and not tovelssh-helper. */
    if (!posix_install_path_ok("", path, length, false, NULL, 0))
        return NULL;
    char *quoted = tovelsshpriv_shell_quote(path, length, NULL);
    if (quoted == NULL)
        return NULL;
    char *script = format_text(out_length, "set -eu\nexecutable_path=%s\n%s", quoted, remove_user_body);
    free(quoted);
    return script;
}

/* Builds the removal for a sudo installation. It always uses "sudo -n", with no way to supply a
   password, so it fails where sudo asks for one. The path travels as $1 and not as part of the
   script's text. */
static char *remove_sudo(const char *root, const char *path, size_t length, size_t *out_length)
{
    clear_length(out_length);
    if (!is_plain_root(root) || !usable(path, length) ||
        !posix_install_path_ok(root, path, length, true, NULL, 0))
        return NULL;
    /* runtime_dir is written without quotes, which is why is_plain_root has to pass first. The
       script compares the path with this folder again and checks that root owns each level. */
    char *script = format_text(NULL, "set -eu\nruntime_dir=%s" TOVELSSH_HELPER_SUDO_RUNTIME_DIR "\n%s",
                               root, remove_sudo_body);
    char *quoted_script = script != NULL ? tovelsshpriv_shell_quote(script, strlen(script), NULL) : NULL;
    char *quoted_path = tovelsshpriv_shell_quote(path, length, NULL);
    char *command = NULL;
    if (quoted_script != NULL && quoted_path != NULL)
        command = format_text(out_length, "sudo -n sh -c %s sh %s", quoted_script, quoted_path);
    free(script);
    free(quoted_script);
    free(quoted_path);
    return command;
}

char *tovelsshpriv_helper_remove_sudo_command_in(const char *root, const char *path, size_t length,
                                                 size_t *out_length)
{
    return remove_sudo(root, path, length, out_length);
}

char *tovelsshpriv_helper_remove_sudo_command(const char *path, size_t length, size_t *out_length)
{
    return remove_sudo("", path, length, out_length);
}

char *tovelsshpriv_helper_reported_path(const char *output, size_t length, const char *install_id,
                                        size_t id_length, bool sudo, size_t *out_length)
{
    return tovelsshpriv_helper_reported_path_in("", output, length, install_id, id_length, sudo,
                                                out_length);
}
