// Tests of StringId hashing, the StringCache (storage, aliases, formats, exact-length copies), its global
// wrappers and the Singleton pattern, including the module's start-up and shutdown order.
#include "core/string_cache.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/memory_globals.h"
#include "core/testing/counting_allocator.h"
#include "core/testing/test_logger.h"

namespace qor {
namespace {

using testing::CapturingLogger;
using testing::CountingAllocator;

StringId id_of(const char* text) { return string_id(text, static_cast<uint32_t>(std::strlen(text))); }

TEST(StringId, Fnv1aOverSignExtendedBytes) {
  struct Case { const char* text; StringId expected; };
  const Case cases[] = {
      {"", 0xcbf29ce484222325ull},             // the offset basis
      {"a", 0xaf63dc4c8601ec8cull},            // published FNV-1a 64
      {"foobar", 0x85944171f73967e8ull},       // published FNV-1a 64
      {"\xC3", 0x509c4db379fe5ad2ull},         // XORed in as 0xFFFFFFFFFFFFFFC3
      {"caf\xC3\xA9", 0x481c8e3acef6bb89ull},
  };
  for (const Case& c : cases) EXPECT_EQ(id_of(c.text), c.expected) << c.text;
  EXPECT_NE(id_of("\xC3"), 0xaf647e4c8602ffd2ull);  // textbook FNV-1a of the byte 0xC3
  static_assert(string_id("a", 1) == 0xaf63dc4c8601ec8cull, "usable at compile time");
}

TEST(StringId, LowerCaseIdIsAsciiOnlyAndLocaleFree) {
  struct Case { const char* text; const char* lowered; };
  const Case cases[] = {{"ABC", "abc"}, {"Mixed_Case-9", "mixed_case-9"}, {"@[`{", "@[`{"},
                        {"\xC0\xC9Z", "\xC0\xC9z"}, {"", ""}};
  const char* previous = std::setlocale(LC_CTYPE, nullptr);
  const std::string saved = previous ? previous : "C";
  std::setlocale(LC_CTYPE, "C.UTF-8");  // whatever the locale, only A-Z change
  for (const Case& c : cases) {
    const uint32_t n = static_cast<uint32_t>(std::strlen(c.text));
    EXPECT_EQ(string_id_lower(c.text, n), id_of(c.lowered)) << c.text;
  }
  std::setlocale(LC_CTYPE, saved.c_str());
}

TEST(StringCache, InternLookupAndEmptyTexts) {
  CountingAllocator memory;
  StringCache cache(&memory);
  const StringId hello = cache.intern("hello");
  EXPECT_EQ(hello, id_of("hello"));
  EXPECT_STREQ(cache.lookup(hello), "hello");
  EXPECT_EQ(cache.intern("hello"), hello);  // already stored: same id, one entry
  EXPECT_EQ(cache.mStrings.size(), 1u);

  EXPECT_EQ(cache.intern(nullptr), 0u);
  const StringId empty = cache.intern("");
  EXPECT_EQ(empty, 0xcbf29ce484222325ull);
  EXPECT_TRUE(cache.contains(empty));
  EXPECT_EQ(cache.lookup(empty), empty_c_str());
  EXPECT_EQ(cache.lookup(12345), nullptr);

  EXPECT_EQ(cache.hash("Hello"), id_of("Hello"));
  EXPECT_EQ(cache.hash("Hello", 0, true), hello);
  EXPECT_EQ(cache.hash("Hello", 2), id_of("He"));
  EXPECT_EQ(cache.hash(nullptr), 0u);

  StringId out = 0;
  const char* stored = cache.intern_text("world", 0, &out);
  EXPECT_EQ(out, id_of("world"));
  EXPECT_STREQ(stored, "world");
  EXPECT_EQ(stored, cache.lookup(out));  // the cache's own copy
  EXPECT_EQ(cache.intern_text(nullptr), nullptr);
}

TEST(StringCache, InternCopiesExactlyTheGivenLength) {
  CountingAllocator memory;
  StringCache cache(&memory);
  EXPECT_EQ(cache.intern("abcdef", 3), id_of("abc"));
  EXPECT_STREQ(cache.lookup(id_of("abc")), "abc");

  // Unterminated bytes in a block of exactly their size: reading one byte more would be caught by ASan.
  char* raw = static_cast<char*>(std::malloc(4));
  std::memcpy(raw, "XyZw", 4);
  const StringId id = cache.intern(raw, 4, 0, true);
  EXPECT_EQ(id, id_of("XyZw"));
  EXPECT_STREQ(cache.lookup(id), "XyZw");
  EXPECT_STREQ(cache.lookup(id_of("xyzw")), "xyzw");
  std::free(raw);
}

TEST(StringCache, CaseInsensitiveAliases) {
  CountingAllocator memory;
  StringCache cache(&memory);
  const StringId upper = cache.intern("Abc", 0, 0, true);
  const StringId lower = id_of("abc");
  EXPECT_EQ(upper, id_of("Abc"));  // always the id of the text itself
  EXPECT_STREQ(cache.lookup(upper), "Abc");
  EXPECT_STREQ(cache.lookup(lower), "abc");
  ASSERT_NE(cache.mLowerAliases.find_value(upper), nullptr);
  EXPECT_EQ(*cache.mLowerAliases.find_value(upper), lower);

  const StringId other = cache.intern("aBC", 0, 0, true);
  const StringId plain = cache.intern("ABC");  // no alias recorded
  struct Case { StringId a, b; bool caseInsensitive, expected; };
  const Case cases[] = {
      {upper, other, true, true},   {upper, other, false, false}, {upper, lower, true, true},
      {upper, upper, false, true},  {plain, upper, true, false},  {0, 0, true, true},
      {0, upper, true, false},      {upper, id_of("abd"), true, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(cache.equals(c.a, c.b, c.caseInsensitive), c.expected) << c.a << " " << c.b << " " << c.caseInsensitive;

  EXPECT_EQ(cache.intern("lower", 0, 0, true), id_of("lower"));  // no upper-case letter: no alias
  EXPECT_EQ(cache.mLowerAliases.size(), 2u);
}

TEST(StringCache, AliasIsNotAddedToAnAlreadyStoredText) {
  CountingAllocator memory;
  StringCache cache(&memory);
  const StringId id = cache.intern("Name");
  EXPECT_EQ(cache.intern("Name", 0, 0, true), id);
  EXPECT_EQ(cache.mLowerAliases.size(), 0u);
  EXPECT_FALSE(cache.contains(id_of("name")));
}

TEST(StringCache, ContainsFollowsAliases) {
  CountingAllocator memory;
  StringCache cache(&memory);
  cache.intern("target");
  const StringId orphan = id_of("TARGET");  // an alias whose own text is not stored
  cache.mLowerAliases.find_or_insert(orphan) = id_of("target");
  EXPECT_FALSE(cache.contains(orphan));
  EXPECT_TRUE(cache.contains(orphan, true));
  EXPECT_FALSE(cache.contains(id_of("missing"), true));
}

TEST(StringCache, CallerIdIsTrustedAndFirstTextWins) {
  CountingAllocator memory;
  StringCache cache(&memory);
  EXPECT_EQ(cache.intern("first", 0, 42), 42u);
  EXPECT_EQ(cache.intern("second", 0, 42), 42u);
  EXPECT_STREQ(cache.lookup(42), "first");
}

// A prefetch is only a hint: on an empty cache, for a stored id and for an unknown one, nothing changes.
TEST(StringCache, PrefetchChangesNothing) {
  CountingAllocator memory;
  StringCache cache(&memory);
  cache.prefetch(id_of("early"));  // no storage yet
  EXPECT_EQ(cache.mStrings.size(), 0u);
  const StringId known = cache.intern("known");
  for (StringId id : {known, id_of("unknown"), StringId(0)}) cache.prefetch(id);
  EXPECT_EQ(cache.mStrings.size(), 1u);
  EXPECT_STREQ(cache.lookup(known), "known");
  EXPECT_FALSE(cache.contains(id_of("unknown")));
}

TEST(StringCache, InternFormat) {
  CountingAllocator memory;
  StringCache cache(&memory);
  const StringId formatted = cache.intern_format("%s|v%d", "mesh", 3);
  EXPECT_EQ(formatted, id_of("mesh|v3"));
  EXPECT_STREQ(cache.lookup(formatted), "mesh|v3");
  EXPECT_EQ(cache.intern("mesh|v3"), formatted);
  EXPECT_EQ(cache.intern_format("%s", ""), 0u);

  const std::string longText(600, 'q');  // longer than the formatter's stack buffer
  const StringId longId = cache.intern_format("%s!", longText.c_str());
  EXPECT_EQ(longId, id_of((longText + "!").c_str()));
  EXPECT_EQ(std::string(cache.lookup(longId)), longText + "!");
  EXPECT_EQ(cache.intern_format("%s!", longText.c_str()), longId);
  EXPECT_EQ(cache.mLowerAliases.size(), 0u);
}

TEST(StringCache, TextsSurviveGrowthClearAndReturnAllMemory) {
  CountingAllocator memory;
  {
    StringCache cache(&memory);
    std::vector<const char*> firstLookups;
    for (int i = 0; i < 2000; ++i) {
      const std::string text = "text_" + std::to_string(i);
      const StringId id = cache.intern(text.c_str());
      if (i < 10) firstLookups.push_back(cache.lookup(id));
    }
    EXPECT_EQ(cache.mStrings.size(), 2000u);
    for (int i = 0; i < 2000; ++i) {
      const std::string text = "text_" + std::to_string(i);
      ASSERT_STREQ(cache.lookup(id_of(text.c_str())), text.c_str());
    }
    for (int i = 0; i < 10; ++i)  // rehashing moved the records, not their texts
      EXPECT_EQ(firstLookups[i], cache.lookup(id_of(("text_" + std::to_string(i)).c_str())));
    cache.clear();
    EXPECT_EQ(cache.mStrings.size(), 0u);
    EXPECT_EQ(cache.lookup(id_of("text_1")), nullptr);
    EXPECT_EQ(memory.live, 1);  // the texts went back; the map keeps its storage
  }
  EXPECT_EQ(memory.live, 0);
}

TEST(StringCache, CapacityPresizesBothMaps) {
  CountingAllocator memory;
  struct Case { uint32_t capacity, strings, aliases; };
  const Case cases[] = {{0, 0, 0}, {1, 26, 26}, {100, 137, 34}, {1000, 1370, 342}};
  for (const Case& c : cases) {
    StringCache cache(&memory, c.capacity);
    EXPECT_EQ(cache.mStrings.mBuckets, c.strings) << c.capacity;
    EXPECT_EQ(cache.mLowerAliases.mBuckets, c.aliases) << c.capacity;
  }
  StringCache cache(&memory);
  cache.reserve(100);
  EXPECT_EQ(cache.mStrings.mBuckets, 137u);
  EXPECT_EQ(cache.mLowerAliases.mBuckets, 34u);
}

TEST(StringCache, AllocationFailureIsReportedNotFatal) {
  CountingAllocator memory;
  StringCache cache(&memory);
  memory.failNext = 1;
  CapturingLogger log;
  EXPECT_EQ(cache.intern("nope"), id_of("nope"));
  EXPECT_TRUE(log.saw("StringCache: out of memory."));
  EXPECT_EQ(cache.lookup(id_of("nope")), nullptr);
  EXPECT_EQ(cache.intern("yes"), id_of("yes"));
  EXPECT_STREQ(cache.lookup(id_of("yes")), "yes");
}

// The longest storable text has kMaxStringLength bytes; a longer length is refused before the text is read
// (the source here is far shorter than the length claimed), and a text that could not be stored is left out.
TEST(StringCache, LengthsTheCacheCannotHoldAreRefused) {
  CountingAllocator memory;
  StringCache cache(&memory);
  CapturingLogger log;
  EXPECT_EQ(cache.intern("xyz", 0xFFFFFFFFu), 0u);
  EXPECT_TRUE(log.saw("StringCache: text too long."));
  EXPECT_EQ(cache.mStrings.size(), 0u);
  log.clear();
  EXPECT_EQ(cache.intern("a"), id_of("a"));  // the map has its storage now
  memory.failAbove = 64;                     // a long text does not fit
  const std::string longText(100, 'q');
  const StringId id = cache.intern(longText.c_str());
  EXPECT_EQ(id, id_of(longText.c_str()));
  EXPECT_TRUE(log.saw("StringCache: out of memory."));
  EXPECT_EQ(cache.lookup(id), nullptr);
  EXPECT_FALSE(cache.contains(id));
  memory.failAbove = ~0ull;
  EXPECT_EQ(cache.intern(longText.c_str()), id);  // a later attempt stores it
  EXPECT_STREQ(cache.lookup(id), longText.c_str());
}

// ---- Singleton and the global wrappers ----

struct Probe {
  Probe(Allocator* allocator, int value, bool ok) : mAllocator(allocator), mValue(value), mOk(ok) {}
  ~Probe() { ++destroyed; }
  bool on_create() { return mOk; }
  void on_destroy() { ++cleanedUp; }
  Allocator* mAllocator;
  int mValue;
  bool mOk;
  static inline int destroyed = 0;
  static inline int cleanedUp = 0;
};

TEST(Singleton, LifeCycleAndMessages) {
  CountingAllocator memory;
  CapturingLogger log;
  EXPECT_EQ(Singleton<Probe>::get(), nullptr);
  EXPECT_EQ(log.count("Singleton not initialized."), 1u);

  EXPECT_TRUE(Singleton<Probe>::create(&memory, 7, true));
  Probe* first = Singleton<Probe>::get();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->mValue, 7);
  EXPECT_EQ(first->mAllocator, &memory);
  EXPECT_EQ(memory.live, 1);

  EXPECT_FALSE(Singleton<Probe>::create(&memory, 8, true));
  EXPECT_TRUE(log.saw("Singleton already initialized."));
  EXPECT_EQ(Singleton<Probe>::get(), first);  // the existing one is kept, nothing leaks
  EXPECT_EQ(memory.live, 1);

  Singleton<Probe>::destroy();
  EXPECT_EQ(Probe::cleanedUp, 1);
  EXPECT_EQ(Probe::destroyed, 1);
  EXPECT_EQ(memory.live, 0);
  log.clear();
  EXPECT_EQ(Singleton<Probe>::get(), nullptr);
  Singleton<Probe>::destroy();
  EXPECT_EQ(log.count("Singleton not initialized."), 2u);
  EXPECT_EQ(Probe::destroyed, 1);

  EXPECT_FALSE(Singleton<Probe>::create(&memory, 1, false));  // the hook's answer is create's answer
  EXPECT_NE(Singleton<Probe>::try_get(), nullptr);
  Singleton<Probe>::destroy();
  EXPECT_EQ(memory.live, 0);
}

TEST(StringCacheWrappers, EmptyTextIsIdZeroAndIdZeroIsEmpty) {
  CountingAllocator memory;
  ASSERT_TRUE(Singleton<StringCache>::create(&memory, 0u));
  StringCache* cache = Singleton<StringCache>::get();
  EXPECT_EQ(intern_string(""), 0u);
  EXPECT_EQ(intern_string(nullptr), 0u);
  EXPECT_EQ(cache->mStrings.size(), 0u);  // the cache was not touched
  EXPECT_STREQ(lookup_string(0), "");
  EXPECT_STREQ(lookup_string(987654321), "");

  const StringId id = intern_string("Robot", 0, 0, true);
  EXPECT_EQ(id, id_of("Robot"));
  EXPECT_STREQ(lookup_string(id), "Robot");
  EXPECT_STREQ(lookup_string(id_of("robot")), "robot");
  EXPECT_EQ(intern_string("Robotics", 5), id);
  Singleton<StringCache>::destroy();
  EXPECT_EQ(memory.live, 0);

  CapturingLogger log;
  EXPECT_EQ(intern_string("x"), 0u);
  EXPECT_STREQ(lookup_string(id), "");
  EXPECT_EQ(log.count("Singleton not initialized."), 2u);
  EXPECT_EQ(intern_string(""), 0u);  // empty text never reaches the cache
  EXPECT_EQ(log.count("Singleton not initialized."), 2u);
}

// The cache belongs to the thread that created it: another thread's interning and look-ups are reported
// and refused (nothing stored, nothing read), and the module order stays leak-free.
TEST(StringCacheWrappers, ModuleOrderIsLeakFreeAndOtherThreadsAreRefused) {
  ASSERT_TRUE(memory_globals::init(ESystemAllocatorType::Track));
  memory_globals::register_thread();
  ASSERT_TRUE(Singleton<StringCache>::create(memory_globals::get_system_allocator(), 0u));
  const StringId mine = intern_string("Main", 0, 0, true);
  StringCache* cache = Singleton<StringCache>::get();

  StringId fromWorker = 1, formatted = 1;
  const char* seen = "unset";
  const char* text = "unset";
  bool known = true;
  std::vector<std::string> workerMessages;
  std::thread worker([&] {
    CapturingLogger log;  // installed and removed on this thread, while the main thread waits
    fromWorker = intern_string("Worker", 0, 0, true);
    formatted = cache->intern_format("w%d", 1);
    text = cache->intern_text("Other");
    seen = lookup_string(mine);
    known = cache->contains(mine);
    cache->prefetch(mine);  // a hint: silently ignored off the owning thread (no sixth report)
    for (const testing::LoggedMessage& m : log.messages) workerMessages.push_back(m.text);
  });
  worker.join();
  EXPECT_EQ(fromWorker, 0u);
  EXPECT_EQ(formatted, 0u);
  EXPECT_EQ(text, nullptr);
  EXPECT_STREQ(seen, "");
  EXPECT_FALSE(known);
  EXPECT_EQ(workerMessages, std::vector<std::string>(5, "StringCache: used from a thread that does not own it."));
  CapturingLogger log;
  EXPECT_FALSE(cache->contains(id_of("Worker")));
  EXPECT_FALSE(cache->contains(id_of("w1")));
  EXPECT_STREQ(lookup_string(mine), "Main");

  Singleton<StringCache>::destroy();
  memory_globals::unregister_thread();
  EXPECT_TRUE(memory_globals::is_leak_free());
  memory_globals::shutdown();
  EXPECT_TRUE(log.messages.empty()) << log.messages.front().text;
}

// The owner is known by something the system never hands out again: once the creating thread has ended,
// the new threads that follow (glibc gives the next one the ended thread's id) are all strangers, refused
// and reported, and nothing they offer is stored.
TEST(StringCacheWrappers, AThreadWithAnEndedOwnersIdIsAStranger) {
  CountingAllocator memory;
  StringCache* cache = nullptr;
  std::thread::id ownerId;
  StringId ownerText = 0;
  std::thread owner([&] {
    cache = new StringCache(&memory);
    ownerId = std::this_thread::get_id();
    ownerText = cache->intern("Owner");
  });
  owner.join();
  ASSERT_NE(ownerText, 0u);

  CapturingLogger log;
  bool reused = false;
  for (int attempt = 0; attempt < 20 && !reused; ++attempt) {
    StringId stored = 1;
    const char* seen = "unset";
    std::thread stranger([&] {
      reused = std::this_thread::get_id() == ownerId;
      stored = cache->intern("Stranger");
      seen = cache->lookup(ownerText);
    });
    stranger.join();
    EXPECT_EQ(stored, 0u) << "attempt " << attempt << (reused ? " (the owner's id)" : "");
    EXPECT_EQ(seen, nullptr);
  }
  EXPECT_EQ(log.count("StringCache: used from a thread that does not own it."), log.messages.size());
  EXPECT_FALSE(log.messages.empty());
  EXPECT_EQ(cache->mStrings.size(), 1u);  // only the owner's text
  delete cache;
  EXPECT_EQ(memory.live, 0);
  if (!reused) GTEST_SKIP() << "the system gave no new thread the ended owner's id";
}

// The thread that ends a run after its starting thread has ended is handed the cache: it then interns and looks
// up without a report, and every other thread is still refused, as a second thread is while the owner lives.
TEST(StringCacheWrappers, AHandedOverCacheServesItsNewOwnerAlone) {
  constexpr const char* kStranger = "StringCache: used from a thread that does not own it.";
  CountingAllocator memory;
  StringCache* cache = nullptr;
  StringId ownerText = 0;
  std::thread owner([&] {
    cache = new StringCache(&memory);
    ownerText = cache->intern("Owner");
  });
  owner.join();
  ASSERT_NE(ownerText, 0u);

  CapturingLogger log;
  const char* before = cache->lookup(ownerText);
  EXPECT_EQ(before, nullptr);  // not handed over yet: a stranger
  EXPECT_EQ(log.count(kStranger), 1u);
  cache->hand_over_to_calling_thread();
  const char* after = cache->lookup(ownerText);
  EXPECT_STREQ(after, "Owner");
  const StringId heirText = cache->intern("Heir");
  EXPECT_EQ(heirText, id_of("Heir"));
  EXPECT_EQ(log.count(kStranger), 1u);

  StringId stored = 1;
  const char* seen = "unset";
  std::thread other([&] {
    stored = cache->intern("Other");
    seen = cache->lookup(heirText);
  });
  other.join();
  EXPECT_EQ(stored, 0u);
  EXPECT_EQ(seen, nullptr);
  EXPECT_EQ(log.count(kStranger), 3u);
  EXPECT_EQ(cache->mStrings.size(), 2u);  // the owner's text and the heir's
  delete cache;
  EXPECT_EQ(memory.live, 0);
}

}  // namespace
}  // namespace qor
