#include "devices/steps.hpp"

#include <gtest/gtest.h>

namespace tavrix::devices {
namespace {

TEST(PlanSteps, EveryPlanAMountOrUnmountMakesSplitsIntoTypedSteps) {
  const auto steps = plan_steps(
      "[laptop] usbipd bind --busid 2-4 ; tavrix-desktop tunnel --reverse --expose laptop:3240 ; "
      "[this-container] usbip attach -r 127.0.0.1 -b 2-4 && usbip detach (device 2E8A:0003)");
  ASSERT_TRUE(steps) << steps.error();
  ASSERT_EQ(steps->size(), 4u);
  const Step& bind = (*steps)[0];
  EXPECT_EQ(bind.host, "laptop");
  EXPECT_EQ(bind.op, StepOp::usbipd_bind);
  EXPECT_EQ(bind.join, StepJoin::first);
  EXPECT_EQ(bind.bus_id, "2-4");
  EXPECT_EQ(bind.command, "usbipd bind --busid 2-4");
  const Step& tunnel = (*steps)[1];
  EXPECT_EQ(tunnel.host, "laptop") << "a part without a bracket runs where the one before ran";
  EXPECT_EQ(tunnel.op, StepOp::tunnel_expose);
  EXPECT_EQ(tunnel.exposed, "laptop");
  EXPECT_EQ(tunnel.join, StepJoin::regardless);
  const Step& attach = (*steps)[2];
  EXPECT_EQ(attach.host, "this-container");
  EXPECT_EQ(attach.remote, "127.0.0.1");
  EXPECT_EQ(attach.bus_id, "2-4");
  const Step& detach = (*steps)[3];
  EXPECT_EQ(detach.join, StepJoin::if_done);
  EXPECT_EQ(detach.op, StepOp::usbip_detach);
  EXPECT_EQ(detach.vid, 0x2E8A);
  EXPECT_EQ(detach.pid, 0x0003);
}

TEST(PlanSteps, WhatNoAgentMayRunIsRefusedWhole) {
  const std::pair<const char*, const char*> cases[] = {
      {"[laptop] usbipd bind --busid ?", "plan step \"[laptop] usbipd bind --busid ?\": bus id \"?\" is not a USB bus-port path"},
      {"[laptop] usbipd bind --busid 2-4; reboot",
       "plan step \"[laptop] usbipd bind --busid 2-4; reboot\": bus id \"2-4; reboot\" is not a USB bus-port path"},
      {"[nowhere] usbipd bind --busid 2-4",
       "plan step \"[nowhere] usbipd bind --busid 2-4\": host \"nowhere\" is not a host of the mesh"},
      {"[azure-wsl2] usbip attach -r 10.0.0.5 -b 1-1",
       "plan step \"[azure-wsl2] usbip attach -r 10.0.0.5 -b 1-1\": remote \"10.0.0.5\" is neither a host of the "
       "mesh nor 127.0.0.1"},
      {"[laptop-wsl2] usb reset ioctl on 0483:374B (detach+reattach)",
       "plan step \"[laptop-wsl2] usb reset ioctl on 0483:374B (detach+reattach)\": no agent carries out this command"},
      {"usbipd bind --busid 2-4", "plan step \"usbipd bind --busid 2-4\": the first step names no host"},
      {"[laptop] usbip detach (device 2E8A:00G3)",
       "plan step \"[laptop] usbip detach (device 2E8A:00G3)\": \"2E8A:00G3\" is not VID:PID"},
  };
  for (const auto& [plan, error] : cases) {
    SCOPED_TRACE(plan);
    const auto steps = plan_steps(plan);
    ASSERT_FALSE(steps);
    EXPECT_EQ(steps.error(), error);
  }
}

TEST(PlanSteps, AHandedStepIsReadBackAndCheckedAgain) {
  const auto steps = plan_steps("[azure-wsl2] usbip attach -r workcell-rpi-001 -b 1-1.2 ; usbip detach (device 1A86:7523)");
  ASSERT_TRUE(steps);
  for (const Step& step : *steps) {
    const auto read = read_handed_step(step_to_json(step, "s1-1"));
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->id, "s1-1");
    Step expected = step;
    expected.join = StepJoin::first;  // order is the dashboard's business, not the agent's
    EXPECT_EQ(read->step, expected);
  }
  Json forged = step_to_json((*steps)[0], "s1-2");
  forged["bus_id"] = "1-1 ; rm -rf /";
  EXPECT_EQ(read_handed_step(forged).error(), "step s1-2: bus id \"1-1 ; rm -rf /\" is not a USB bus-port path");
  forged["op"] = "shell";
  EXPECT_EQ(read_handed_step(forged).error(), "step s1-2: unknown op \"shell\"");
}

}  // namespace
}  // namespace tavrix::devices
