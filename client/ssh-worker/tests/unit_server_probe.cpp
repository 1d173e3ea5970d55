// The decision from probe output to a server icon, and Mac families.
#include <gtest/gtest.h>

#include <string>

#include "tc/server_files.hpp"
#include "tc/server_probe.hpp"

namespace {

// Feeds fixed probe texts and Mac model strings to the icon functions and compares the names they
// return. The probe output is a list of key=value lines, which server_icon_from_probe weighs
// against each other. mac_family turns a model into a family, and the Darwin rows expect such a
// family behind the prefix "mac:". The two tests share no state, so a row can be changed by
// itself.
TEST(ServerProbe, IconDecisions) {
  struct Case {
    const char* output;
    const char* icon;
  };
  // Several rows fix which key wins: a Raspberry Pi board beats debian but not haos or openwrt, a
  // Hetzner or Google vendor beats debian, and ubuntu beats its osIDLike. A repeated key takes the
  // later value.
  const Case cases[] = {
      {"kernel=Linux\nmachine=x86_64\nosID=debian\nosName=Debian GNU/Linux\n", "debian"},
      {"kernel=Linux\nosID=haos\ndeviceModel=Raspberry Pi 4 Model B Rev 1.4\n", "homeassistant"},
      {"kernel=Linux\nosID=debian\ndeviceModel=Raspberry Pi 4 Model B Rev 1.4\n", "raspberrypi"},
      {"kernel=Linux\nosID=debian\nsysVendor=Hetzner\nproductName=vServer\n", "hetzner"},
      {"kernel=Linux\nosID=ubuntu\nosIDLike=debian\n", "ubuntu"},
      {"kernel=Linux\nosID=linuxmint\nosIDLike=ubuntu\n", "linuxmint"},
      {"kernel=Linux\nosID=debian\nosFlavor=proxmox\n", "proxmox"},
      {"kernel=Darwin\nmachine=arm64\nmacModel=Mac14,2\n", "mac:macbook"},
      {"kernel=Darwin\nmachine=x86_64\nmacModel=MacBookPro16,1\n", "mac:macbook"},
      {"kernel=Darwin\nmachine=x86_64\nmacModel=iMac20,1\n", "mac:desktopcomputer"},
      {"kernel=Darwin\nmachine=arm64\n", "mac:laptopcomputer"},
      {"kernel=Linux\nosID=fedora-asahi-remix\n", "asahilinux"},
      {"kernel=Linux\nosID=arch\ndeviceModel=Apple MacBook Air (M1, 2020)\n", "asahilinux"},
      {"kernel=Linux\ndeviceModel=NVIDIA Jetson Orin Nano\nosID=ubuntu\n", "nvidia"},
      {"kernel=FreeBSD\nmachine=amd64\n", "freebsd"},
      {"kernel=Haiku\nmachine=x86_64\n", "remote"},
      {"kernel=Linux\nosID=somethingnew\n", "linux"},
      {"kernel=Linux\nsysVendor=Google\nproductName=Google Compute Engine\nosID=debian\n", "googlecloud"},
      {"kernel=Windows_NT\nosID=windows\n", "windows"},
      {"kernel=Linux\nosID=openwrt\ndeviceModel=Raspberry Pi 4\n", "openwrt"},
      {"  kernel  =  Linux \r\n  osID = debian  \r\n", "debian"},
      {"kernel=Linux\nosID=debian\nosID=fedora\n", "fedora"},
      {"kernel=Linux\nosID=debian\0osID=fedora\n", "debian"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    const std::string icon = tc::server_icon_from_probe(c.output);
    EXPECT_EQ(icon, c.icon);
    EXPECT_TRUE(tc::is_server_icon(icon));
  }
  // The embedded NUL of the last case: only the text before it counts.
  const std::string with_nul("kernel=Linux\nosID=debian\n\0osID=fedora\n", 38);
  // The 38 bytes are 13 + 12 before the NUL, the NUL itself and 12 after it. Reading past it would
  // give fedora, because the later osID wins.
  EXPECT_EQ(tc::server_icon_from_probe(with_nul), "debian");
}

TEST(ServerProbe, MacFamilies) {
  EXPECT_EQ(tc::mac_family("Mac13,1"), "macstudio");
  EXPECT_EQ(tc::mac_family("Mac14,3"), "macmini");
  EXPECT_EQ(tc::mac_family("Mac14,8"), "macpro.gen3");
  EXPECT_EQ(tc::mac_family("Mac 15,3"), "macbook");
  EXPECT_EQ(tc::mac_family("Macmini9,1"), "macmini");
  EXPECT_EQ(tc::mac_family("MacPro7,1"), "macpro.gen3");
  EXPECT_EQ(tc::mac_family("iMac21,1"), "desktopcomputer");
  // An unfamiliar number in the Mac form falls back to a desktop, while the empty and the foreign
  // string below fall back to a laptop.
  EXPECT_EQ(tc::mac_family("Mac99,1"), "desktopcomputer");
  EXPECT_EQ(tc::mac_family(""), "laptopcomputer");
  EXPECT_EQ(tc::mac_family("x86_64"), "laptopcomputer");
}

}  // namespace
