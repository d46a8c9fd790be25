// Which device a "COM" name opens on Linux without TEVGATE_DEVICE_DIR (unset or empty): COMn for a whole
// number n of 1 or more, written without a leading zero, is /dev/ttyS(n-1); every other name maps to nothing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/serial_device.h"

namespace {

constexpr char kDeviceDirVariable[] = "TEVGATE_DEVICE_DIR";

// The device directory unset for the test, and put back as it was after it.
class WithoutDeviceDir : public testing::Test {
  protected:
    void SetUp() override {
        const char* set = std::getenv(kDeviceDirVariable);
        wasSet = set != nullptr;
        if (wasSet) {
            saved = set;
        }
        unsetenv(kDeviceDirVariable);
    }
    void TearDown() override {
        if (wasSet) {
            setenv(kDeviceDirVariable, saved.c_str(), 1);
        }
    }

  private:
    bool wasSet = false;
    std::string saved;
};

TEST_F(WithoutDeviceDir, ComNamesMapToTheTraditionalPcPorts) {
    const struct {
        const char* comName;
        const char* device;
    } mapped[] = {
        {"COM1", "/dev/ttyS0"},
        {"COM2", "/dev/ttyS1"},
        {"COM10", "/dev/ttyS9"},
        {"COM256", "/dev/ttyS255"},
    };
    for (const auto& name : mapped) {
        char path[64];
        EXPECT_TRUE(serial::DevicePath(name.comName, path, sizeof path)) << name.comName;
        EXPECT_STREQ(path, name.device) << name.comName;
    }
}

TEST_F(WithoutDeviceDir, AnyOtherNameMapsToNothing) {
    for (const char* comName : {"COM", "COM0", "COM00", "COM01", "COM-1", "COM+1", "COM 1", "COM1 ", "COM1x",
                                "COMx", "com1", "CON1", "1", "", "COM99999999999999999999"}) {
        char path[64];
        EXPECT_FALSE(serial::DevicePath(comName, path, sizeof path)) << '"' << comName << '"';
    }
}

// The settings file shows the line as "#TEVGATE_DEVICE_DIR=": uncommented as it is, it sets nothing.
TEST_F(WithoutDeviceDir, AnEmptyDeviceDirCountsAsUnset) {
    setenv(kDeviceDirVariable, "", 1);
    char path[64];
    EXPECT_TRUE(serial::DevicePath("COM2", path, sizeof path));
    EXPECT_STREQ(path, "/dev/ttyS1");
    EXPECT_FALSE(serial::DevicePath("COM02", path, sizeof path));
}

TEST_F(WithoutDeviceDir, ADeviceThatDoesNotFitMapsToNothing) {
    char path[sizeof "/dev/ttyS0"];
    EXPECT_TRUE(serial::DevicePath("COM1", path, sizeof path));
    EXPECT_FALSE(serial::DevicePath("COM11", path, sizeof path));
}

}  // namespace
