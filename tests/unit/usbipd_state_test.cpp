#include "devices/usbipd_state.hpp"

#include <gtest/gtest.h>

namespace tavrix::devices {
namespace {

// What `usbipd.exe state` prints on the laptop: a device with a serial number,
// one without (Windows made up its last segment), one attached to WSL, a
// remembered one that is not plugged in, and one whose InstanceId is not a
// USB device's.
constexpr const char* kState = R"json({
  "Devices": [
    {"BusId": "2-4", "ClientIPAddress": null, "ClientWslInstance": null, "Description": "USB Mass Storage Device",
     "InstanceId": "USB\\VID_2E8A&PID_0003\\E660C0D1C7332A28", "IsForced": false, "PersistedGuid": null,
     "StubInstanceId": null},
    {"BusId": "2-3", "ClientWslInstance": null, "Description": "Silicon Labs CP210x USB to UART Bridge (COM5)",
     "InstanceId": "USB\\VID_10C4&PID_EA60\\6&2C4B4A0E&0&3"},
    {"BusId": "2-1", "ClientIPAddress": "172.28.0.2", "ClientWslInstance": "Ubuntu",
     "Description": "ST-Link Debug, USB Mass Storage Device", "InstanceId": "USB\\VID_0483&PID_374B\\066BFF495054"},
    {"BusId": null, "ClientWslInstance": null, "Description": "USB Serial Device (COM3)",
     "InstanceId": "USB\\VID_1A86&PID_7523\\5&1A2B3C4D&0&2", "PersistedGuid": "0c1f2d9e-..."},
    {"BusId": "2-7", "ClientWslInstance": null, "Description": "Root hub", "InstanceId": "ROOT_HUB30"}
  ]
})json";

TEST(UsbipdState, EveryPluggedInDeviceOfTheWindowsMachine) {
  auto state = parse_usbipd_state(kState, "laptop");
  ASSERT_TRUE(state.has_value()) << state.error();
  ASSERT_EQ(state->devices.size(), 3u);

  const Device& rp2040 = state->devices[0];
  EXPECT_EQ(rp2040, (Device{.id = "laptop:2e8a:0003",
                            .name = "USB Mass Storage Device",
                            .vid = 0x2E8A,
                            .pid = 0x0003,
                            .serial = "E660C0D1C7332A28",
                            .device_class = "USB device",
                            .bus_id = "2-4",
                            .source_id = "laptop",
                            .source_label = "Pelloran's laptop (Windows)",
                            .location = "local",
                            .mounted_on = std::nullopt,
                            .demo = false}));

  const Device& cp2102 = state->devices[1];
  EXPECT_EQ(cp2102.id, "laptop:10c4:ea60");
  EXPECT_EQ(cp2102.serial, std::nullopt);  // "6&2C4B4A0E&0&3" is Windows' own
  EXPECT_EQ(cp2102.bus_id, "2-3");
  EXPECT_EQ(cp2102.mounted_on, std::nullopt);

  const Device& stlink = state->devices[2];
  EXPECT_EQ(stlink.id, "laptop:0483:374b");
  EXPECT_EQ(stlink.name, "ST-Link Debug, USB Mass Storage Device");
  EXPECT_EQ(stlink.serial, "066BFF495054");
  EXPECT_EQ(stlink.mounted_on, "laptop-wsl2");  // attached to WSL

  // The remembered device is left out without a word; the root hub is told.
  EXPECT_EQ(state->skipped, std::vector<std::string>{
                                "usbipd.exe state: device 5 (BusId 2-7) left out: InstanceId is not of the form "
                                "USB\\VID_xxxx&PID_xxxx\\..."});
}

TEST(UsbipdState, TheAzureMachineMountsIntoItsOwnWsl) {
  auto state = parse_usbipd_state(kState, "azure-vm");
  ASSERT_TRUE(state.has_value());
  ASSERT_EQ(state->devices.size(), 3u);
  EXPECT_EQ(state->devices[2].id, "azure-vm:0483:374b");
  EXPECT_EQ(state->devices[2].mounted_on, "azure-wsl2");
  EXPECT_EQ(state->devices[2].location, "cloud");
  EXPECT_EQ(wsl_host_of("laptop"), "laptop-wsl2");
  EXPECT_EQ(wsl_host_of("workcell-rpi-001"), std::nullopt);
}

TEST(UsbipdState, AttachedToWslInEitherVersionsWords) {
  const struct {
    const char* members;  // besides BusId, Description and InstanceId
    bool attached;
  } cases[] = {
      {R"("ClientWslInstance":"Ubuntu")", true},                            // before usbipd-win 4
      {R"("IsWslAttached":true,"ClientIPAddress":"172.28.0.2")", true},     // usbipd-win 4 and later
      {R"("IsWslAttached":true,"ClientWslInstance":null)", true},
      {R"("IsWslAttached":false,"ClientIPAddress":"192.168.1.20")", false},  // attached, but not to WSL
      {R"("IsWslAttached":false)", false},
      {R"("ClientWslInstance":null)", false},
      {R"("ClientWslInstance":"")", false},
      {R"("IsWslAttached":"true")", false},
      {R"("IsWslAttached":null)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.members);
    auto state = parse_usbipd_state(std::string(R"({"Devices":[{"BusId":"2-1","Description":"ST-Link",)") +
                                        R"("InstanceId":"USB\\VID_0483&PID_374B\\066BFF495054",)" + c.members + "}]}",
                                    "laptop");
    ASSERT_TRUE(state.has_value()) << state.error();
    ASSERT_EQ(state->devices.size(), 1u);
    EXPECT_EQ(state->devices[0].mounted_on, c.attached ? std::optional<std::string>("laptop-wsl2") : std::nullopt);
  }
}

TEST(UsbipdState, EntriesThatDoNotParseAreLeftOutOneByOne) {
  const struct {
    const char* entry;
    const char* skipped;  // nullptr: kept
  } cases[] = {
      {R"({"BusId":"1-2","Description":"Pad","InstanceId":"USB\\VID_046d&PID_c52b\\5&3"})", nullptr},
      {R"({"BusId":"1-2","InstanceId":"USB\\VID_046D&PID_C52B\\X"})", nullptr},  // no Description: the ids
      {R"({"BusId":"1-2","Description":"x","InstanceId":"USB\\VID_046D&PID_C5\\X"})",
       "usbipd.exe state: device 1 (BusId 1-2) left out: InstanceId has no VID_xxxx&PID_xxxx"},
      {R"({"BusId":"1-2","Description":"x"})",
       "usbipd.exe state: device 1 (BusId 1-2) left out: InstanceId is missing or not a string"},
      {R"({"BusId":12,"Description":"x","InstanceId":"USB\\VID_046D&PID_C52B\\X"})",
       "usbipd.exe state: device 1 left out: BusId is not a string"},
      {R"({"BusId":"2-4; reboot","Description":"x","InstanceId":"USB\\VID_046D&PID_C52B\\X"})",
       "usbipd.exe state: device 1 (BusId 2-4; reboot) left out: BusId is not a USB bus-port path"},
      // The BusId is told with its control characters escaped: it cannot forge a line of its own.
      {R"({"BusId":"2-4\nOK: forged \u001b]0;x\u0007","Description":"x","InstanceId":"USB\\VID_046D&PID_C52B\\X"})",
       "usbipd.exe state: device 1 (BusId 2-4\\nOK: forged \\x1b]0;x\\x07) left out: BusId is not a USB bus-port path"},
      {R"("2-4")", "usbipd.exe state: device 1 left out: not an object"},
      {R"({"Description":"never plugged in","InstanceId":"USB\\VID_046D&PID_C52B\\X"})", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    auto state = parse_usbipd_state(std::string(R"({"Devices":[)") + c.entry + "]}", "laptop");
    ASSERT_TRUE(state.has_value()) << state.error();
    if (c.skipped) {
      EXPECT_TRUE(state->devices.empty());
      EXPECT_EQ(state->skipped, std::vector<std::string>{c.skipped});
    } else {
      EXPECT_TRUE(state->skipped.empty());
    }
  }
  auto unnamed = parse_usbipd_state(std::string(R"({"Devices":[)") + cases[1].entry + "]}", "laptop");
  ASSERT_EQ(unnamed->devices.size(), 1u);
  EXPECT_EQ(unnamed->devices[0].name, "046D:C52B device");
  EXPECT_EQ(unnamed->devices[0].serial, "X");
}

TEST(UsbipdState, AStateThatCannotBeReadFailsTheScan) {
  EXPECT_EQ(parse_usbipd_state("", "laptop").error().rfind("usbipd.exe state: not JSON: ", 0), 0u);
  EXPECT_EQ(parse_usbipd_state("usbipd: error: Unrecognized command", "laptop").error().rfind(
                "usbipd.exe state: not JSON: ", 0),
            0u);
  EXPECT_EQ(parse_usbipd_state(R"({"Devices":{}})", "laptop").error(), "usbipd.exe state: no Devices array");
  // The parser's quote of what it read comes without raw control characters.
  const std::string quoted = parse_usbipd_state("{\"Devices\": \"x\x7f\xc2\x9b" "2J", "laptop").error();
  EXPECT_EQ(quoted.find_first_of("\x1b\x7f\n"), std::string::npos) << quoted;
  EXPECT_EQ(quoted.find("\xc2\x9b"), std::string::npos) << quoted;
  EXPECT_EQ(parse_usbipd_state(R"([])", "laptop").error(), "usbipd.exe state: no Devices array");
  // A byte order mark before the document is not an error, nor are Windows line ends.
  auto with_bom = parse_usbipd_state("\xEF\xBB\xBF{\r\n\"Devices\": []\r\n}\r\n", "laptop");
  ASSERT_TRUE(with_bom.has_value());
  EXPECT_TRUE(with_bom->devices.empty());
}

TEST(UsbipdState, AttachedWhileAnyClientHasTheDevice) {
  auto state = parse_usbipd_state(kState, "laptop");
  ASSERT_TRUE(state.has_value());
  ASSERT_EQ(state->devices.size(), 3u);
  EXPECT_FALSE(state->devices[0].attached);  // ClientIPAddress null
  EXPECT_FALSE(state->devices[1].attached);  // ClientIPAddress left out
  EXPECT_TRUE(state->devices[2].attached);   // attached to WSL

  // Attached to another host of the mesh: in use, but not by this machine's WSL2.
  auto remote = parse_usbipd_state(R"({"Devices":[{"BusId":"2-4","ClientIPAddress":"10.0.0.7",)"
                                    R"("ClientWslInstance":null,"InstanceId":"USB\\VID_2E8A&PID_0003\\E660C0D1C7332A28",)"
                                    R"("PersistedGuid":"9b1e3c52-0d4f-4c1a-9e55-2f0c6a7b8d91"}]})",
                                    "laptop");
  ASSERT_TRUE(remote.has_value()) << remote.error();
  ASSERT_EQ(remote->devices.size(), 1u);
  EXPECT_TRUE(remote->devices[0].attached);
  EXPECT_EQ(remote->devices[0].mounted_on, std::nullopt);
}

TEST(UsbipdState, SharedWhileBoundWithAPersistedGuid) {
  const struct {
    const char* text;
    const char* bus_id;
    bool shared;
  } cases[] = {
      {kState, "2-4", false},  // PersistedGuid null
      {kState, "2-1", false},  // no PersistedGuid member
      {kState, "9-9", false},  // not plugged in
      {R"({"Devices":[{"BusId":"2-4","PersistedGuid":"9b1e3c52-0d4f-4c1a-9e55-2f0c6a7b8d91"}]})", "2-4", true},
      {"\xEF\xBB\xBF{\"Devices\":[{\"BusId\":\"2-4\",\"PersistedGuid\":\"9b1e\"}]}", "2-4", true},
      // Remembered but not plugged in: no BusId to match.
      {R"({"Devices":[{"BusId":null,"PersistedGuid":"0c1f2d9e"}]})", "2-4", false},
      {"not json", "2-4", false},
      {R"({"Devices":{}})", "2-4", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(usbipd_shares(c.text, c.bus_id), c.shared);
  }
}

}  // namespace
}  // namespace tavrix::devices
