// Tests of the sampler-description grammar (keyword table, order, the split rule and its warnings) and of
// the two text-splitting helpers.
#include "assets/sampler_desc.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/memory_globals.h"
#include "core/testing/test_logger.h"

namespace qor {
namespace {

using testing::CapturingLogger;

// Expected outcome of one description: the filter, the anisotropy, the address mode that all three
// axes must share, and the number of log messages.
struct DescCase {
  const char* name;
  ESamplerFilter filter;
  uint8_t anisotropy;
  ESamplerAddressMode address;
  size_t warnings;
};

TEST(SamplerDesc, DescriptionsGiveTheirFields) {
  using F = ESamplerFilter;
  using A = ESamplerAddressMode;
  // "Linear_Wrap" warns twice because matching is case-sensitive. In "linear__clamp" the split
  // stops at the empty field, so clamp never applies. "mirror_once" splits into mirror plus an
  // unknown "once".
  const DescCase cases[] = {
      {"linear_wrap", F::Linear, 1, A::Wrap, 0},
      {"default_sampler", F::Linear, 1, A::Wrap, 0},
      {"", F::Linear, 1, A::Wrap, 0},
      {nullptr, F::Linear, 1, A::Wrap, 0},
      {"aniso16_mirror", F::Anisotropic, 16, A::Mirror, 0},
      {"linear_clamp_sampler", F::Linear, 1, A::Clamp, 0},
      {"nearest_repeat", F::Point, 1, A::Wrap, 0},
      {"point_wrap", F::Point, 1, A::Wrap, 0},
      {"aniso8_linear", F::Linear, 8, A::Wrap, 0},
      {"linear_point", F::Point, 1, A::Wrap, 0},
      {"aniso4_border", F::Anisotropic, 4, A::Border, 0},
      {"Linear_Wrap", F::Linear, 1, A::Wrap, 2},
      {"linear__clamp", F::Linear, 1, A::Wrap, 0},
      {"_clamp", F::Linear, 1, A::Wrap, 0},
      {"clamp_", F::Linear, 1, A::Clamp, 0},
      {"mirror-once", F::Linear, 1, A::MirrorOnce, 0},
      {"mirror_once", F::Linear, 1, A::Mirror, 1},
  };
  for (const DescCase& c : cases) {
    CapturingLogger log;
    SamplerDesc d;
    // Setting non-default values first shows that parsing resets fields that no keyword touches.
    d.filter = ESamplerFilter::Point;  // every field is overwritten
    d.maxLod = 3;
    parse_sampler_desc(c.name, d);
    const char* label = c.name != nullptr ? c.name : "(null)";
    EXPECT_EQ(d.filter, c.filter) << label;
    EXPECT_EQ(d.maxAnisotropy, c.anisotropy) << label;
    EXPECT_EQ(d.addressU, c.address) << label;
    EXPECT_EQ(d.addressV, c.address) << label;
    EXPECT_EQ(d.addressW, c.address) << label;
    EXPECT_EQ(d.minLod, 0) << label;
    EXPECT_EQ(d.maxLod, 15) << label;
    // Only unknown keywords log, so the message count equals the count of unknown fields.
    EXPECT_EQ(log.messages.size(), c.warnings) << label;
  }
}

TEST(SamplerDesc, UnknownKeywordWarnsWithItsText) {
  CapturingLogger log;
  SamplerDesc d;
  parse_sampler_desc("mirror_once", d);
  ASSERT_EQ(log.messages.size(), 1u);
  EXPECT_EQ(log.messages[0].level, ELogLevel::Warning);
  EXPECT_EQ(log.messages[0].tag, "Sampler Factory");
  // The warning carries only the offending field, not the whole description.
  EXPECT_EQ(log.messages[0].text, "Unknown sampler keyword once.");
}

TEST(SamplerDesc, DefaultsAndAllocation) {
  SamplerDesc d;
  d.filter = ESamplerFilter::Point;
  d.borderColor = {1, 1, 1, 0};
  make_default_sampler_desc(d);
  EXPECT_EQ(d.filter, ESamplerFilter::Linear);
  EXPECT_EQ(d.borderColor, float4(0, 0, 0, 1));
  SystemAllocator heap;
  SamplerDesc* p = allocate_default_sampler_desc(&heap);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->maxLod, 15);
  EXPECT_EQ(p->addressW, ESamplerAddressMode::Wrap);
  delete_object(&heap, p);
  // With a null allocator the call is expected to log an error and return null.
  EXPECT_EQ(allocate_default_sampler_desc(nullptr), nullptr);
}

TEST(SamplerDesc, SplitTextFollowsTheSplitRule) {
  struct SplitCase {
    const char* text;
    const char* delimiter;
    std::vector<std::string> fields;
  };
  // These cases cover the empty-field stop rule and multi-character delimiters. "x:y" has no "::"
  // in it, so it stays whole.
  const SplitCase cases[] = {
      {"a_b_c", "_", {"a", "b", "c"}},  {"a__b", "_", {"a"}},       {"_a", "_", {}},
      {"a_", "_", {"a"}},               {"abc", "_", {"abc"}},      {"", "_", {}},
      {"x::y::z", "::", {"x", "y", "z"}}, {"x:y", "::", {"x:y"}},
  };
  SystemAllocator heap;
  for (const SplitCase& c : cases) {
    Vector<String> out(&heap);
    // The entry placed first must survive, which shows split_text appends.
    EXPECT_TRUE(out.push_back(String(&heap, "kept")));  // split_text appends
    ASSERT_TRUE(split_text(c.text, c.delimiter, out)) << c.text;
    ASSERT_EQ(out.size(), c.fields.size() + 1) << c.text;
    EXPECT_EQ(std::string(out[0].c_str()), "kept");
    for (size_t i = 0; i < c.fields.size(); ++i) EXPECT_EQ(std::string(out[uint32_t(i + 1)].c_str()), c.fields[i]) << c.text;
  }
}

TEST(SamplerDesc, SplitOnce) {
  struct OnceCase {
    const char* text;
    const char* head;
    const char* tail;
  };
  // head and tail start non-empty, so each case also checks that both are overwritten.
  const OnceCase cases[] = {{"a:b:c", "a", "b:c"}, {"abc", "abc", ""}, {":x", "", "x"}, {"x:", "x", ""}};
  SystemAllocator heap;
  for (const OnceCase& c : cases) {
    String head(&heap, "old"), tail(&heap, "old");
    split_once(c.text, ":", head, tail);
    EXPECT_EQ(std::string(head.c_str()), c.head) << c.text;
    EXPECT_EQ(std::string(tail.c_str()), c.tail) << c.text;
  }
}

}  // namespace
}  // namespace qor
