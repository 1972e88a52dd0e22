// Tests of the timestamp queries: a dispatch measured between two timestamps takes time, a query whose end was
// never recorded (or was recorded again from its beginning) or whose recording was never submitted reads zeros,
// and a result is read only once.
#include <gtest/gtest.h>

#include "core/testing/test_logger.h"
#include "gfx/testing/shader_test_env.h"
#include "gfx/vulkan/vk_command_buffer.h"
#include "gfx/vulkan/vk_queries.h"

namespace qor {
namespace {

using namespace testing;  // test shader ids
using QueryTest = ShaderGpuTest;

TEST(TimeQueryTicks, ElapsedMicrosecondsTruncateTheNanoseconds) {
  struct Case { uint64_t begin, end; float period; uint64_t expected; };
  const Case cases[] = {
      {1000, 4500, 1.0f, 3},            // 3500 ns
      {0, 999, 1.0f, 0},
      {0, 1000, 1.0f, 1},
      {10, 10, 52.08f, 0},
      {0, 1000000, 0.5f, 500},
      {0xFFFFFFFFFFFFFF00ull, 0x100ull, 4.0f, 2},  // a wrapped counter: 512 ticks of 4 ns
  };
  for (const Case& c : cases)
    EXPECT_EQ(vk_backend::elapsed_microseconds(c.begin, c.end, c.period), c.expected) << c.begin << ".." << c.end;
}

TEST_F(QueryTest, TimestampsAroundADispatchMeasureItsTime) {
  ComputeShader* cs = compute(test_write_buffer);
  TimeQuery* query = create_time_query(device);
  ASSERT_NE(query, nullptr);
  const uint32_t count = 1u << 20;  // enough work for the software driver to take well over a microsecond
  GraphicsBuffer* out = create_buffer(device, uint64_t(count) * 4, 4, EBufferType::DeviceLocal, 0, "out");
  const Constants k = constants({count, 0, 1});
  run([&] {
    cmdb_begin_time_query(cmd, query);
    cmdb_set_compute_shader_buffer(cmd, cs, "_OutputBufferRW", out);
    cmdb_set_compute_shader_constants(cmd, cs, &k);
    cmdb_dispatch(cmd, cs, count / 64, 1, 1, true);
    cmdb_end_time_query(cmd, query);
  });
  uint64_t begin = 0, end = 0, elapsed = 0;
  get_time_query_result(query, &begin, &end, &elapsed);
  EXPECT_GT(end, begin);
  EXPECT_GT(elapsed, 0u);
  EXPECT_EQ(elapsed, uint64_t(double(end - begin) * double(device->mTimestampPeriod)) / 1000);
  // Read once: a second read reports zeros.
  get_time_query_result(query, &begin, &end, &elapsed);
  EXPECT_EQ(begin + end + elapsed, 0u);
  destroy_buffer(out);
  destroy_time_query(query);
  destroy_compute_shader(cs);
}

TEST_F(QueryTest, AQueryNeverEndedReadsZeros) {
  TimeQuery* query = create_time_query(device);
  ASSERT_NE(query, nullptr);
  uint64_t begin = 7, end = 7, elapsed = 7;
  get_time_query_result(query, &begin, &end, &elapsed);  // never recorded
  EXPECT_EQ(begin + end + elapsed, 0u);
  run([&] { cmdb_begin_time_query(cmd, query); });  // begun, never ended
  begin = end = elapsed = 7;
  get_time_query_result(query, &begin, &end, &elapsed);
  EXPECT_EQ(begin + end + elapsed, 0u);
  run([&] {
    cmdb_begin_time_query(cmd, query);
    cmdb_end_time_query(cmd, query);
    cmdb_begin_time_query(cmd, query);  // begun again after an end that was not read
  });
  begin = end = elapsed = 7;
  get_time_query_result(query, &begin, &end, &elapsed);
  EXPECT_EQ(begin + end + elapsed, 0u);
  destroy_time_query(query);
}

// A recording that is not submitted never resets or writes the query: reading it would read queries the GPU
// never touched (the driver answers "not ready", a validation layer reports uninitialised queries). It reads
// zeros without an error, and the next submitted recording measures again.
TEST_F(QueryTest, AQueryWhoseRecordingWasNotSubmittedReadsZerosWithoutAnError) {
  TimeQuery* query = create_time_query(device);
  ASSERT_NE(query, nullptr);
  begin_command_buffer(cmd);
  cmdb_begin_time_query(cmd, query);
  cmdb_end_time_query(cmd, query);
  vk_backend::refuse_recording(cmd);  // as a command that recorded nothing does
  end_command_buffer(cmd);
  {
    qor::testing::CapturingLogger refusal;
    EXPECT_FALSE(submit_and_wait(queue, cmd));
  }
  uint64_t begin = 7, end = 7, elapsed = 7;
  {
    qor::testing::CapturingLogger logger(uint8_t(ELogLevel::Error));
    get_time_query_result(query, &begin, &end, &elapsed);
    EXPECT_TRUE(logger.messages.empty()) << logger.messages.front().text;
  }
  EXPECT_EQ(begin + end + elapsed, 0u);
  run([&] {
    cmdb_begin_time_query(cmd, query);
    cmdb_end_time_query(cmd, query);
  });
  get_time_query_result(query, &begin, &end, &elapsed);
  EXPECT_GE(end, begin);
  EXPECT_NE(end, 0u);
  destroy_time_query(query);
}

}  // namespace
}  // namespace qor
