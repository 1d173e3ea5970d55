// The home installation's pieces without a server: which package a probe
// answer selects, the Windows archive and command, and the release manifest
// check that decides whether anything is uploaded.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>
#include <optional>
#include <string>
#include <vector>

#include "release_signer.hpp"
#include "tc/home_install.hpp"

namespace {

std::string outcome(const std::function<std::string()>& action) {
  try {
    return action();
  } catch (const std::exception& error) {
    return std::string("error: ") + error.what();
  }
}

TEST(HomePackages, WindowsProbeAnswers) {
  const std::string refused = "error: Tovel Dunes is not packaged for this Windows architecture.";
  const std::pair<std::string, std::string> cases[] = {
      {"AMD64 windows\r\n", "tovel-dunes-windows-x64-setup.exe"},
      {"  ARM64 WINDOWS", "tovel-dunes-windows-arm64-setup.exe"},
      {std::string("x86 windows\0\n", 13), "tovel-dunes-windows-x86-setup.exe"},
      {"", refused},
      {" \r\n", refused},
      {"IA64 windows", refused},
      {"amd64  windows", refused},
  };
  for (const auto& [answer, expected] : cases) {
    SCOPED_TRACE(answer);
    EXPECT_EQ(outcome([&] { return tc::windows_home_setup_file(answer); }), expected);
  }
}

TEST(HomePackages, PosixProbeAnswers) {
  const std::string architecture = "error: Tovel Dunes is not packaged for this server architecture.";
  const std::string platform = "error: Tovel Dunes is not packaged for this server platform.";
  const std::pair<std::string, std::string> cases[] = {
      {"x86_64 glibc\n", "tovel-dunes-linux-x86_64.tar.gz"},
      {"AMD64 GLIBC", "tovel-dunes-linux-x86_64.tar.gz"},
      {"aarch64 musl", "tovel-dunes-linux-aarch64-musl.tar.gz"},
      {"arm64\tdarwin", "tovel-dunes-macos-arm64.zip"},
      {"x86_64 darwin", "tovel-dunes-macos-x86_64.zip"},
      // A 32-bit user space on a 64-bit kernel.
      {"armv8l glibc", architecture},
      {"i686 musl", architecture},
      {"", architecture},
      {"darwin", architecture},
      {"x86_64", platform},
      {"x86_64 freebsd", platform},
      {"x86_64 glibc extra", "error: Unrecognized server platform."},
  };
  for (const auto& [answer, expected] : cases) {
    SCOPED_TRACE(answer);
    EXPECT_EQ(outcome([&] { return tc::posix_home_package_file(answer); }), expected);
  }
}

// The bootstrap fixes the digest of exactly the script that is uploaded.
TEST(HomePackages, WindowsCommandCarriesTheInstallScriptsDigest) {
  const std::string script = tc::windows_home_install_script("Tovel Works");
  EXPECT_NE(script.find("$Publisher = 'Tovel Works'"), std::string::npos);
  EXPECT_NE(tc::windows_home_install_script("O'Brien").find("$Publisher = 'O''Brien'"), std::string::npos);
  const std::string command = tc::windows_home_install_command(script, "2.0");
  const std::string prefix =
      "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe -NoLogo -NoProfile -NonInteractive "
      "-OutputFormat Text -EncodedCommand ";
  ASSERT_EQ(command.rfind(prefix, 0), 0u);
  const std::string encoded = command.substr(prefix.size());
  std::string wide(encoded.size(), '\0');
  const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(wide.data()),
                                     reinterpret_cast<const unsigned char*>(encoded.data()),
                                     static_cast<int>(encoded.size()));
  ASSERT_GT(length, 0);
  wide.resize(static_cast<std::size_t>(length));
  while (!wide.empty() && wide.back() == '\0' && wide.size() % 2 != 0) wide.pop_back();
  std::string bootstrap;
  for (std::size_t i = 0; i + 1 < wide.size(); i += 2) {
    ASSERT_EQ(wide[i + 1], '\0');  // UTF-16LE of ASCII
    bootstrap += wide[i];
  }
  EXPECT_NE(bootstrap.find("-cne '" + tc::sha256_hex(script) + "'"), std::string::npos);
  EXPECT_EQ(bootstrap.find("__"), std::string::npos);
  // What it records once the install script succeeded, as the probe reads it back.
  EXPECT_NE(bootstrap.find("-Value 'release 2.0'"), std::string::npos);
}

// Offsets and sizes of the archive; its headers are read back by Python's
// tarfile in the system tests.
TEST(HomePackages, WindowsArchiveLayout) {
  const std::string script(8275, 's');
  const std::string archive = tc::windows_home_archive(script, "x");
  ASSERT_EQ(archive.size(), 11264u);
  EXPECT_EQ(archive.substr(0, 12), std::string("install.ps1\0", 12));
  EXPECT_EQ(archive.substr(512, 8275), script);
  EXPECT_EQ(archive.substr(512 + 8275, 8704 - 8275), std::string(8704 - 8275, '\0'));
  EXPECT_EQ(archive.substr(9216, 10), std::string("setup.exe\0", 10));
  EXPECT_EQ(archive.substr(9216 + 124, 12), std::string("00000000001\0", 12));
  EXPECT_EQ(archive[9728], 'x');
  EXPECT_EQ(archive.substr(9729), std::string(11264 - 9729, '\0'));
  // A setup file of whole blocks adds no padding.
  EXPECT_EQ(tc::windows_home_archive(script, std::string(1024, 'y')).size(), 1024u + 10752u);
}

// What the installation does with a manifest and the files it fetched.
void verify(const tc::HomeInstallSettings& settings, const std::string& manifest, const std::string& signature,
            const std::vector<std::pair<std::string, const std::string*>>& files) {
  const tc::HomeManifest checked = tc::read_home_manifest(settings, manifest, signature);
  for (const auto& [name, bytes] : files) tc::check_home_file(checked, name, *bytes);
}

TEST(HomeRelease, ManifestDecidesWhatMayBeUploaded) {
  const tc::test::ReleaseSigner release;
  const tc::test::ReleaseSigner other;
  tc::HomeInstallSettings settings;
  settings.release_key = release.public_key();
  const std::string script = "#!/bin/sh\necho installed\n";
  const std::string package = "package bytes";
  const std::string listing = tc::sha256_hex(script) + "  install.sh\n" + tc::sha256_hex(package) +
                              "  tovel-dunes-linux-x86_64.tar.gz\n";
  const std::string manifest = "version 1.2\n" + listing;
  const std::vector<std::pair<std::string, const std::string*>> files = {
      {"install.sh", &script}, {"tovel-dunes-linux-x86_64.tar.gz", &package}};
  const std::string tampered_package = "package bytes!";
  const std::string unsigned_text = "error: Tovel Dunes download could not be verified: its release manifest is not "
                                    "signed by the Tovel Dunes release key.";
  struct Case {
    const char* name;
    std::string manifest;
    std::string signature;
    std::vector<std::pair<std::string, const std::string*>> files;
    std::string expected;
  };
  const std::string extra_line = manifest + std::string(64, '0') + "  other.zip\n";
  const Case cases[] = {
      {"listed and signed", manifest, release.sign(manifest), files, ""},
      {"more files listed than fetched", extra_line, release.sign(extra_line), files, ""},
      {"signed by another key", manifest, other.sign(manifest), files, unsigned_text},
      {"manifest changed after signing", manifest + "\n", release.sign(manifest), files, unsigned_text},
      {"signature not Base64", manifest, "not a signature", files, unsigned_text},
      {"empty signature", manifest, "", files, unsigned_text},
      {"a package that differs", manifest, release.sign(manifest),
       {{"install.sh", &script}, {"tovel-dunes-linux-x86_64.tar.gz", &tampered_package}},
       "error: Tovel Dunes download could not be verified: tovel-dunes-linux-x86_64.tar.gz does not match its "
       "release manifest."},
      {"a file not listed", manifest, release.sign(manifest), {{"tovel-dunes-linux-aarch64.tar.gz", &package}},
       "error: Tovel Dunes download could not be verified: tovel-dunes-linux-aarch64.tar.gz is not listed in its "
       "release manifest."},
      {"a name listed twice", manifest + manifest, release.sign(manifest + manifest), files,
       "error: Tovel Dunes release manifest is malformed."},
      {"a last line without its end", manifest + "x", release.sign(manifest + "x"), files,
       "error: Tovel Dunes release manifest is malformed."},
      {"upper-case digest", "version 1.2\n" + tc::sha256_hex(script) + "  a\n" + std::string(64, 'A') + "  b\n",
       release.sign("version 1.2\n" + tc::sha256_hex(script) + "  a\n" + std::string(64, 'A') + "  b\n"), files,
       "error: Tovel Dunes release manifest is malformed."},
      // A manifest signed before releases were named could be any old one.
      {"no release named", listing, release.sign(listing), files, "error: Tovel Dunes release manifest is malformed."},
      {"a release that is no version", "version latest\n" + listing, release.sign("version latest\n" + listing),
       files, "error: Tovel Dunes release manifest is malformed."},
      {"a release with a space", "version 1.2 beta\n" + listing, release.sign("version 1.2 beta\n" + listing),
       files, "error: Tovel Dunes release manifest is malformed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome([&] {
                verify(settings, c.manifest, c.signature, c.files);
                return std::string();
              }),
              c.expected);
  }
  // A build without a release key installs nothing.
  settings.release_key.clear();
  EXPECT_EQ(outcome([&] {
              verify(settings, manifest, release.sign(manifest), files);
              return std::string();
            }),
            "error: Tovel Dunes release verification is not configured in this build.");
}

TEST(HomeRelease, AnOlderReleaseThanTheLastInstalledIsRefused) {
  tc::HomeManifest manifest;
  manifest.version = "1.10";
  struct Case {
    std::optional<std::string> installed;
    bool refused;
  };
  const Case cases[] = {{std::nullopt, false}, {"1.9", false}, {"1.10", false}, {"1.10.1", true}, {"2.0", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.installed.value_or("none"));
    const std::string result = outcome([&] {
      tc::check_home_release_order(manifest, c.installed, "this server");
      return std::string();
    });
    EXPECT_EQ(result.empty(), !c.refused) << result;
    if (c.refused) {
      EXPECT_EQ(result, "error: The offered Tovel Dunes release 1.10 is older than release " + *c.installed +
                            ", last installed on this server, so it was not installed.");
    }
  }
}

TEST(HomePackages, ProbesCarryTheRecordedRelease) {
  struct Case {
    const char* output;
    std::string platform;
    std::optional<std::string> release;
    bool unrecognized = false;
  };
  const Case cases[] = {
      {"x86_64 glibc\n", "x86_64 glibc", std::nullopt},
      {"x86_64 glibc", "x86_64 glibc", std::nullopt},
      {"aarch64 musl\nrelease 1.4.2\n", "aarch64 musl", "1.4.2"},
      {"AMD64 windows\r\nrelease 1.4.2\r\n", "AMD64 windows\r", "1.4.2"},
      {"x86_64 glibc\nrelease \n", "", std::nullopt, true},
      {"x86_64 glibc\nsomething else\n", "", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    try {
      const tc::HomeProbe probe = tc::read_home_probe(c.output);
      EXPECT_FALSE(c.unrecognized);
      EXPECT_EQ(probe.platform, c.platform);
      EXPECT_EQ(probe.recorded_release, c.release);
    } catch (const std::runtime_error& error) {
      EXPECT_TRUE(c.unrecognized);
      EXPECT_STREQ(error.what(), "Unrecognized server platform.");
    }
  }
}

TEST(HomeRelease, BuildDefaults) {
  const tc::HomeInstallSettings settings = tc::default_home_install_settings();
  EXPECT_FALSE(settings.host.empty());
  EXPECT_EQ(settings.port, 443);
  EXPECT_TRUE(settings.ca_file.empty());
  // The pinned key is usable: a manifest it did not sign is refused as
  // unsigned, not as a missing key.
  EXPECT_EQ(outcome([&] {
              tc::read_home_manifest(settings, "", std::string(88, 'A'));
              return std::string();
            }),
            "error: Tovel Dunes download could not be verified: its release manifest is not signed by the Tovel Dunes "
            "release key.");
}

}  // namespace
