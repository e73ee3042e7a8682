// The dispatch table, white box: rows whose operation has not landed never write into the
// host's block.
#include "ServiceDispatch.h"
#include "core/module_log_capture.h"

#include <avmodule/ServiceBlocks.h>
#include <avmodule/ServiceIds.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using module_test::LogCapture;

std::string InvokeLinePattern(const char* name) {
  // The pattern has the service name, two spaces, and a time of any digits.
  return std::string("AVModule::Invoke - ") + name + R"(  time = \d+ )";
}

// Every row not yet working is called on a block whose bytes follow the pattern 0xA5 ^ index, with
// guards on both sides. Any write, inside the block or past it, changes the bytes. Each such row
// must return 0, name what it waits for, and log one Invoke line.
TEST(DispatchTableTest, RowsNotWorkingYetLeaveTheWholeBlockUntouched) {
  constexpr size_t kGuard = 7;  // odd, so the block is also unaligned
  size_t checked = 0;
  for (const ServiceRow& row : ServiceDispatch::Rows()) {
    if (row.state == ServiceState::kWorking) continue;
    SCOPED_TRACE(avmodule::ServiceName(row.id));
    std::vector<uint8_t> memory(kGuard + row.blockBytes + kGuard);
    for (size_t i = 0; i < memory.size(); ++i) memory[i] = static_cast<uint8_t>(0xA5 ^ i);
    const std::vector<uint8_t> before = memory;
    LogCapture log;
    EXPECT_EQ(ServiceDispatch::Invoke(row.id, memory.data() + kGuard), 0);
    EXPECT_EQ(memory, before);
    EXPECT_NE(row.waitsFor[0], '\0');
    // The out-mic mute row logs its name without the time field, as the next test shows.
    if (row.id != SERVICE_MIXER_SET_OUTMIC_MUTE) {
      EXPECT_EQ(log.CountMatching(InvokeLinePattern(avmodule::ServiceName(row.id))), 1u);
    }
    ++checked;
  }
  // At least one row must have been checked.
  EXPECT_GT(checked, 0u);
}

TEST(DispatchTableTest, OutMicMuteLogsItsNameWithoutATime) {
  LogCapture log;
  avmodule::MixerFlagBlock block{};
  ServiceDispatch::Invoke(SERVICE_MIXER_SET_OUTMIC_MUTE, &block);
  EXPECT_EQ(log.Count("AVModule::Invoke - SERVICE_MIXER_SET_OUTMIC_MUTE"), 1u);
}

}  // namespace
