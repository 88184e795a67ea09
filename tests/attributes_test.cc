#include "reflow/file/attributes.h"

#include <gtest/gtest.h>

namespace reflow {
namespace {

// Which attributes a fresh file takes on, by the system's settings as
// /etc/xattr.conf gives them: the first line whose pattern matches decides.
TEST(AttributeSettingsTest, FirstMatchingLineDecides) {
  const std::string settings =
      "# comment lines and blank ones are passed over\n"
      "\n"
      "system.posix_acl_access\tpermissions\n"
      "trusted.SGI_DMI_*\t\tskip\t\t# xfs specific\n"
      "user.cache.*  skip\n"
      "user.*        copy-me\n"
      "user.cache.keep copy\n"
      "   security.evm skip\n";
  struct {
    const char* name;
    bool copied;
  } cases[] = {
      {"user.note", true},
      {"user.cache.thumbnail", false},
      // An earlier, wider line wins over a later, narrower one.
      {"user.cache.keep", false},
      {"trusted.SGI_DMI_foo", false},
      {"trusted.SGI_DMIfoo", true},
      {"system.posix_acl_access", false},
      {"security.evm", false},
      {"security.selinux", true},
      {"", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(copies_attribute(settings, c.name), c.copied) << c.name;
}

TEST(AttributeSettingsTest, WithoutSettingsTheSystemsDefaultsHold) {
  for (const char* name :
       {"system.posix_acl_access", "system.posix_acl_default", "system.nfs4_acl",
        "security.evm", "trusted.SGI_ACL_FILE", "xfsroot.x", "user.Beagle.x", "afs.x"}) {
    EXPECT_FALSE(copies_attribute("", name)) << name;
  }
  for (const char* name : {"user.note", "security.selinux", "trusted.overlay.opaque"}) {
    EXPECT_TRUE(copies_attribute("", name)) << name;
  }
}

}  // namespace
}  // namespace reflow
