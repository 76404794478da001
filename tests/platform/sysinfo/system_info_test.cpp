#include "platform/sysinfo/system_info_impl.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "tests/fixtures/temp_dir.h"

namespace krv::platform {
namespace {

using krv::testing::writeTextFile;

// A prepared file tree in place of the machine's /etc, /proc and /sys.
class SystemInfoTreeTest : public ::testing::Test {
 protected:
  void put(const std::string& path, const std::string& text) { writeTextFile(dir_.path() + path, text); }
  SystemInfoImpl info() { return SystemInfoImpl(dir_.path()); }
  krv::testing::TempDir dir_;
};

TEST_F(SystemInfoTreeTest, OperatingSystem) {
  put("/etc/os-release", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n");
  put("/etc/debian_version", "12.5\n");
  put("/proc/sys/kernel/osrelease", "6.1.0-18-amd64\n");
  EXPECT_EQ(info().osName(), "Debian GNU/Linux");
  EXPECT_EQ(info().osVersion(), (OsVersion{12, 5, 0}));
  EXPECT_EQ(info().osBuild(), "6.1.0-18-amd64");
  put("/etc/os-release", "NAME='Other OS'\nVERSION_ID=22.04.1\nBUILD_ID=23C71\n");
  EXPECT_EQ(info().osName(), "Other OS");
  EXPECT_EQ(info().osVersion(), (OsVersion{22, 4, 1}));  // another major than debian_version
  EXPECT_EQ(info().osBuild(), "23C71");
}

TEST_F(SystemInfoTreeTest, OperatingSystemWithoutReleaseFiles) {
  EXPECT_EQ(info().osName(), "Linux");
  EXPECT_EQ(info().osVersion(), std::nullopt);
  EXPECT_EQ(info().osBuild(), std::nullopt);
  put("/proc/sys/kernel/osrelease", "6.1.0-18-amd64\n");
  EXPECT_EQ(info().osVersion(), (OsVersion{6, 1, 0}));
}

TEST_F(SystemInfoTreeTest, ProcessorModelAndNames) {
  put("/proc/cpuinfo", "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Xeon(R) CPU @ 2.20GHz\n");
  put("/proc/sys/kernel/ostype", "Linux\n");
  put("/sys/class/dmi/id/product_name", "ThinkPad X1\n");
  put("/sys/class/dmi/id/sys_vendor", "LENOVO \n");
  put("/proc/sys/kernel/hostname", "build-01\n");
  put("/etc/machine-id", "0123456789abcdef0123456789ABCDEF\n");
  EXPECT_EQ(info().sysctlString("machdep.cpu.brand_string"), "Intel(R) Xeon(R) CPU @ 2.20GHz");
  EXPECT_EQ(info().sysctlString("kernel.ostype"), "Linux");
  for (const char* bad : {"kernel..ostype", "../etc/passwd", "kernel/ostype", "", ".kernel"}) {
    EXPECT_EQ(info().sysctlString(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(info().hardwareProductId(), "ThinkPad X1");
  EXPECT_EQ(info().hardwareVendor(), "LENOVO");
  EXPECT_EQ(info().hostName(), "build-01");
  EXPECT_EQ(info().computerName(), "build-01");
  put("/etc/machine-info", "PRETTY_HOSTNAME=\"Jane's Laptop\"\n");
  EXPECT_EQ(info().computerName(), "Jane's Laptop");
  EXPECT_EQ(info().platformUuid(), "01234567-89AB-CDEF-0123-456789ABCDEF");
  put("/etc/machine-id", "not-an-id\n");
  EXPECT_EQ(info().platformUuid(), std::nullopt);
}

TEST_F(SystemInfoTreeTest, ArmBoardModelAndBrand) {
  put("/proc/device-tree/model", std::string("Raspberry Pi 4 Model B Rev 1.4\0", 31));
  put("/proc/cpuinfo", "processor\t: 0\nBogoMIPS\t: 108.00\n\nModel\t\t: Raspberry Pi 4 Model B Rev 1.4\n");
  EXPECT_EQ(info().hardwareProductId(), "Raspberry Pi 4 Model B Rev 1.4");
  EXPECT_EQ(info().hardwareVendor(), std::nullopt) << "a board whose firmware names no maker";
  EXPECT_EQ(info().sysctlString("machdep.cpu.brand_string"), "Raspberry Pi 4 Model B Rev 1.4");
}

TEST_F(SystemInfoTreeTest, PowerSources) {
  EXPECT_EQ(info().powerSourceDescription(), std::nullopt);  // no supplies at all
  put("/sys/class/power_supply/AC/type", "Mains\n");
  put("/sys/class/power_supply/AC/online", "0\n");
  EXPECT_EQ(info().powerSourceDescription(), std::nullopt);  // mains only: no battery
  put("/sys/class/power_supply/BAT0/type", "Battery\n");
  put("/sys/class/power_supply/BAT0/status", "Discharging\n");
  put("/sys/class/power_supply/BAT0/capacity", "42\n");
  put("/sys/class/power_supply/BAT0/energy_now", "30000000\n");
  put("/sys/class/power_supply/BAT0/power_now", "10000000\n");
  auto d = info().powerSourceDescription();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->at(kPowerSourceName), PlistValue("BAT0"));
  EXPECT_EQ(d->at(kPowerSourceCurrentCapacity), PlistValue(42));
  EXPECT_EQ(d->at(kPowerSourceMaxCapacity), PlistValue(100));
  EXPECT_EQ(d->at(kPowerSourceIsCharging), PlistValue(false));
  EXPECT_EQ(d->at(kPowerSourceState), PlistValue(kPowerSourceStateBattery));
  EXPECT_EQ(d->at(kPowerSourceTimeToEmpty), PlistValue(180));

  put("/sys/class/power_supply/AC/online", "1\n");
  put("/sys/class/power_supply/BAT0/status", "Charging\n");
  d = info().powerSourceDescription();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->at(kPowerSourceIsCharging), PlistValue(true));
  EXPECT_EQ(d->at(kPowerSourceState), PlistValue(kPowerSourceStateAc));
  EXPECT_EQ(d->at(kPowerSourceTimeToEmpty), PlistValue(0));
}

TEST_F(SystemInfoTreeTest, BatteryChargeFromEnergyAndAbsentBatteries) {
  put("/sys/class/power_supply/BAT0/type", "Battery\n");
  put("/sys/class/power_supply/BAT0/present", "0\n");
  put("/sys/class/power_supply/BAT1/type", "Battery\n");
  put("/sys/class/power_supply/BAT1/status", "Discharging\n");
  put("/sys/class/power_supply/BAT1/charge_now", "2500\n");
  put("/sys/class/power_supply/BAT1/charge_full", "5000\n");
  const auto d = info().powerSourceDescription();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->at(kPowerSourceName), PlistValue("BAT1"));
  EXPECT_EQ(d->at(kPowerSourceCurrentCapacity), PlistValue(50));
  EXPECT_EQ(d->at(kPowerSourceTimeToEmpty), PlistValue(-1));  // no rate known
}

TEST_F(SystemInfoTreeTest, WifiAndBluetoothInterfaces) {
  EXPECT_TRUE(info().wifiInterfaces().empty());
  EXPECT_EQ(info().bluetoothInterfaceName(), std::nullopt);
  put("/sys/class/net/eth0/address", "52:54:00:12:34:56\n");
  put("/sys/class/net/eth0/uevent", "INTERFACE=eth0\nIFINDEX=2\n");
  put("/sys/class/net/wlan0/address", "aa:bb:cc:dd:ee:ff\n");
  put("/sys/class/net/wlan0/flags", "0x1003\n");
  put("/sys/class/net/wlan0/operstate", "up\n");
  put("/sys/class/net/wlan0/phy80211/name", "phy0\n");
  put("/sys/class/net/bnep1/uevent", "DEVTYPE=bluetooth\nINTERFACE=bnep1\n");
  put("/sys/class/net/bnep0/uevent", "DEVTYPE=bluetooth\nINTERFACE=bnep0\n");
  put("/proc/net/wireless",
      "Inter-| sta-|   Quality        |   Discarded packets               | Missed | WE\n"
      " face | tus | link level noise |  nwid  crypt   frag  retry   misc | beacon | 22\n"
      "wlan0: 0000   54.  -56.  -256        0      0      0      0      0        0\n");
  const auto wifi = info().wifiInterfaces();
  ASSERT_EQ(wifi.size(), 1u);
  EXPECT_EQ(wifi[0].interfaceName, "wlan0");
  EXPECT_EQ(wifi[0].hardwareAddress, "aa:bb:cc:dd:ee:ff");
  EXPECT_TRUE(wifi[0].powerOn);
  EXPECT_TRUE(wifi[0].serviceActive);
  EXPECT_EQ(wifi[0].rssi, -56);
  EXPECT_EQ(wifi[0].noiseMeasurement, -256);
  EXPECT_EQ(wifi[0].ssid, std::nullopt);
  EXPECT_EQ(wifi[0].security, kWifiSecurityUnknown);
  EXPECT_EQ(info().bluetoothInterfaceName(), "bnep0");  // the first in name order
}

TEST(CpuTypeTest, MachineNames) {
  EXPECT_EQ(cpuTypeOfMachine("x86_64"), kCpuTypeX86_64);
  EXPECT_EQ(cpuTypeOfMachine("i686"), kCpuTypeX86);
  EXPECT_EQ(cpuTypeOfMachine("aarch64"), kCpuTypeArm64);
  EXPECT_EQ(cpuTypeOfMachine("armv7l"), kCpuTypeArm);
  EXPECT_EQ(cpuTypeOfMachine("ppc64le"), kCpuTypePowerPc64);
  EXPECT_EQ(cpuTypeOfMachine("riscv64"), std::nullopt);
}

// This machine gives plausible answers.
TEST(SystemInfoTest, ThisMachine) {
  SystemInfoImpl info;
  ASSERT_TRUE(info.osName());
  EXPECT_FALSE(info.osName()->empty());
  ASSERT_TRUE(info.osVersion());
  EXPECT_GT(info.osVersion()->major, 0u);
  EXPECT_TRUE(info.osBuild());
  utsname name{};
  ASSERT_EQ(uname(&name), 0);
  EXPECT_EQ(info.cpuType(), cpuTypeOfMachine(name.machine).value_or(0));
  EXPECT_EQ(info.hostName(), std::string(name.nodename));
  EXPECT_TRUE(info.computerName());
  EXPECT_TRUE(info.sysctlString("kernel.ostype"));
  if (access("/etc/machine-id", R_OK) == 0) {
    const auto uuid = info.platformUuid();
    ASSERT_TRUE(uuid);
    EXPECT_EQ(uuid->size(), 36u);
  }
  if (auto power = info.powerSourceDescription()) {
    EXPECT_TRUE(power->count(kPowerSourceState));
  }
}

}  // namespace
}  // namespace krv::platform
