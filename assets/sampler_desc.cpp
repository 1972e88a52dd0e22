// Sampler-description grammar: one keyword table, applied field by field to a SamplerDesc that starts at the
// defaults. The split walks the text in place (no scratch memory), with the same rule split_text applies.
#include "assets/sampler_desc.h"

#include <cstring>
#include <string_view>

#include "core/log.h"

namespace qor {

namespace {

// The log tag checked by the sampler tests.
constexpr const char* kTag = "Sampler Factory";

// The sampler keywords: text, filter change (or keep), anisotropy (0 keeps it), address change (or keep).
constexpr uint32_t kKeep = 0xFFFFFFFFu;
// "nearest" and "repeat" repeat the effect of "point" and "wrap". "sampler" changes nothing, but
// being in the table means it does not warn. kKeep marks a field that is left alone.
#define QOR_SAMPLER_KEYWORDS(X)                                                      \
  X("linear", uint32_t(ESamplerFilter::Linear), 0, kKeep)                            \
  X("point", uint32_t(ESamplerFilter::Point), 0, kKeep)                              \
  X("nearest", uint32_t(ESamplerFilter::Point), 0, kKeep)                            \
  X("aniso4", uint32_t(ESamplerFilter::Anisotropic), 4, kKeep)                       \
  X("aniso8", uint32_t(ESamplerFilter::Anisotropic), 8, kKeep)                       \
  X("aniso16", uint32_t(ESamplerFilter::Anisotropic), 16, kKeep)                     \
  X("clamp", kKeep, 0, uint32_t(ESamplerAddressMode::Clamp))                         \
  X("wrap", kKeep, 0, uint32_t(ESamplerAddressMode::Wrap))                           \
  X("repeat", kKeep, 0, uint32_t(ESamplerAddressMode::Wrap))                         \
  X("mirror", kKeep, 0, uint32_t(ESamplerAddressMode::Mirror))                       \
  X("mirror-once", kKeep, 0, uint32_t(ESamplerAddressMode::MirrorOnce))              \
  X("border", kKeep, 0, uint32_t(ESamplerAddressMode::Border))                       \
  X("sampler", kKeep, 0, kKeep)

// One row of the keyword table. The sentinels kKeep and 0 mean "leave the field unchanged".
struct SamplerKeyword {
  std::string_view text;
  uint32_t filter;
  uint8_t anisotropy;
  uint32_t address;
};

constexpr SamplerKeyword kKeywords[] = {
#define QOR_KEYWORD_ROW(text, filter, aniso, address) {text, filter, aniso, address},
    QOR_SAMPLER_KEYWORDS(QOR_KEYWORD_ROW)
#undef QOR_KEYWORD_ROW
};

// Calls fn(field) for each field of the split rule; stops early when fn answers false.
template <typename Fn>
bool for_each_field(const char* text, const char* delimiter, Fn&& fn) {
  // A null text yields no fields and counts as a success.
  if (text == nullptr) return true;
  std::string_view rest(text);
  // A null or empty delimiter never matches, so the whole text becomes the single field.
  const std::string_view delim(delimiter != nullptr ? delimiter : "");
  while (true) {
    const size_t at = delim.empty() ? std::string_view::npos : rest.find(delim);
    const std::string_view head = at == std::string_view::npos ? rest : rest.substr(0, at);
    const std::string_view tail = at == std::string_view::npos ? std::string_view() : rest.substr(at + delim.size());
    // An empty field ends the split. "a__b" yields only "a", and "_a" yields nothing.
    if (head.empty()) return true;
    if (!fn(head)) return false;
    // A trailing delimiter leaves an empty tail, so "a_" yields only "a".
    if (tail.empty()) return true;
    rest = tail;
  }
}

// Finds the first exact, case-sensitive match and changes only the fields that row sets. In
// "aniso8_linear", linear changes the filter back to Linear but keeps anisotropy 8. An unmatched
// field changes nothing and logs one warning.
void apply_keyword(std::string_view field, SamplerDesc& out) {
  for (const SamplerKeyword& k : kKeywords) {
    if (k.text != field) continue;
    if (k.filter != kKeep) out.filter = ESamplerFilter(k.filter);
    if (k.anisotropy != 0) out.maxAnisotropy = k.anisotropy;
    if (k.address != kKeep) {
      out.addressU = out.addressV = out.addressW = ESamplerAddressMode(k.address);
    }
    return;
  }
  QOR_LOG_WARNING(kTag, "Unknown sampler keyword %.*s.", int(field.size()), field.data());
}

}  // namespace

// Assigning a value-initialised SamplerDesc resets every field, so nothing from the earlier
// contents survives.
void make_default_sampler_desc(SamplerDesc& out) { out = SamplerDesc{}; }

SamplerDesc* allocate_default_sampler_desc(Allocator* allocator) {
  SamplerDesc* desc = new_object<SamplerDesc>(allocator);
  if (desc == nullptr) {
    QOR_LOG_ERROR(kTag, "Failed to allocate a sampler description.");
    return nullptr;
  }
  make_default_sampler_desc(*desc);
  return desc;
}

// The defaults are written first, so a keyword list only overrides them. The "default_sampler"
// shortcut returns early; otherwise its "default" field would be split out and warn as unknown.
void parse_sampler_desc(const char* name, SamplerDesc& out) {
  make_default_sampler_desc(out);
  if (name == nullptr || std::strcmp(name, "default_sampler") == 0) return;
  // The callback always answers true, so every field up to the first empty one is applied.
  for_each_field(name, "_", [&](std::string_view field) {
    apply_keyword(field, out);
    return true;
  });
}

// The split stops at the first push_back that fails and returns false. Fields appended before that
// failure stay in out.
bool split_text(const char* text, const char* delimiter, Vector<String>& out) {
  return for_each_field(text, delimiter, [&](std::string_view field) {
    String s(out.allocator(), field.data(), uint32_t(field.size()));
    return out.push_back(static_cast<String&&>(s));
  });
}

// "a:b:c" gives head "a" and tail "b:c". A leading delimiter gives an empty head, and a null text
// counts as empty.
void split_once(const char* text, const char* delimiter, String& head, String& tail) {
  const std::string_view all(text != nullptr ? text : "");
  const std::string_view delim(delimiter != nullptr ? delimiter : "");
  const size_t at = delim.empty() ? std::string_view::npos : all.find(delim);
  if (at == std::string_view::npos) {
    head.assign(all.data(), uint32_t(all.size()));
    tail.assign("", 0);
    return;
  }
  head.assign(all.data(), uint32_t(at));
  const std::string_view rest = all.substr(at + delim.size());
  tail.assign(rest.data(), uint32_t(rest.size()));
}

}  // namespace qor
