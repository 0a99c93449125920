// Shared fixture of the native power-loss tests: a database in a folder of its own that a
// PowerLossEnv watches, with table T of one field A, and the checks made after a power loss.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "native_test_util.h"
#include "platform/power_loss_env.h"

namespace nebix::native::testutil {

class PowerLossDbTest : public NativeDbTest {
 protected:
  void SetUp() override {
    NativeDbTest::SetUp();
    std::filesystem::create_directory(dir_ / "data");
    db_ = Path("data/kunden.nebix");
  }
  std::string Data() const { return (dir_ / "data").string(); }
  String TextOf(TDatabaseEngine& e, const String& id) {
    std::unique_ptr<TdbeObject> object = Load(e, id);
    return object ? object->GetText(u"A", u"") : String(u"(none)");
  }
  // Ids of the live slots of table T whose object does not load whole.
  std::vector<String> Broken(TDatabaseEngine& e) {
    e.CheckDBOpen();
    TdbePageItems items;
    if (!ReadLiveItems(e.FileHandle().get(), e.TableDefs, e.TableDefs.GetIndex(u"T"), items))
      return {u"(slots)"};
    std::vector<String> broken;
    for (const TdbePageItem& item : items) {
      TdbeObject object;
      if (!object.GetObject(&e, item) || object.GetText(u"A", u"").empty()) broken.push_back(item.ObjectID);
    }
    return broken;
  }
  // A new database that a power loss keeps, with table T.
  void CreateWithTable(testing::PowerLossEnv& l_Env) {
    ASSERT_EQ(CreateDatabase(db_), 0);
    LosePower(l_Env);
    ASSERT_TRUE(engine_->AddTableDef(Def(u"T", {u"A"})));
  }
  // The machine stops with the engine open, the power fails, the database opens again.
  void LosePower(testing::PowerLossEnv& l_Env) {
    engine_.reset();
    l_Env.PowerLoss();
    ASSERT_TRUE(OpenDatabase(db_, engine_));
  }
};

}  // namespace nebix::native::testutil
