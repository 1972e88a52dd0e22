// Tests of the asset database with fake kinds: the status table, reference counts, children released with
// their parent, both release modes, a failing step or callback at each position, refused cycles, the
// report, and shutdown with and without assets left. The fixture checks every block came back.
#include "assets/asset_db.h"

#include <gtest/gtest.h>

#include <string>

#include "assets/testing/fake_kinds.h"

namespace qor {
namespace {

using testing::AssetTest;
using testing::CapturingLogger;
using testing::ChildRequest;
using testing::fake_state;
using testing::FakeRecord;
using testing::register_fake_kind;

// The fake kinds borrow two existing kinds, so report and error texts name them "binary" and
// "scene", as the expected messages below spell out.
constexpr EAssetType kFake = EAssetType::Binary;
constexpr EAssetType kParent = EAssetType::Scene;

// Reads the record through the singleton rather than db(); it dereferences the payload pointer and
// casts its data unchecked, so it is only called on fake assets that have been loaded.
const FakeRecord* record_of(AssetId id) {
  return static_cast<const FakeRecord*>(AssetDB::get()->get_asset_payload(id)->data);
}

using AssetDBTest = AssetTest;

TEST_F(AssetDBTest, StatusTableThroughOneLife) {
  register_fake_kind(kFake);
  // request answers 0 for a refused request, so a nonzero id is the precondition for every check
  // below.
  const AssetId id = request("a.bin", kFake);
  ASSERT_NE(id, 0u);
  EXPECT_EQ(status(id), EAssetStatus::Created);
  EXPECT_EQ(refs(id), 1);
  EXPECT_EQ(db().get_asset_info(id)->fileType, EFileType::Unknown);
  EXPECT_EQ(db().get_asset_payload(id), &kEmptyAssetPayload) << "no payload before the load";

  // Asked to complete a Created asset, complete_asset leaves the status alone and answers the info
  // as it is.
  EXPECT_EQ(db().complete_asset(id).status, EAssetStatus::Created) << "only a Ready asset completes";
  const AssetInfo loaded = db().load_asset(id, 0x40);
  EXPECT_EQ(loaded.status, EAssetStatus::Ready);
  EXPECT_EQ(loaded.result, EAssetResult::Success);
  EXPECT_EQ(loaded.flags, 0x40u);
  // stepId names the last step that ran; post_fake is the fake kind's third step, after read_fake
  // and load_fake.
  EXPECT_EQ(loaded.stepId, intern_string("post_fake"));
  ASSERT_NE(record_of(id), nullptr);
  EXPECT_EQ(record_of(id)->sourceBytes, testing::kFakeBlockSize);
  EXPECT_EQ(record_of(id)->posts, 1u);
  // A second load of a Ready asset answers Ready without running the steps again, which the read
  // count of 1 on the next line confirms.
  EXPECT_EQ(db().load_asset(id).status, EAssetStatus::Ready);
  EXPECT_EQ(fake_state().count("read:a.bin"), 1) << "a Ready asset is not loaded twice";

  EXPECT_EQ(db().complete_asset(id).status, EAssetStatus::Complete);
  EXPECT_EQ(db().get_asset_payload(id)->size, sizeof(FakeRecord)) << "Complete still has its payload";
  EXPECT_EQ(db().unload_asset(id, false).status, EAssetStatus::Complete) << "still referenced, not forced";
  // Forced, the unload runs with one reference still held and returns the asset to Created, so the
  // release below finds a never-loaded asset.
  EXPECT_EQ(db().unload_asset(id, true).status, EAssetStatus::Created);
  EXPECT_EQ(fake_state().count("unload:a.bin"), 1);

  // The single reference from the request goes to zero; because the asset is Created, the entry is
  // erased and its info comes back Empty with no data.
  const AssetInfo gone = db().release_asset(id, false);
  EXPECT_EQ(gone.status, EAssetStatus::Empty) << "a Created asset is erased at zero references";
  EXPECT_EQ(gone.payload.data, nullptr);
  EXPECT_FALSE(exists(id));
  EXPECT_EQ(db().release_asset(id, true).status, EAssetStatus::Failed) << "absent: the empty info";
  EXPECT_EQ(db().get_asset_info(id), &kEmptyAssetInfo);
}

TEST_F(AssetDBTest, LoadedPayloadCarriesItsKindsTagAndPayloadAsChecksIt) {
  register_fake_kind(kFake);
  // Three assets cover the tag's cases: one loaded by its registered kind, one only created, and
  // one of an unregistered kind handed data that carries the fake tag.
  const AssetId loaded = request("a.bin", kFake, true);
  const AssetId created = request("b.bin", kFake);
  static uint32_t given = 7;
  const AssetId unregistered = request("c.mesh", EAssetType::Mesh, true, 0, AssetPayload{4, &given, kFake});
  ASSERT_EQ(status(loaded), EAssetStatus::Ready);
  ASSERT_EQ(status(unregistered), EAssetStatus::Ready) << "a kind without callbacks loads at once";
  EXPECT_EQ(db().get_asset_info(loaded)->payload.kind, kFake);
  EXPECT_EQ(db().get_asset_info(created)->payload.kind, EAssetType::Unknown);
  EXPECT_EQ(db().get_asset_info(unregistered)->payload.kind, EAssetType::Unknown) << "a requester's data";

  struct Case {
    const char* what;
    AssetId id;
    EAssetType kind;
    const char* error;  // null: the record is answered
  };
  // Each case names the asset, the kind asked for and the exact text payload_as must log; a null
  // error means the record is returned and nothing is logged.
  const Case cases[] = {
      {"the kind that made it", loaded, kFake, nullptr},
      {"another kind", loaded, EAssetType::Texture, "No texture record in asset a.bin: its payload is no record of that kind."},
      {"not loaded", created, kFake, "No binary record in asset b.bin: not loaded."},
      {"absent", 0x1234, kFake, "No binary record in asset INVALID_REF: no such asset."},
      {"a requester's data", unregistered, EAssetType::Mesh,
       "No mesh record in asset c.mesh: its payload is no record of that kind."},
  };
  for (const Case& c : cases) {
    // A fresh logger per case, so each case's check sees only its own message.
    CapturingLogger log;
    const FakeRecord* record = db().payload_as<FakeRecord>(c.id, c.kind);
    if (c.error == nullptr) {
      ASSERT_NE(record, nullptr) << c.what;
      EXPECT_EQ(record->magic, testing::kFakeMagic) << c.what;
      EXPECT_TRUE(log.messages.empty()) << c.what;
    } else {
      EXPECT_EQ(record, nullptr) << c.what;
      EXPECT_TRUE(log.saw(c.error)) << c.what << ": " << (log.messages.empty() ? "" : log.messages[0].text);
    }
  }

  EXPECT_EQ(db().complete_asset(loaded).payload.kind, kFake) << "Complete keeps the tag";
  EXPECT_NE(db().payload_as<FakeRecord>(loaded, kFake), nullptr);
  // A forced unload returns the asset to Created and the tag to Unknown, so the payload_as call
  // below answers null; the logger takes the error it logs.
  EXPECT_EQ(db().unload_asset(loaded, true).payload.kind, EAssetType::Unknown) << "unloaded: no record";
  CapturingLogger log;
  EXPECT_EQ(db().payload_as<FakeRecord>(loaded, kFake), nullptr);
}

TEST_F(AssetDBTest, FileTypeComesFromTheName) {
  // The file type comes from the lowered extension, so JPEG in capitals still gives Jpg; the
  // directory part is not looked at.
  EXPECT_EQ(db().get_asset_info(request("Dir/Photo.JPEG", EAssetType::Texture))->fileType, EFileType::Jpg);
  // A null name is accepted, unlike the empty one refused further down; with no extension the type
  // stays Unknown.
  EXPECT_EQ(db().get_asset_info(request(nullptr, EAssetType::Texture))->fileType, EFileType::Unknown);
  // The sixth argument is the index, stored on the info as given.
  EXPECT_EQ(db().get_asset_info(request("scene.json", kParent, false, 0, kEmptyAssetPayload, 3))->index, 3);
}

TEST_F(AssetDBTest, SecondRequestOnlyCounts) {
  register_fake_kind(kFake);
  // The first request holds flag 1 and does not load; the second asks for a load with flag 2.
  const AssetId first = request("a.bin", kFake, false, 1);
  const AssetId second = request("a.bin", kFake, true, 2);
  EXPECT_EQ(first, second);
  EXPECT_EQ(refs(first), 2);
  EXPECT_EQ(status(first), EAssetStatus::Created) << "the second loadNow loads nothing";
  EXPECT_EQ(db().get_asset_info(first)->flags, 1u) << "flags of a later request are ignored";
  // Releasing one of two references with unload set leaves the entry in place and counts down to
  // 1.
  EXPECT_EQ(db().release_asset(first, true).status, EAssetStatus::Created);
  EXPECT_EQ(refs(first), 1);
}

TEST_F(AssetDBTest, KindWithoutDescriptorIsReadyWithTheInitialPayload) {
  int bytes[4] = {1, 2, 3, 4};
  // Animation has no descriptor here, so loadNow makes it Ready at once with the requester's bytes
  // as its payload.
  const AssetId id = request("memory", EAssetType::Animation, true, 0, {sizeof(bytes), bytes});
  EXPECT_EQ(status(id), EAssetStatus::Ready);
  EXPECT_EQ(db().get_asset_payload(id)->data, bytes);
  EXPECT_EQ(db().get_asset_data(id), bytes);
  EXPECT_EQ(db().release_asset(id, true).status, EAssetStatus::Empty);
  EXPECT_EQ(bytes[3], 4) << "the requester's data is never freed nor touched";
}

TEST_F(AssetDBTest, RefusedRequests) {
  CapturingLogger log;
  // '|' separates the name from the "|v" index and "|t" kind parts of an identifier's text, so a
  // name holding one is refused with id 0.
  EXPECT_EQ(request("a|v1", kFake), 0u);
  EXPECT_TRUE(log.saw("Asset names must not contain '|': a|v1"));
  // With kind Unknown and no index the identifier text has no suffix, so an empty name leaves it
  // zero characters long and no id can be made.
  EXPECT_EQ(request("", EAssetType::Unknown), 0u);
  EXPECT_TRUE(log.saw("Asset request without a name refused."));
  // Neither refused request left an entry behind.
  EXPECT_EQ(db().entry_count(), 0u);
}

// Each step position, each release mode: the asset ends Failed at that step, later steps do not run, and
// after the release nothing is left allocated (the fixture's leak check).
TEST_F(AssetDBTest, FailingStepAtEachPosition) {
  register_fake_kind(kFake);
  const char* stepNames[] = {"read_fake", "load_fake", "post_fake"};
  const char* journalNames[] = {"read:", "load:", "post:"};
  for (int position = 0; position < 3; ++position) {
    for (bool unload : {false, true}) {
      // failAt picks the step that fails and failWith its result; the results 1, 2 and 3 differ
      // per position, so the result check proves which step's failure was kept.
      fake_state().failAt = position;
      fake_state().failWith = EAssetResult(1 + position);
      fake_state().journal.clear();
      // Each round gets its own name, e.g. f0k.bin then f0u.bin: a kept Failed asset stays in the
      // database, and a new request under its name would only count a reference instead of
      // loading.
      const std::string name = "f" + std::to_string(position) + (unload ? "u.bin" : "k.bin");
      const AssetId id = request(name.c_str(), kFake, true);
      const AssetInfo* info = db().get_asset_info(id);
      EXPECT_EQ(info->status, EAssetStatus::Failed) << name;
      EXPECT_EQ(info->result, EAssetResult(1 + position)) << name;
      EXPECT_EQ(info->stepId, intern_string(stepNames[position])) << name;
      EXPECT_EQ(info->payload.data, nullptr) << "a failed step leaves an empty payload: " << name;
      // Steps after the failing one must have left no journal line; for position 2 there is none
      // to check.
      for (int later = position + 1; later < 3; ++later)
        EXPECT_EQ(fake_state().count(journalNames[later] + name), 0) << name;
      EXPECT_EQ(db().get_asset_payload(id), &kEmptyAssetPayload);
      {
        // Scoped to this block, so the message checked comes from get_asset_data alone.
        CapturingLogger log;
        EXPECT_EQ(db().get_asset_data(id), nullptr);
        EXPECT_TRUE(log.saw("Failed to load asset: " + name));
      }
      EXPECT_EQ(db().load_asset(id).status, EAssetStatus::Failed) << "a Failed asset is not retried";
      // Without unload the Failed entry stays at zero references; with unload it is erased; in
      // both modes the kind's unload is never called.
      const AssetInfo released = db().release_asset(id, unload);
      EXPECT_EQ(released.status, unload ? EAssetStatus::Empty : EAssetStatus::Failed) << name;
      EXPECT_EQ(exists(id), !unload) << name;
      EXPECT_EQ(fake_state().count("unload:" + name), 0) << "no unload for a Failed asset";
    }
  }
}

TEST_F(AssetDBTest, FailingCallbacks) {
  // Each result set in fake_state below is answered by one callback, and is reset to Success after
  // its check so later assets load normally.
  register_fake_kind(kFake, true);
  CapturingLogger log;
  // on_request: Failed at once; never loaded.
  fake_state().onRequestResult = EAssetResult::AssetWrongState;
  const AssetId refused = request("r.bin", kFake, true);
  EXPECT_EQ(status(refused), EAssetStatus::Failed);
  EXPECT_EQ(db().get_asset_info(refused)->result, EAssetResult::AssetWrongState);
  // Refused by on_request, the loadNow request reads nothing.
  EXPECT_EQ(fake_state().count("read:r.bin"), 0);
  EXPECT_EQ(fake_state().count("on_request:r.bin"), 1);
  fake_state().onRequestResult = EAssetResult::Success;

  // on_load_begin: Failed before any step.
  fake_state().onLoadBeginResult = EAssetResult::InvalidData;
  const AssetId begun = request("b.bin", kFake, true);
  EXPECT_EQ(status(begun), EAssetStatus::Failed);
  EXPECT_EQ(fake_state().count("read:b.bin"), 0);
  fake_state().onLoadBeginResult = EAssetResult::Success;

  // on_complete: Failed instead of Complete.
  const AssetId completed = request("c.bin", kFake, true);
  // Set only after the load, since it is complete_asset that calls on_complete.
  fake_state().onCompleteResult = EAssetResult::OutOfMemory;
  EXPECT_EQ(db().complete_asset(completed).status, EAssetStatus::Failed);
  EXPECT_EQ(db().get_asset_info(completed)->result, EAssetResult::OutOfMemory);

  // unload: Failed; a release with unload still erases it.
  const AssetId unloaded = request("u.bin", kFake, true);
  fake_state().unloadResult = EAssetResult::InvalidData;
  // A failing unload still lets the release erase the entry; the journal shows the unload was
  // attempted once.
  EXPECT_EQ(db().release_asset(unloaded, true).status, EAssetStatus::Empty);
  EXPECT_EQ(fake_state().count("unload:u.bin"), 1);
  fake_state().unloadResult = EAssetResult::Success;

  // on_destroy: the entry stays Failed; the next release with unload erases it.
  const AssetId destroyed = request("d.bin", kFake);
  fake_state().onDestroyResult = EAssetResult::AssetWrongState;
  // With on_destroy failing, the zero-reference release leaves the entry in place as Failed.
  EXPECT_EQ(db().release_asset(destroyed, false).status, EAssetStatus::Failed);
  EXPECT_TRUE(exists(destroyed));
  EXPECT_EQ(db().release_asset(destroyed, true).status, EAssetStatus::Empty);
  EXPECT_FALSE(exists(destroyed));
  fake_state().onDestroyResult = EAssetResult::Success;

  // refused, begun and completed still hold their request's reference; releasing each with unload
  // erases them so the count reaches zero.
  for (AssetId id : {refused, begun, completed}) db().release_asset(id, true);
  EXPECT_EQ(db().entry_count(), 0u);
}

TEST_F(AssetDBTest, ReleaseModes) {
  register_fake_kind(kFake);
  const AssetId id = request("m.bin", kFake, true);
  // Kept to show that the request below returns the very same record.
  const FakeRecord* record = record_of(id);
  const AssetInfo kept = db().release_asset(id, false);
  EXPECT_EQ(kept.status, EAssetStatus::Ready) << "without unload a loaded asset stays resident";
  EXPECT_EQ(refs(id), 0);
  EXPECT_EQ(db().release_asset(id, false).status, EAssetStatus::Ready) << "at zero it stays zero";
  EXPECT_EQ(refs(id), 0);

  // A new loadNow request finds the Ready entry, so the count goes to 1 and nothing is read again.
  EXPECT_EQ(request("m.bin", kFake, true), id);
  EXPECT_EQ(refs(id), 1);
  EXPECT_EQ(record_of(id), record) << "requested again without a new load";
  EXPECT_EQ(fake_state().count("read:m.bin"), 1);

  EXPECT_EQ(db().release_asset(id, true).status, EAssetStatus::Empty);
  EXPECT_EQ(fake_state().count("unload:m.bin"), 1);
  EXPECT_FALSE(exists(id));

  // A never-loaded asset is erased whatever the mode.
  for (bool unload : {false, true}) {
    // Each round reuses the name c.bin, which works because the previous round erased it.
    const AssetId created = request("c.bin", kFake);
    EXPECT_EQ(db().release_asset(created, unload).status, EAssetStatus::Empty);
    EXPECT_FALSE(exists(created));
  }
}

TEST_F(AssetDBTest, UnloadWithReferencesNeedsForce) {
  register_fake_kind(kFake);
  const AssetId id = request("x.bin", kFake, true);
  // One reference left and no force: the Ready asset is kept and the kind's unload does not run.
  EXPECT_EQ(db().unload_asset(id, false).status, EAssetStatus::Ready);
  EXPECT_EQ(fake_state().count("unload:x.bin"), 0);
  db().release_asset(id, false);
  EXPECT_EQ(db().unload_asset(id, false).status, EAssetStatus::Created) << "no reference left";
  EXPECT_EQ(db().load_asset(id).status, EAssetStatus::Ready) << "loads again after an unload";
  // One read from the first load and one from this reload.
  EXPECT_EQ(fake_state().count("read:x.bin"), 2);
  db().release_asset(id, true);
}

TEST_F(AssetDBTest, ChildrenAreReleasedWithTheirParent) {
  register_fake_kind(kFake);
  register_fake_kind(kParent);
  // p.json lists c.bin twice and d.bin once; c.bin is loaded with the parent, d.bin only created.
  fake_state().children["p.json"] = {{"c.bin", kFake, true}, {"c.bin", kFake, true}, {"d.bin", kFake, false}};
  const AssetId parent = request("p.json", kParent, true);
  ASSERT_EQ(status(parent), EAssetStatus::Ready);
  const std::vector<AssetId>& ids = fake_state().childIds["p.json"];
  ASSERT_EQ(ids.size(), 3u);
  const AssetId c = ids[0], d = ids[2];
  EXPECT_EQ(ids[1], c) << "the same child twice gets the same id";
  EXPECT_EQ(refs(c), 1) << "one reference per parent";
  EXPECT_EQ(status(c), EAssetStatus::Ready);
  EXPECT_EQ(status(d), EAssetStatus::Created);
  const Vector<AssetId>* list = db().find_children(parent);
  ASSERT_NE(list, nullptr);
  // The list holds each child once, in the order first requested: c, then d.
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0], c);
  EXPECT_EQ((*list)[1], d);
  // loading_asset answers 0 once no load is in progress.
  EXPECT_EQ(db().loading_asset(), 0u);

  // Someone else holds c too: the parent's release takes only its own reference.
  EXPECT_EQ(request("c.bin", kFake), c);
  db().release_asset(parent, true);
  EXPECT_FALSE(exists(parent));
  // d had only the parent's reference, so it is erased with the parent.
  EXPECT_FALSE(exists(d));
  EXPECT_EQ(refs(c), 1);
  EXPECT_EQ(status(c), EAssetStatus::Ready);
  EXPECT_EQ(db().find_children(parent), nullptr);
  db().release_asset(c, true);
  EXPECT_EQ(db().entry_count(), 0u);
}

TEST_F(AssetDBTest, ReleaseWithoutUnloadKeepsChildrenResident) {
  register_fake_kind(kFake);
  register_fake_kind(kParent);
  fake_state().children["p.json"] = {{"c.bin", kFake, true}};
  const AssetId parent = request("p.json", kParent, true);
  const AssetId child = fake_state().childIds["p.json"][0];
  // Released without unload, the parent stays resident at zero references, and its child loses the
  // parent's reference but stays Ready.
  db().release_asset(parent, false);
  EXPECT_EQ(status(parent), EAssetStatus::Ready);
  EXPECT_EQ(status(child), EAssetStatus::Ready);
  EXPECT_EQ(refs(child), 0);
  EXPECT_EQ(db().find_children(parent), nullptr) << "the child list is gone";
  EXPECT_EQ(fake_state().count("unload:c.bin"), 0);
  // The shutdown of the fixture destroys both (two warnings).
  CapturingLogger log;
  // Shutdown destroys both leftovers with one warning each, so each kind's unload runs exactly
  // once.
  db().shutdown();
  EXPECT_EQ(fake_state().count("unload:c.bin"), 1);
  EXPECT_EQ(fake_state().count("unload:p.json"), 1);
}

TEST_F(AssetDBTest, GrandchildrenBelongToTheChild) {
  register_fake_kind(kFake);
  register_fake_kind(kParent);
  // Three levels: top lists mid and mid lists leaf; each list holds only direct children.
  fake_state().children["top.json"] = {{"mid.json", kParent, true}};
  fake_state().children["mid.json"] = {{"leaf.bin", kFake, true}};
  const AssetId top = request("top.json", kParent, true);
  const AssetId mid = fake_state().childIds["top.json"][0];
  const AssetId leaf = fake_state().childIds["mid.json"][0];
  ASSERT_NE(db().find_children(top), nullptr);
  ASSERT_NE(db().find_children(mid), nullptr);
  EXPECT_EQ(db().find_children(top)->size(), 1u);
  EXPECT_EQ((*db().find_children(mid))[0], leaf);
  // is_descendant asks whether the first id lies below the second through the child lists, two
  // levels down here.
  EXPECT_TRUE(db().is_descendant(leaf, top));
  EXPECT_FALSE(db().is_descendant(top, leaf));
  {
    CapturingLogger log;
    db().report();
    char line[256];
    std::snprintf(line, sizeof(line), "------ binary [%016llX] = leaf.bin, refcnt = 1, status = Ready, size = %zu bytes",
                  static_cast<unsigned long long>(leaf), sizeof(FakeRecord));
    EXPECT_TRUE(log.saw(line)) << "two levels down: six dashes and a blank";
    // Five lines: the report's header, top, mid, leaf and the closing line.
    EXPECT_EQ(log.messages.size(), 5u);
  }
  db().release_asset(top, true);
  EXPECT_EQ(db().entry_count(), 0u);
  EXPECT_EQ(fake_state().count("unload:leaf.bin"), 1);
}

// A step that destroys a child and asks for it again gets it registered anew, listed once.
TEST_F(AssetDBTest, ChildDestroyedDuringTheLoadIsRegisteredAgain) {
  db().edit_kind_desc(kParent);  // steps run only for a kind with a descriptor
  // Runs inside the parent's load: the request makes c a child of p, then the release with unload
  // must erase it at once.
  db().register_step(kParent, "rerequest", [](const char*, AssetInfo*, uint32_t, uint32_t) {
    AssetDB* d = AssetDB::get();
    const AssetId c = d->request_asset("c", EAssetType::Unknown, -1, kEmptyAssetPayload, 0, false);
    d->release_asset(c, true);
    // If the release left the entry, the step fails with AssetWrongState and the parent does not
    // end Ready.
    if (d->find_entry(c) != nullptr) return EAssetResult::AssetWrongState;
    const AssetId again = d->request_asset("c", EAssetType::Unknown, -1, kEmptyAssetPayload, 0, false);
    // The same name gives the same id; after the erase the new entry must count one reference, not
    // two.
    const bool counted = again == c && d->find_entry(c) != nullptr && d->find_entry(c)->refCount == 1;
    return counted ? EAssetResult::Success : EAssetResult::InvalidData;
  });
  const AssetId parent = request("p", kParent, true);
  EXPECT_EQ(status(parent), EAssetStatus::Ready);
  ASSERT_NE(db().find_children(parent), nullptr);
  // c was requested twice during the step but is listed once.
  EXPECT_EQ(db().find_children(parent)->size(), 1u);
  db().release_asset(parent, true);
  EXPECT_EQ(db().entry_count(), 0u);
}

// A scene that includes itself: the inner request is refused, the scene loads and is released cleanly.
TEST_F(AssetDBTest, SelfReferenceIsRefused) {
  register_fake_kind(kParent);
  // The scene's only child is itself.
  fake_state().children["self.json"] = {{"self.json", kParent, true}};
  CapturingLogger log;
  const AssetId id = request("self.json", kParent, true);
  EXPECT_EQ(status(id), EAssetStatus::Ready);
  // The refused request answers 0, which the fake records as the child's id.
  EXPECT_EQ(fake_state().childIds["self.json"], std::vector<AssetId>{0});
  EXPECT_TRUE(log.saw("Refused request of self.json while self.json loads: it would depend on itself."));
  // No child reference was added, so the request's one reference is all there is, and no child
  // list exists.
  EXPECT_EQ(refs(id), 1);
  EXPECT_EQ(db().find_children(id), nullptr);
  // The report runs over an entry without children; its output is not checked here.
  db().report();
  EXPECT_EQ(db().release_asset(id, true).status, EAssetStatus::Empty);
  EXPECT_EQ(db().entry_count(), 0u);
}

// a loads b, b asks for a: refused; both load and one release of a destroys both.
TEST_F(AssetDBTest, TwoAssetCycleIsRefused) {
  register_fake_kind(kParent);
  fake_state().children["a.json"] = {{"b.json", kParent, true}};
  fake_state().children["b.json"] = {{"a.json", kParent, true}};
  CapturingLogger log;
  const AssetId a = request("a.json", kParent, true);
  const AssetId b = fake_state().childIds["a.json"][0];
  // b's own request for a was refused, so b's recorded child id is 0.
  EXPECT_EQ(fake_state().childIds["b.json"], std::vector<AssetId>{0});
  EXPECT_TRUE(log.saw("Refused request of a.json while b.json loads: it would depend on itself."));
  EXPECT_EQ(status(a), EAssetStatus::Ready);
  EXPECT_EQ(status(b), EAssetStatus::Ready);
  EXPECT_EQ(refs(a), 1);
  EXPECT_EQ(refs(b), 1);

  // Reloading b later must not close the cycle either.
  db().unload_asset(b, true);
  EXPECT_EQ(db().load_asset(b).status, EAssetStatus::Ready);
  // That second request is refused too: a gains no reference and b gets no child list.
  EXPECT_EQ(refs(a), 1);
  EXPECT_EQ(db().find_children(b), nullptr);

  // One release of a erases a and, through a's child list, b.
  db().release_asset(a, true);
  EXPECT_EQ(db().entry_count(), 0u);
}

TEST_F(AssetDBTest, AddChildRefusesCycles) {
  const AssetId a = request("a", kFake), b = request("b", kFake), c = request("c", kFake);
  CapturingLogger log;
  // An asset can't be its own child.
  EXPECT_FALSE(db().add_child(a, a));
  EXPECT_TRUE(db().add_child(a, b));
  // Adding b again answers true but lists it only once.
  EXPECT_TRUE(db().add_child(a, b));
  EXPECT_EQ(db().find_children(a)->size(), 1u) << "each child once";
  EXPECT_TRUE(db().add_child(b, c));
  EXPECT_FALSE(db().add_child(c, a)) << "a is an ancestor of c";
  EXPECT_FALSE(db().add_child(b, a));
  EXPECT_TRUE(db().add_child(a, c)) << "a shared child is no cycle";
  EXPECT_EQ(refs(b), 1) << "add_child counts no reference";
  // Only the a-under-a refusal logs this exact text, so it is counted once.
  EXPECT_EQ(log.count("Refused to make asset a a child of a: it would depend on itself."), 1u);
  // The fixture's shutdown releases the graph: b and c lose a reference per parent list.
}

TEST_F(AssetDBTest, RemoveChildTakesOneIdentifierOffTheList) {
  const AssetId a = request("a", kFake), b = request("b", kFake), c = request("c", kFake);
  ASSERT_TRUE(db().add_child(a, b));
  ASSERT_TRUE(db().add_child(a, c));
  // remove_child takes b off a's list and answers true; c stays.
  EXPECT_TRUE(db().remove_child(a, b));
  ASSERT_NE(db().find_children(a), nullptr);
  EXPECT_EQ(db().find_children(a)->size(), 1u);
  EXPECT_EQ((*db().find_children(a))[0], c);
  EXPECT_FALSE(db().remove_child(a, b)) << "no longer there";
  EXPECT_FALSE(db().remove_child(b, a)) << "b has no children";
  EXPECT_EQ(refs(b), 1) << "remove_child counts no reference";
  // The release takes one reference from each listed child: c's only reference, from its request,
  // goes to zero and c is erased, while b, no longer listed, keeps its one.
  db().release_asset(a, true);
  EXPECT_EQ(refs(b), 1) << "the parent's release leaves the removed child alone";
  EXPECT_FALSE(exists(c)) << "the remaining child went with the parent";
  db().release_asset(b, true);
}

// Only a Created asset gives its payload up; a loaded one keeps its data (its kind frees it).
TEST_F(AssetDBTest, DropUnloadedPayloadOnlyForCreatedAssets) {
  register_fake_kind(kFake);
  int handedOver = 7;
  // The requester's int, handed over as the initial payload of an asset that is not loaded.
  const AssetPayload initial{uint32_t(sizeof(handedOver)), &handedOver};
  const AssetId created = request("created", kFake, false, 0, initial);
  ASSERT_EQ(db().get_asset_info(created)->payload.data, &handedOver);
  // Dropping it leaves the asset Created with an empty payload: null data, size 0.
  EXPECT_TRUE(db().drop_unloaded_payload(created));
  EXPECT_EQ(db().get_asset_info(created)->payload.data, nullptr);
  EXPECT_EQ(db().get_asset_info(created)->payload.size, 0u);
  EXPECT_EQ(status(created), EAssetStatus::Created);

  const AssetId loaded = request("loaded", kFake, true);
  ASSERT_EQ(status(loaded), EAssetStatus::Ready);
  const AssetPayload before = *db().get_asset_payload(loaded);
  // For a Ready asset the drop answers false and the data pointer is unchanged.
  EXPECT_FALSE(db().drop_unloaded_payload(loaded));
  EXPECT_EQ(db().get_asset_payload(loaded)->data, before.data);
  EXPECT_FALSE(db().drop_unloaded_payload(12345)) << "absent";
}

// A step that releases its own asset with unload: the release finishes once the load has ended.
TEST_F(AssetDBTest, ReleaseDuringOwnLoadEndsAfterTheLoad) {
  register_fake_kind(kFake);
  register_fake_kind(kParent);
  fake_state().children["p.json"] = {{"c.bin", kFake, true}};
  // The fake's step for p.json releases p.json itself with unload while the load runs.
  fake_state().releaseSelfDuringLoad = "p.json";
  const AssetId id = request("p.json", kParent, true);
  // The request still answers p.json's id, but by the time it returns the entry is gone.
  EXPECT_FALSE(exists(id));
  EXPECT_EQ(db().entry_count(), 0u) << "its child went with it";
  EXPECT_EQ(fake_state().count("unload:p.json"), 1);
  EXPECT_EQ(fake_state().count("unload:c.bin"), 1);
}

TEST_F(AssetDBTest, GetAssetDataReportsAnythingButReady) {
  register_fake_kind(kFake);
  const AssetId id = request("g.bin", kFake, true);
  CapturingLogger log;
  // Ready: the data is answered and nothing is logged.
  EXPECT_NE(db().get_asset_data(id), nullptr);
  EXPECT_TRUE(log.messages.empty());
  db().complete_asset(id);
  EXPECT_NE(db().get_asset_data(id), nullptr) << "Complete still answers its data";
  // Complete answers its data but logs the failure message, tagged as an assert.
  EXPECT_TRUE(log.saw("Failed to load asset: g.bin"));
  EXPECT_EQ(log.messages.back().tag, kAssertTag);
  log.clear();
  // An id with no entry answers null and logs INVALID_REF as its name.
  EXPECT_EQ(db().get_asset_data(424242), nullptr);
  EXPECT_TRUE(log.saw("Failed to load asset: INVALID_REF"));
  db().release_asset(id, true);
}

TEST_F(AssetDBTest, FlagsReachTheSteps) {
  register_fake_kind(kFake);
  // Kind flags: 0x2 for the fake kind and 0x100 for Unknown.
  db().set_kind_flags(0x2, kFake);
  db().set_kind_flags(0x100, EAssetType::Unknown);
  EXPECT_EQ(db().get_kind_flags(kFake), 0x2u);
  // Unknown's flags do not show up as another kind's own flags.
  EXPECT_EQ(db().get_kind_flags(EAssetType::Mesh), 0u);
  const AssetId id = request("f.bin", kFake, false, 0x10);
  db().load_asset(id, 0x1000);
  // The steps see all four ORed: 0x1000 from load_asset, 0x100 from Unknown, 0x10 from the request
  // and 0x2 from the kind, giving 0x1112.
  EXPECT_EQ(record_of(id)->flagsSeen, 0x1112u);
  EXPECT_EQ(db().get_asset_info(id)->flags, 0x1010u) << "extra flags are ORed into the asset's";
  db().set_kind_flags(0x4, kFake);
  EXPECT_EQ(db().get_kind_flags(kFake), 0x4u) << "replaced, not merged";
  db().release_asset(id, true);
}

TEST_F(AssetDBTest, Registration) {
  CapturingLogger log;
  EXPECT_EQ(db().find_kind_desc(kFake), nullptr);
  // read_fake is registered under two names, the second empty, so it becomes two steps.
  db().register_step(kFake, "twice", testing::fake_detail::read_fake);
  db().register_step(kFake, "", testing::fake_detail::read_fake);
  // A null function is refused with a logged message; only the two steps above are stored.
  db().register_step(kFake, "none", nullptr);
  EXPECT_TRUE(log.saw("Step 'none' of kind binary has no function; not registered."));
  const Vector<AssetStep>* steps = db().find_steps(kFake);
  ASSERT_NE(steps, nullptr);
  ASSERT_EQ(steps->size(), 2u);
  EXPECT_EQ((*steps)[0].nameId, intern_string("twice"));
  EXPECT_STREQ(lookup_string((*steps)[0].nameId), "twice");
  // The empty name is stored as name id 0.
  EXPECT_EQ((*steps)[1].nameId, 0u);
  EXPECT_EQ(db().find_kind_desc(kFake), nullptr) << "steps alone make no descriptor";
  // The unload callback empties the payload without freeing it, since the data requested below
  // belongs to the requester.
  const AssetCallbackFn forget = [](const char*, AssetInfo* info) {
    info->payload = kEmptyAssetPayload;
    return EAssetResult::Success;
  };
  db().set_kind_unload(kFake, forget);
  ASSERT_NE(db().find_kind_desc(kFake), nullptr);
  // set_kind_unload creates the descriptor and sets only unload; deserialize stays null.
  EXPECT_EQ(db().find_kind_desc(kFake)->unload, forget);
  EXPECT_EQ(db().find_kind_desc(kFake)->deserialize, nullptr);
  // The requester's bytes stand in for a file, so the two "read" steps allocate nothing.
  int bytes = 0;
  const AssetId id = request("r.bin", kFake, true, testing::kFakeEmbedded, {sizeof(bytes), &bytes});
  EXPECT_EQ(fake_state().count("read:r.bin"), 2) << "a step registered twice runs twice";
  // The first release, without unload, leaves the Ready asset at zero references; the second, with
  // unload, erases it through forget.
  db().release_asset(id, false);
  db().release_asset(id, true);
}

TEST_F(AssetDBTest, SourceKey) {
  // No source_key callback is set yet; a missing file answers 0.
  EXPECT_EQ(db().get_source_key("/definitely/missing/file", kFake, 0), 0u);
  db().edit_kind_desc(kFake).source_key = [](const char*, EAssetType kind, uint32_t flags) -> uint64_t {
    return 1000 + uint64_t(kind) * 10 + flags;
  };
  // Traced through the callback: 1000 + 10 x kind + 3 = 1013, which holds with kFake converting to
  // 1.
  EXPECT_EQ(db().get_source_key("x", kFake, 3), 1013u);
}

TEST_F(AssetDBTest, StartAndShutdownOnce) {
  CapturingLogger log;
  // The database is already started when the test begins, so start refuses and logs.
  EXPECT_FALSE(db().start()) << "already started";
  EXPECT_TRUE(log.saw("Asset DB already started."));
  db().shutdown();
  EXPECT_FALSE(db().is_started());
  log.clear();
  db().shutdown();  // does nothing the second time
  EXPECT_TRUE(log.messages.empty());
  // Started again, so the database ends the test started, as it began.
  EXPECT_TRUE(db().start());
}

TEST_F(AssetDBTest, ShutdownReleasesRootsThenWhatIsLeft) {
  register_fake_kind(kFake);
  register_fake_kind(kParent);
  fake_state().children["root.json"] = {{"one.bin", kFake, true}, {"two.bin", kFake, true}};
  const AssetId root = request("root.json", kParent, true);
  const AssetId three = request("three.bin", kFake, true);
  // Two more requests of three.bin bring it to three references without a second load.
  request("three.bin", kFake);
  request("three.bin", kFake);
  EXPECT_EQ(refs(three), 3);
  CapturingLogger log;
  db().shutdown();
  // Shutdown warns once per outstanding reference: one for root.json and three for three.bin, four
  // lines in all.
  EXPECT_EQ(log.count("Auto-destroying asset [" + std::to_string(root) + "] during shutdown: root.json"), 1u);
  EXPECT_EQ(log.count("Auto-destroying asset [" + std::to_string(three) + "] during shutdown: three.bin"), 3u);
  EXPECT_EQ(log.messages.size(), 4u) << "the children go with their root, without a warning of their own";
  for (const char* name : {"unload:root.json", "unload:one.bin", "unload:two.bin", "unload:three.bin"})
    EXPECT_EQ(fake_state().count(name), 1) << name;
  EXPECT_EQ(db().entry_count(), 0u);
  // After shutdown the kind descriptors and steps are cleared as well.
  EXPECT_EQ(db().find_kind_desc(kFake), nullptr) << "kinds are forgotten";
  EXPECT_EQ(db().find_steps(kFake), nullptr);
}

TEST_F(AssetDBTest, ShutdownOfAnEmptyDatabaseIsQuiet) {
  register_fake_kind(kFake);
  // Requested, loaded and released with unload in one line, so nothing is left for shutdown to
  // warn about.
  db().release_asset(request("a.bin", kFake, true), true);
  CapturingLogger log;
  db().shutdown();
  EXPECT_TRUE(log.messages.empty());
}

TEST_F(AssetDBTest, DestructorReportsAMissingShutdown) {
  Allocator* heap = memory_globals::get_system_allocator();
  // A separate database built on the system allocator, apart from the one db() answers.
  AssetDB* local = new_object<AssetDB>(heap, heap);
  ASSERT_NE(local, nullptr);
  EXPECT_TRUE(local->start());
  // The request is never released and shutdown is not called before the delete.
  EXPECT_NE(local->request_asset("never_loaded", kFake, -1, kEmptyAssetPayload, 0, false), 0u);
  CapturingLogger log;
  delete_object(heap, local);  // the maps are freed all the same (the fixture checks)
  EXPECT_TRUE(log.saw("Asset DB was not properly shutdown."));
}

TEST_F(AssetDBTest, ReportOfAnEmptyDatabase) {
  CapturingLogger log(12);
  // The log mask is read before the report so it can be compared after.
  const uint8_t mask = log_globals::get_log_mask();
  db().report();
  // An empty database reports only its header and closing line.
  ASSERT_EQ(log.messages.size(), 2u);
  EXPECT_EQ(log.messages[0].text, "--- Asset DB Report ------------");
  EXPECT_EQ(log.messages[1].text, "---------------------------------");
  EXPECT_EQ(log.messages[0].level, ELogLevel::Info);
  EXPECT_EQ(log.messages[0].tag, "ASSETDB");
  EXPECT_EQ(log_globals::get_log_mask(), mask) << "the mask is put back";
}

TEST_F(AssetDBTest, ReportLines) {
  register_fake_kind(kFake);
  register_fake_kind(kParent);
  // gone.bin is created but not loaded, so its release below erases it at once.
  fake_state().children["p.json"] = {{"c.bin", kFake, true}, {"gone.bin", kFake, false}};
  const AssetId parent = request("p.json", kParent, true);
  const AssetId c = fake_state().childIds["p.json"][0];
  const AssetId gone = fake_state().childIds["p.json"][1];
  db().release_asset(gone, false);  // erased, still in the parent's list
  // A texture with no kind registered, requested and never loaded.
  const AssetId created = request("new.png", EAssetType::Texture);
  CapturingLogger log;
  db().report();
  char line[256];
  std::snprintf(line, sizeof(line), "scene [%016llX] = p.json, refcnt = 1, status = Ready, size = %zu bytes",
                static_cast<unsigned long long>(parent), sizeof(FakeRecord));
  EXPECT_TRUE(log.saw(line)) << line;
  std::snprintf(line, sizeof(line), "--- binary [%016llX] = c.bin, refcnt = 1, status = Ready, size = %zu bytes",
                static_cast<unsigned long long>(c), sizeof(FakeRecord));
  EXPECT_TRUE(log.saw(line)) << line;
  // The erased child is printed with its id in decimal, at the child indent.
  EXPECT_TRUE(log.saw("--- INVALID ASSET REF: " + std::to_string(gone)));
  // The never-loaded texture prints status Unknown and size 0.
  std::snprintf(line, sizeof(line), "texture [%016llX] = new.png, refcnt = 1, status = Unknown, size = 0 bytes",
                static_cast<unsigned long long>(created));
  EXPECT_TRUE(log.saw(line)) << line;
  // Six lines: header, p.json, c.bin, the invalid ref, new.png and the closing line.
  EXPECT_EQ(log.messages.size(), 6u);
  // The parent's line comes right before its children's.
  for (size_t i = 0; i + 2 < log.messages.size(); ++i)
    if (log.messages[i].text.find("= p.json") != std::string::npos) {
      // rfind at position 0 tests a prefix: each child line starts with three dashes, one level
      // down.
      EXPECT_EQ(log.messages[i + 1].text.rfind("--- binary", 0), 0u);
      EXPECT_EQ(log.messages[i + 2].text.rfind("--- INVALID ASSET REF", 0), 0u);
    }
  // The parent's release erases c with it; the texture needs its own release.
  db().release_asset(parent, true);
  db().release_asset(created, true);
}

}  // namespace
}  // namespace qor
