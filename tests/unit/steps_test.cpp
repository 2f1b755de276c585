/*
 * These tests check how plan text becomes typed steps. plan_steps splits a plan into Step records
 * with a host, an op, a join and op-specific fields, and refuses the whole plan if any part is
 * unsupported. A step then goes out through step_to_json and is read back by read_handed_step,
 * which checks every value again and names the step id in its errors. Other tests cover
 * outcome_to_json's status field and class_driver's mapping from a device class to a driver.
 */
#include "devices/steps.hpp"

#include <gtest/gtest.h>

namespace tavrix::devices {
namespace {

TEST(PlanSteps, EveryPlanAMountOrUnmountMakesSplitsIntoTypedSteps) {
  // Parts are separated by " ; " or " && ", and a leading [host] sets the host for that part and
  // any following parts that name none.
  const auto steps = plan_steps(
      "[laptop] usbipd bind --busid 2-4 ; tavrix-desktop tunnel --reverse --expose laptop:3240 ; "
      "[this-container] usbip attach -r 127.0.0.1 -b 2-4 && usbip detach (device 2E8A:0003)");
  ASSERT_TRUE(steps) << steps.error();
  ASSERT_EQ(steps->size(), 4u);
  const Step& bind = (*steps)[0];
  EXPECT_EQ(bind.host, "laptop");
  EXPECT_EQ(bind.op, StepOp::usbipd_bind);
  // The first part always gets StepJoin::first; the join of each later part comes from the
  // separator before it.
  EXPECT_EQ(bind.join, StepJoin::first);
  EXPECT_EQ(bind.bus_id, "2-4");
  EXPECT_EQ(bind.command, "usbipd bind --busid 2-4");
  const Step& tunnel = (*steps)[1];
  EXPECT_EQ(tunnel.host, "laptop") << "a part without a bracket runs where the one before ran";
  EXPECT_EQ(tunnel.op, StepOp::tunnel_expose);
  // The exposed host is the name before the colon in "laptop:3240".
  EXPECT_EQ(tunnel.exposed, "laptop");
  // A part after " ; " runs whatever happened before it.
  EXPECT_EQ(tunnel.join, StepJoin::regardless);
  const Step& attach = (*steps)[2];
  EXPECT_EQ(attach.host, "this-container");
  EXPECT_EQ(attach.remote, "127.0.0.1");
  EXPECT_EQ(attach.bus_id, "2-4");
  const Step& detach = (*steps)[3];
  // A part after " && " runs only if the part before it was done.
  EXPECT_EQ(detach.join, StepJoin::if_done);
  EXPECT_EQ(detach.op, StepOp::usbip_detach);
  // VID and PID are read as hex from "(device 2E8A:0003)", so 2E8A becomes 0x2E8A.
  EXPECT_EQ(detach.vid, 0x2E8A);
  EXPECT_EQ(detach.pid, 0x0003);
}

TEST(PlanSteps, WhatNoAgentMayRunIsRefusedWhole) {
  // Each error quotes the whole plan step it comes from. In the second row, "2-4; reboot" has no
  // space before the ';', so it is not a separator; it stays part of the bus id, which is then
  // refused.
  const std::pair<const char*, const char*> cases[] = {
      {"[laptop] usbipd bind --busid ?", "plan step \"[laptop] usbipd bind --busid ?\": bus id \"?\" is not a USB bus-port path"},
      {"[laptop] usbipd bind --busid 2-4; reboot",
       "plan step \"[laptop] usbipd bind --busid 2-4; reboot\": bus id \"2-4; reboot\" is not a USB bus-port path"},
      {"[nowhere] usbipd bind --busid 2-4",
       "plan step \"[nowhere] usbipd bind --busid 2-4\": host \"nowhere\" is not a host of the mesh"},
      {"[azure-wsl2] usbip attach -r 10.0.0.5 -b 1-1",
       "plan step \"[azure-wsl2] usbip attach -r 10.0.0.5 -b 1-1\": remote \"10.0.0.5\" is neither a host of the "
       "mesh nor 127.0.0.1"},
      {"[laptop-wsl2] flash 0483:374B", "plan step \"[laptop-wsl2] flash 0483:374B\": no agent carries out this command"},
      {"[laptop-wsl2] usb reset ioctl on 0483:37 (detach+reattach)",
       "plan step \"[laptop-wsl2] usb reset ioctl on 0483:37 (detach+reattach)\": \"0483:37\" is not VID:PID"},
      {"usbipd bind --busid 2-4", "plan step \"usbipd bind --busid 2-4\": the first step names no host"},
      {"[laptop] usbip detach (device 2E8A:00G3)",
       "plan step \"[laptop] usbip detach (device 2E8A:00G3)\": \"2E8A:00G3\" is not VID:PID"},
  };
  for (const auto& [plan, error] : cases) {
    SCOPED_TRACE(plan);
    const auto steps = plan_steps(plan);
    // Any refused part fails the whole plan; no partial list of steps is returned.
    ASSERT_FALSE(steps);
    EXPECT_EQ(steps.error(), error);
  }
}

TEST(PlanSteps, AHandedStepIsReadBackAndCheckedAgain) {
  const auto steps = plan_steps("[azure-wsl2] usbip attach -r workcell-rpi-001 -b 1-1.2 ; usbip detach (device 1A86:7523)");
  ASSERT_TRUE(steps);
  for (const Step& step : *steps) {
    // Each step goes out as JSON under the id "s1-1" and must read back to the same Step.
    const auto read = read_handed_step(step_to_json(step, "s1-1"));
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->id, "s1-1");
    Step expected = step;
    expected.join = StepJoin::first;  // order is the dashboard's business, not the agent's
    EXPECT_EQ(read->step, expected);
  }
  // A valid step with one field changed afterwards must be refused on reading, with "step <id>:"
  // in front of the error.
  Json forged = step_to_json((*steps)[0], "s1-2");
  forged["bus_id"] = "1-1 ; rm -rf /";
  EXPECT_EQ(read_handed_step(forged).error(), "step s1-2: bus id \"1-1 ; rm -rf /\" is not a USB bus-port path");
  forged["op"] = "shell";
  // The bus id is still the refused one here, yet the error names the op, so the op is checked
  // before the bus id.
  EXPECT_EQ(read_handed_step(forged).error(), "step s1-2: unknown op \"shell\"");
}

TEST(PlanSteps, ADetachCarriesTheImportsBusIdAndRemoteWhenKnown) {
  const auto steps = plan_steps("[laptop-wsl2] usbip detach (device 2E8A:0003)");
  ASSERT_TRUE(steps);
  // A detach planned from text has neither a bus id nor a remote; the rows below add them one at a
  // time.
  const Step plain = (*steps)[0];
  const struct {
    const char* what;
    std::string bus_id;
    std::string remote;
  } cases[] = {
      {"from an older dashboard: neither", "", ""},
      {"the bus id alone", "2-4", ""},
      {"both", "1-1.2", "workcell-rpi-001"},
      {"through the tunnel", "2-4", "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Step step = plain;
    step.bus_id = c.bus_id;
    step.remote = c.remote;
    const Json json = step_to_json(step, "s4-1");
    // An empty bus id or remote goes out as JSON null and reads back as an empty string.
    EXPECT_EQ(json["bus_id"], c.bus_id.empty() ? Json(nullptr) : Json(c.bus_id));
    EXPECT_EQ(json["remote"], c.remote.empty() ? Json(nullptr) : Json(c.remote));
    const auto read = read_handed_step(json);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->step, step);
  }

  // When given, each is held to what an attach takes.
  const struct {
    const char* key;
    Json value;
    const char* error;
  } forged[] = {
      {"bus_id", "2-4 ; reboot", "step s4-2: bus id \"2-4 ; reboot\" is not a USB bus-port path"},
      {"bus_id", "-p", "step s4-2: bus id \"-p\" is not a USB bus-port path"},
      {"remote", "10.0.0.5", "step s4-2: remote \"10.0.0.5\" is neither a host of the mesh nor 127.0.0.1"},
  };
  // Each row starts again from the plain detach and forges a single key.
  for (const auto& f : forged) {
    SCOPED_TRACE(f.error);
    Json json = step_to_json(plain, "s4-2");
    json[f.key] = f.value;
    const auto read = read_handed_step(json);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), f.error);
  }
}

TEST(StepOutcomes, TheStatusOnTheWire) {
  const struct {
    StepOutcome outcome;
    const char* status;
  } cases[] = {
      {{.done = true}, "done"},
      {{.done = false}, "failed"},
      {{.done = true, .skipped = true}, "skipped"},
      // Skipped means done as well; without done it failed.
      {{.done = false, .skipped = true}, "failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // The arguments are the host, the step id and the outcome.
    const Json json = outcome_to_json("laptop", "s5-1", c.outcome);
    // Skipped takes priority over done, and failed is reported whenever done is false.
    EXPECT_EQ(json["status"], c.status);
    EXPECT_EQ(json["exit_status"], nullptr);
    // exit_status is present but null, and the object has exactly five keys.
    EXPECT_EQ(json.size(), 5u) << json.dump();  // nothing more on the wire for it
  }
}

TEST(PlanSteps, TheDeviceOperationsPlansAreStepsOnTheHostWhereTheDeviceIs) {
  struct Case {
    const char* plan;
    std::vector<StepOp> ops;
    std::vector<StepJoin> joins;
  };
  const Case cases[] = {
      {"[laptop-wsl2] usb reset ioctl on 0483:374B (detach+reattach)", {StepOp::usb_reset}, {StepJoin::first}},
      {"[laptop-wsl2] lsusb -v -d 0483:374B + enumerate/echo health check", {StepOp::usb_test}, {StepJoin::first}},
      {"[laptop-wsl2] echo <driver> > driver_override ; rebind 0483:374B", {StepOp::class_override}, {StepJoin::first}},
      {"[laptop-wsl2] modprobe usbmon ; capture usbmonX for 0483:374B \u2192 pcap",
       {StepOp::usbmon_load, StepOp::usb_sniff},
       {StepJoin::first, StepJoin::regardless}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plan);
    const auto steps = plan_steps(c.plan);
    ASSERT_TRUE(steps) << steps.error();
    ASSERT_EQ(steps->size(), c.ops.size());
    for (std::size_t i = 0; i < c.ops.size(); ++i) {
      const Step& step = (*steps)[i];
      EXPECT_EQ(step.host, "laptop-wsl2");
      EXPECT_EQ(step.op, c.ops[i]);
      EXPECT_EQ(step.join, c.joins[i]);
      // Loading usbmon concerns no device, so it has no VID, PID, driver or seconds to check.
      if (step.op == StepOp::usbmon_load) continue;
      EXPECT_EQ(step.vid, 0x0483);
      EXPECT_EQ(step.pid, 0x374B);
      // Defaults the dashboard replaces with the request's class and seconds.
      EXPECT_EQ(step.driver, step.op == StepOp::class_override ? "usbhid" : "");
      // For example, the capture step planned as "capture usbmonX for 0483:374B" carries 10
      // seconds until the dashboard replaces it.
      EXPECT_EQ(step.seconds, step.op == StepOp::usb_sniff ? 10 : 0);
      const auto read = read_handed_step(step_to_json(step, "s2-1"));
      ASSERT_TRUE(read) << read.error();
      Step expected = step;
      expected.join = StepJoin::first;
      EXPECT_EQ(read->step, expected);
    }
  }
  // class_driver maps a class name to its driver name.
  EXPECT_EQ(class_driver("storage"), "usb-storage");
  EXPECT_EQ(class_driver("serial"), "cdc_acm");
  EXPECT_EQ(class_driver("hid"), "usbhid");
  // A driver name is not a class name, so "usbhid" gives nullopt.
  EXPECT_EQ(class_driver("usbhid"), std::nullopt);
}

TEST(PlanSteps, AHandedDeviceOperationHasItsValuesCheckedAgain) {
  auto steps = plan_steps("[azure-wsl2] modprobe usbmon ; capture usbmonX for 1A86:7523 \u2192 pcap");
  ASSERT_TRUE(steps);
  // Index 1 is the capture step; index 0 is the modprobe step.
  const Json sniff = step_to_json((*steps)[1], "s3-1");
  auto override_steps = plan_steps("[azure-wsl2] echo <driver> > driver_override ; rebind 1A86:7523");
  ASSERT_TRUE(override_steps);
  const Json rebind = step_to_json((*override_steps)[0], "s3-2");
  const struct {
    Json base;
    const char* key;
    Json value;
    const char* error;
  } cases[] = {
      {sniff, "seconds", 61, "step s3-1: a capture of 61 seconds is outside 1 to 60"},
      {sniff, "seconds", 0, "step s3-1: a capture of 0 seconds is outside 1 to 60"},
      {sniff, "seconds", "10", "step s3-1: seconds is not a whole number"},
      {sniff, "serial", "A\nB", "step s3-1: serial is longer than 255 bytes, not UTF-8 or holds control characters"},
      {rebind, "driver", "../../bin/sh", "step s3-2: driver \"../../bin/sh\" is none of usbhid, usb-storage, cdc_acm"},
      {rebind, "driver", nullptr, "step s3-2: driver \"\" is none of usbhid, usb-storage, cdc_acm"},
      {rebind, "vid", 70000, "step s3-2: vid is not a 16-bit number"},
  };
  // Each row copies a valid step, overwrites one key and expects that key's exact error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    Json forged = c.base;
    forged[c.key] = c.value;
    const auto read = read_handed_step(forged);
    ASSERT_FALSE(read);
    // Types are checked too: "10" as a string is refused even though 10 is within range, and a
    // null driver is reported as "".
    EXPECT_EQ(read.error(), c.error);
  }
}

}  // namespace
}  // namespace tavrix::devices
